// An application with a plain and a password text field in one window, accessible over AT-SPI when
// started with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1. The field named by the argument ("plain" or
// "password") takes the keyboard focus; the program says "ready" once its window has the focus and
// prints each field's text after every change, one line each ("text:" for the plain field, "secret:"
// for the password field), and "paste" when a field gets the paste chord.

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>
#include <cstdio>
#include <cstring>

namespace {
// Says when the paste chord reaches a field, before the field pastes.
class PasteWatch : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress &&
            static_cast<QKeyEvent*>(event)->matches(QKeySequence::Paste)) {
            std::printf("paste\n");
            std::fflush(stdout);
        }
        return QObject::eventFilter(watched, event);
    }
};
} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const bool password = argc > 1 && std::strcmp(argv[1], "password") == 0;
    QWidget window;
    window.setWindowTitle(QStringLiteral("fields"));
    auto* layout = new QVBoxLayout(&window);
    auto* plain = new QLineEdit(&window);
    auto* secret = new QLineEdit(&window);
    secret->setEchoMode(QLineEdit::Password);
    PasteWatch pasteWatch;
    plain->installEventFilter(&pasteWatch);
    secret->installEventFilter(&pasteWatch);
    layout->addWidget(plain);
    layout->addWidget(secret);
    window.resize(240, 80);
    QObject::connect(plain, &QLineEdit::textChanged, [](const QString& text) {
        std::printf("text:%s\n", text.toUtf8().constData());
        std::fflush(stdout);
    });
    QObject::connect(secret, &QLineEdit::textChanged, [](const QString& text) {
        std::printf("secret:%s\n", text.toUtf8().constData());
        std::fflush(stdout);
    });
    QLineEdit* focused = password ? secret : plain;
    bool ready = false;
    QObject::connect(&app, &QGuiApplication::focusWindowChanged, [&](QWindow* handle) {
        if (!ready && handle && handle == window.windowHandle()) {
            focused->setFocus();
            ready = true;
            std::printf("ready\n");
            std::fflush(stdout);
        }
    });
    window.show();
    window.activateWindow();
    focused->setFocus();
    return app.exec();
}

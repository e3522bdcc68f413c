// A plain application with one window and one text field that takes the keyboard focus: it says
// "ready" once it has the focus and prints its text after every change, one line each, for a test
// that pastes into it.

#include <QApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QWindow>
#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QLineEdit field;
    field.setWindowTitle(QStringLiteral("field"));
    field.resize(240, 30);
    QObject::connect(&field, &QLineEdit::textChanged, [](const QString& text) {
        std::printf("text:%s\n", text.toUtf8().constData());
        std::fflush(stdout);
    });
    bool ready = false;
    QObject::connect(&app, &QGuiApplication::focusWindowChanged, [&](QWindow* window) {
        if (!ready && window && window == field.windowHandle() && field.hasFocus()) {
            ready = true;
            std::printf("ready\n");
            std::fflush(stdout);
        }
    });
    field.show();
    field.activateWindow();
    field.setFocus();
    return app.exec();
}

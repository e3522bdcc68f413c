#include "Platform/Qt/QtDesktop.hpp"

#include "Platform/Qt/QtMainLoop.hpp"

#include <QApplication>
#include <QByteArray>
#include <QGuiApplication>
#include <cstdlib>

namespace velnor {

namespace {

bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

} // namespace

std::unique_ptr<QtDesktop> QtDesktop::open(int& argc, char** argv) {
    const bool explicitPlatform = isSet("QT_QPA_PLATFORM");
    const bool x11 = isSet("DISPLAY");
    const bool wayland = isSet("WAYLAND_DISPLAY");
    if (!explicitPlatform && !x11 && !wayland)
        return nullptr;
    if (!explicitPlatform) {
        // Qt tries each in turn; landing on offscreen means the named display could not be opened.
        qputenv("QT_QPA_PLATFORM", wayland ? "wayland;xcb;offscreen" : "xcb;offscreen");
    }
    auto application = std::make_unique<QApplication>(argc, argv);
    if (!explicitPlatform) {
        // Not passed on to the programs we start.
        qunsetenv("QT_QPA_PLATFORM");
        if (QGuiApplication::platformName() == QLatin1String("offscreen"))
            return nullptr;
    }
    QApplication::setApplicationName(QStringLiteral("Velnor"));
    // A menu-bar application: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    return std::unique_ptr<QtDesktop>(new QtDesktop(std::move(application)));
}

QtDesktop::QtDesktop(std::unique_ptr<QApplication> application)
    : application_(std::move(application)) {}

QtDesktop::~QtDesktop() = default;

std::string QtDesktop::platformName() const {
    return QGuiApplication::platformName().toStdString();
}

void QtDesktop::run(MainQueue& queue, const std::function<void()>& onQuit) {
    QtMainLoop loop(queue);
    loop.exec(onQuit);
}

} // namespace velnor

#pragma once

#include <functional>
#include <memory>
#include <string>

class QApplication;

namespace velnor {

class MainQueue;

// The desktop opened with Qt: the application object on the main thread, for the status item, alerts,
// windows and the clipboard.
class QtDesktop {
public:
    // None when the environment names no display (DISPLAY, WAYLAND_DISPLAY) or Qt cannot connect to
    // the one it names; the application then runs without a screen. An explicit QT_QPA_PLATFORM is
    // taken as it is. `argc` and `argv` must outlive the desktop.
    static std::unique_ptr<QtDesktop> open(int& argc, char** argv);
    ~QtDesktop();
    QtDesktop(const QtDesktop&) = delete;
    QtDesktop& operator=(const QtDesktop&) = delete;

    // Qt's name of the platform it drew on ("xcb", "wayland", "offscreen").
    std::string platformName() const;

    // Runs Qt's event loop as the main queue's loop, on this thread, until the queue is stopped. When
    // Qt quits by itself (the desktop session ends), `onQuit` asks for the application's own quit.
    void run(MainQueue& queue, const std::function<void()>& onQuit);

private:
    explicit QtDesktop(std::unique_ptr<QApplication> application);

    std::unique_ptr<QApplication> application_;
};

} // namespace velnor

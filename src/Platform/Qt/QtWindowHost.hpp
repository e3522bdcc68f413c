#pragma once

#include "Support/Published.hpp"

#include <functional>
#include <map>
#include <memory>

class QWidget;

namespace velnor {

class Executor;
class ShellWindow;

// Draws every shell window as a Qt window while it lives: its title, its content drawn by a
// QtViewHost and redrawn (in place) once per main-queue turn after the content changed, and at once
// after an action of its widgets (a click, a keystroke in a field) so the next input finds it drawn,
// closable and
// minimisable as the window says, never resizable, centred when first shown. Showing it shows the Qt
// window, each order-front raises and activates it, and its close button runs the window's close().
// Also tells of the application becoming active. Main thread only, with a QApplication.
class QtWindowHost {
public:
    // `main` must outlive this.
    explicit QtWindowHost(Executor& main);
    ~QtWindowHost();
    QtWindowHost(const QtWindowHost&) = delete;
    QtWindowHost& operator=(const QtWindowHost&) = delete;

    // The Qt window of a shell window; none when it is not drawn here.
    QWidget* widgetOf(const ShellWindow& window) const;
    // Draws every window whose content changed now rather than at the queue's next turn.
    void redrawNow();

    // Runs when the application becomes the active one.
    void setOnBecameActive(std::function<void()> onBecameActive);

private:
    class Drawn;

    void follow(ShellWindow& window);
    void scheduleRedraw();

    Executor& main_;
    std::map<const ShellWindow*, std::unique_ptr<Drawn>> windows_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool redrawPosted_ = false;
    std::function<void()> onBecameActive_;
    Subscription registry_;
};

} // namespace velnor

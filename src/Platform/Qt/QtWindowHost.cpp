/*
 * Keeps a Qt window in step with a shell window until the registry reports it gone. A state change
 * runs Drawn::follow, which hides the widget or draws, places, shows and raises it. A content
 * change marks the entry dirty and posts one shared redraw, while a widget's action redraws at
 * once. Callbacks that can outlive the host hold a weak pointer to alive_ and do nothing once it
 * has expired.
 */
#include "Platform/Qt/QtWindowHost.hpp"

#include "Platform/Qt/QtText.hpp"
#include "Platform/Qt/QtViewHost.hpp"
#include "Platform/ShellWindow.hpp"
#include "Support/Executor.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>

namespace velnor {

namespace {

// A top-level window whose close button asks its shell window to close, which then hides it.
class ShellWindowWidget final : public QWidget {
public:
    ShellWindowWidget(ShellWindow& window, Executor& main)
        : window_(window)
        , main_(main) {}

protected:
    void closeEvent(QCloseEvent* event) override {
        // Qt hides a widget whose close event is accepted; refusing it leaves visibility to the
        // shell window, whose state change reaches follow().
        event->ignore();
        if (!window_.isClosable())
            return;
        Executor::RunningScope onMain(&main_);
        window_.close();
    }

private:
    ShellWindow& window_;
    Executor& main_;
};

} // namespace

class QtWindowHost::Drawn {
public:
    Drawn(ShellWindow& window, Executor& main)
        : window(window)
        , host(main)
        , widget(std::make_unique<ShellWindowWidget>(window, main)) {
        // CustomizeWindowHint drops the default title bar buttons, so the window asks just for
        // those added below. Flags and title are read once, here.
        Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
        if (window.isClosable())
            flags |= Qt::WindowCloseButtonHint;
        if (window.isMinimisable())
            flags |= Qt::WindowMinimizeButtonHint;
        widget->setWindowFlags(flags);
        widget->setWindowTitle(qtString(window.title()));
        auto* layout = new QVBoxLayout(widget.get());
        layout->setContentsMargins(0, 0, 0, 0);
        host.widget()->layout()->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(host.widget());
    }
    // widget is declared after host and so is destroyed first, and a Qt parent deletes its
    // children; detaching keeps the host's unique_ptr from deleting the same widget again.
    ~Drawn() {
        // The view host's widget belongs to the view host.
        host.widget()->setParent(nullptr);
    }

    void redraw() {
        host.setContent(window.content());
        dirty = false;
        fitContent();
    }

    // The window takes its content's preferred size, at least its content size, and cannot be resized;
    // wrapped texts count at the width the window gets.
    void fitContent() {
        // Nested layouts changed by the redraw settle first.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QLayout* layout = widget->layout();
        layout->activate();
        // With a content size of 400 by 300, a size hint of 360 by 280 and wrapped text needing
        // 320 at width 400, the window becomes 400 by 320.
        const int width = std::max(static_cast<int>(window.contentSize().width), layout->sizeHint().width());
        int height = layout->sizeHint().height();
        if (layout->hasHeightForWidth())
            height = std::max(height, layout->heightForWidth(width));
        height = std::max(static_cast<int>(window.contentSize().height), height);
        widget->setFixedSize(width, height);
        layout->activate();
    }

    // A hidden window returns early with dirty and raised untouched, so pending content and front
    // requests wait for the next show.
    void follow() {
        if (!window.isVisible()) {
            widget->hide();
            return;
        }
        if (dirty)
            redraw();
        // Centring needs the final frame size, so fitting comes first. Once placed is set, a
        // window shown again is not centred again.
        if (!placed) {
            fitContent();
            if (QScreen* screen = QGuiApplication::primaryScreen()) {
                QRect frame = widget->frameGeometry();
                frame.moveCenter(screen->availableGeometry().center());
                widget->move(frame.topLeft());
            }
            placed = true;
        }
        widget->show();
        // Compared with the last count acted on: going from 2 to 4 between two calls raises the
        // window once.
        if (window.frontRequests() != raised) {
            raised = window.frontRequests();
            widget->raise();
            widget->activateWindow();
        }
    }

    ShellWindow& window;
    QtViewHost host;
    std::unique_ptr<ShellWindowWidget> widget;
    Subscription state;
    Subscription content;
    bool dirty = true;
    bool placed = false;
    std::uint64_t raised = 0;
};

QtWindowHost::QtWindowHost(Executor& main)
    : main_(main) {
    registry_ = ShellWindow::observeWindows([this](ShellWindow& window) { follow(window); },
                                            [this](ShellWindow& window) { windows_.erase(&window); });
    // The host is no QObject, so the connection is bound to qApp and outlasts the host; alive
    // guards the captured this.
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, qApp,
                     [this, alive = std::weak_ptr<bool>(alive_)](Qt::ApplicationState state) {
                         if (alive.expired() || state != Qt::ApplicationActive || !onBecameActive_)
                             return;
                         Executor::RunningScope onMain(&main_);
                         onBecameActive_();
                     });
}

QtWindowHost::~QtWindowHost() {
    // The registry goes first so that no window is reported during teardown; resetting alive_ then
    // turns queued redraws into no-ops.
    registry_.reset();
    alive_.reset();
}

void QtWindowHost::follow(ShellWindow& window) {
    if (!window.isDrawn())
        return;
    auto drawn = std::make_unique<Drawn>(window, main_);
    // The raw pointer stays valid when the unique_ptr moves into the map. The subscriptions whose
    // callbacks use it are members of the entry.
    Drawn* entry = drawn.get();
    // What a click or a keystroke changed is drawn before Qt handles the next input: a Tab right after
    // the last digit of a code must find the button that digit enabled.
    entry->host.setAfterAction([this, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.expired())
            redrawNow();
    });
    entry->state = window.observe([entry] { entry->follow(); });
    entry->content = window.observeContent([this, entry] {
        entry->dirty = true;
        scheduleRedraw();
    });
    windows_[&window] = std::move(drawn);
    entry->follow();
}

void QtWindowHost::scheduleRedraw() {
    if (redrawPosted_)
        return;
    redrawPosted_ = true;
    // One redraw for all the changes of a turn.
    (void)main_.post([this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired())
            return;
        redrawNow();
    });
}

void QtWindowHost::redrawNow() {
    // After an action has redrawn early, the posted task still runs; it finds nothing dirty unless
    // something changed in between.
    redrawPosted_ = false;
    for (auto& [window, drawn] : windows_)
        if (drawn->dirty && window->isVisible())
            drawn->redraw();
}

QWidget* QtWindowHost::widgetOf(const ShellWindow& window) const {
    const auto found = windows_.find(&window);
    return found == windows_.end() ? nullptr : found->second->widget.get();
}

void QtWindowHost::setOnBecameActive(std::function<void()> onBecameActive) {
    onBecameActive_ = std::move(onBecameActive);
}

} // namespace velnor

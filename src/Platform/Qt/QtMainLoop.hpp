#pragma once

#include <QObject>
#include <functional>
#include <memory>

namespace velnor {

class MainQueue;

// Makes Qt's event loop the main queue's loop: work posted to the main queue (from any thread) and its
// timers run on Qt's thread between Qt's own events, also while a menu or an alert runs a nested loop.
// Posting wakes Qt through a posted event, and the next timer through a Qt timer; nothing polls.
class QtMainLoop final : public QObject {
public:
    explicit QtMainLoop(MainQueue& queue);
    ~QtMainLoop() override;
    QtMainLoop(const QtMainLoop&) = delete;
    QtMainLoop& operator=(const QtMainLoop&) = delete;

    // Runs Qt's event loop until the main queue is stopped. When Qt ends its loop by itself (the
    // session ends), `onQuit` is told and the loop goes on until the queue is stopped.
    void exec(const std::function<void()>& onQuit = {});
    bool stopped() const { return stopped_; }

protected:
    bool event(QEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    struct Waker;
    void pump();

    MainQueue& queue_;
    std::shared_ptr<Waker> waker_;
    int timerId_ = 0;
    bool stopped_ = false;
};

} // namespace velnor

#pragma once

#include <functional>

namespace velnor {

class AppDelegate;
class Executor;

// Quit requests from outside the event loop: the desktop's quit, SIGINT (the user's) and SIGTERM (the
// system's own quit: shutdown, log-out, a service manager's stop). Each goes the way of the menu's quit
// row on the main queue, where the delegate may first stop a recording (at most 5 s).
class QuitRequests {
public:
    enum class Source { user, system };

    struct Dependencies {
        Executor& mainQueue;
        // None in a test host: a request only ends the event loop.
        AppDelegate* delegate = nullptr;
        std::function<void()> stopEventLoop;
        // Runs `handle` while the system's quit is the event being handled, so the quit counts as
        // system-initiated.
        std::function<void(const std::function<void()>& handle)> asSystemQuit;
    };

    explicit QuitRequests(Dependencies dependencies);
    QuitRequests(const QuitRequests&) = delete;
    QuitRequests& operator=(const QuitRequests&) = delete;

    // Any thread.
    void request(Source source);

private:
    void handle(Source source);

    Dependencies deps_;
};

} // namespace velnor

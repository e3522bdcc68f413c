#include "App/Shell/QuitRequests.hpp"

#include "App/Shell/AppDelegate.hpp"
#include "Support/Executor.hpp"

#include <utility>

namespace velnor {

QuitRequests::QuitRequests(Dependencies dependencies)
    : deps_(std::move(dependencies)) {}

void QuitRequests::request(Source source) {
    deps_.mainQueue.post([this, source] { handle(source); });
}

// Every request reaches the delegate, which tells a first quit from one asked again while it waits, and
// forgets a quit the user cancelled.
void QuitRequests::handle(Source source) {
    AppDelegate* delegate = deps_.delegate;
    if (!delegate) {
        if (deps_.stopEventLoop)
            deps_.stopEventLoop();
        return;
    }
    if (source == Source::system && deps_.asSystemQuit)
        deps_.asSystemQuit([delegate] { delegate->terminate(); });
    else
        delegate->terminate();
}

} // namespace velnor

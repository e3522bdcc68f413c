#include "App/Shell/QuitGate.hpp"

#include "Support/Async.hpp"

#include <algorithm>
#include <memory>

namespace velnor {

void QuitGate::stopThenReply(Executor& main, Duration timeout, Stop stop, Reply reply) {
    // Only the main executor's work touches the flag.
    auto replyOnce = [replied = std::make_shared<bool>(false), reply = std::move(reply)] {
        if (*replied)
            return;
        *replied = true;
        reply();
    };
    spawn(main, [stop = std::move(stop), replyOnce]() -> Task<void> {
        try {
            co_await stop();
        } catch (...) {
            // Nothing to wait for any more: terminate now rather than at the time limit.
        }
        replyOnce();
    });
    spawn(main, [delay = std::max(timeout, Duration::zero()), replyOnce]() -> Task<void> {
        try {
            co_await sleepFor(delay);
        } catch (const CancellationError&) {
            // A cancelled wait ends at once.
        }
        replyOnce();
    });
}

bool QuitReason::isSystemInitiated(const std::optional<CurrentAppleEvent::Descriptor>& event) {
    return event && isSystemInitiated(event->quitReason);
}

bool QuitReason::isSystemInitiated(std::optional<std::uint32_t> code) {
    return code == shutDown || code == restart || code == reallyLogOut;
}

} // namespace velnor

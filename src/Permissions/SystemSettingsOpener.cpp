/*
 * Brings up a page of System Settings in three stages: running copies are asked to quit, a pause
 * follows if there were any, and then a deep link is opened. open() and perform() both enter
 * run(), which draws a number from generation_, leaves the quitting to close() and opens the link
 * only while its number is still the newest. The coroutines are static and hold a weak token
 * instead of `this`, so the opener may be destroyed during any wait. generation_ has no lock,
 * which is why everything must stay on the main queue.
 */
#include "Permissions/SystemSettingsOpener.hpp"

#include "Platform/SettingsApplications.hpp"
#include "Platform/Workspace.hpp"
#include "Support/Async.hpp"
#include "Support/Error.hpp"
#include "Support/SharedInstance.hpp"
#include "Support/SystemLog.hpp"

#include <algorithm>

namespace velnor {

namespace {

const SystemLog& openerLog() {
    static const SystemLog log("com.velnor.app", "SystemSettingsOpener");
    return log;
}

} // namespace

std::string_view settingsPaneAddress(SystemSettingsPane pane) {
    switch (pane) {
    case SystemSettingsPane::accessibility:
        return "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
    // Leaves the switch for the final return, which also gives a value outside the enum a usable
    // address.
    case SystemSettingsPane::microphone:
        break;
    case SystemSettingsPane::systemAudio:
        return "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
    case SystemSettingsPane::automation:
        return "x-apple.systempreferences:com.apple.preference.security?Privacy_Automation";
    case SystemSettingsPane::notifications:
        return "x-apple.systempreferences:com.apple.preference.notifications";
    }
    return "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
}

Url settingsPaneURL(SystemSettingsPane pane) {
    // Every address above is a valid link.
    return *Url::parse(settingsPaneAddress(pane));
}

SystemSettingsOpener::Environment SystemSettingsOpener::Environment::live(SettingsApplications& applications,
                                                                          Workspace& workspace) {
    return Environment{
        .runningSettings = [&applications] { return applications.running(); },
        .sleep = [](Duration duration) -> Task<void> {
            try {
                co_await sleepFor(duration);
            } catch (const CancellationError&) {
                // The request goes on with its next step.
            }
        },
        .openURL =
            [&workspace](const Url& url) {
                if (!workspace.open(url))
                    openerLog().error("no handler opened %{public}s", url.toString());
            },
    };
}

SystemSettingsOpener::SystemSettingsOpener(Environment environment, Executor& mainQueue)
    : SystemSettingsOpener(std::move(environment), mainQueue, Timing{}) {}

SystemSettingsOpener::SystemSettingsOpener(Environment environment, Executor& mainQueue, Timing timing)
    : environment_(std::move(environment))
    , mainQueue_(mainQueue)
    , timing_(timing) {}

SystemSettingsOpener::~SystemSettingsOpener() = default;

SystemSettingsOpener& SystemSettingsOpener::shared() {
    return SharedInstance<SystemSettingsOpener>::get();
}

// The task gets only the weak token; if the opener is gone before it starts, run() ends at its
// first check.
void SystemSettingsOpener::open(SystemSettingsPane pane) {
    spawn(mainQueue_, run(self_.weak(), pane));
}

// Finishing does not mean a pane was opened: a request overtaken by a newer one ends quietly too.
Task<void> SystemSettingsOpener::perform(SystemSettingsPane pane) {
    return run(self_.weak(), pane);
}

// Leaves generation_ alone, so it neither cancels a pending request nor is cancelled by one.
Task<bool> SystemSettingsOpener::closeRunningSettings() {
    return close(self_.weak());
}

// Each step after a wait first checks that the opener is still there: it is destroyed on the main
// queue, where these steps run.
Task<void> SystemSettingsOpener::run(Weak weak, SystemSettingsPane pane) {
    SystemSettingsOpener* self = weak.get();
    if (!self)
        co_return;
    // Kept in the coroutine to compare after the waits: if requests 1 and 2 overlap, the first
    // wakes to find generation_ at 2 and stops before opening its pane.
    const std::uint64_t request = ++self->generation_;
    const bool wasRunning = co_await close(weak);
    if (!(self = weak.get()))
        co_return;
    if (wasRunning) {
        // Copied into the coroutine, so the function being awaited survives the opener's
        // destruction.
        auto sleep = self->environment_.sleep;
        co_await sleep(self->timing_.settleDelay);
        if (!(self = weak.get()))
            co_return;
    }
    // A newer request started meanwhile and opens its own pane.
    if (self->generation_ != request)
        co_return;
    self->environment_.openURL(settingsPaneURL(pane));
}

// True means that a copy was running when asked, not that it has quit. The list is taken once, so
// a copy started later is not waited for.
Task<bool> SystemSettingsOpener::close(Weak weak) {
    SystemSettingsOpener* self = weak.get();
    if (!self)
        co_return false;
    const auto processes = self->environment_.runningSettings();
    if (processes.empty())
        co_return false;
    for (const auto& process : processes)
        process->terminate();
    const auto allGone = [&processes] {
        return std::all_of(processes.begin(), processes.end(),
                           [](const auto& p) { return p->isTerminated(); });
    };
    const Duration interval = self->timing_.pollInterval;
    // With the default timing 2 s / 100 ms gives 20 checks. An interval of zero or less gives
    // none, which avoids a division by zero and skips the wait. These locals let the loop run
    // without touching `self` after a wait.
    const auto checks = interval > Duration::zero() ? self->timing_.exitTimeout / interval : 0;
    auto sleep = self->environment_.sleep;
    for (std::int64_t check = 0; check < checks; ++check) {
        if (allGone())
            break;
        co_await sleep(interval);
        if (!weak.get())
            co_return true;
    }
    // One that would not quit stays: it may hold what the user was doing.
    if (!allGone())
        openerLog().info("System Settings is still running; opening the pane anyway");
    co_return true;
}

} // namespace velnor

// The update controller's watch for a quiet moment: the one-minute evaluation, the busy-state changes
// and the silent install they lead to.

#include "Platform/AppRelaunching.hpp"
#include "Services/Delivery/UpdateHealthSignalStore.hpp"
#include "Support/Async.hpp"
#include "Updates/UpdateController.hpp"
#include "Updates/UpdateNotifying.hpp"

#include <exception>
#include <utility>

namespace velnor {

namespace {
using PhaseKind = UpdateController::Phase::Kind;
} // namespace

void UpdateController::busyStateChanged() {
    evaluateQuietWindow();
    if (isBusy())
        return;
    if (deferredNotification_) {
        auto action = std::exchange(deferredNotification_, nullptr);
        action();
    }
    if (preparePending_)
        spawn(main(), prepareLater(self_.weak()));
    // Set only while an install asked for during a busy moment still waits; a failed attempt cleared it.
    if (installWhenIdle_.get())
        spawn(main(), installLater(self_.weak()));
}

void UpdateController::wokeFromSleep() {
    evaluateQuietWindow();
}

void UpdateController::quietWindowSourceChanged() {
    evaluateQuietWindow();
}

// Every minute: in-memory state and the snapshot's closures only; files are touched only to install.
void UpdateController::evaluateQuietWindow() {
    presentJustInstalledBanner();
    if (!phase_.get().is(PhaseKind::idle))
        return;
    if (preparePending_ && !isBusy())
        spawn(main(), prepareLater(self_.weak()));
    if (const auto current = assessment_.get(); current && current->currentBlocked) {
        evaluateAutoRollback();
        return;
    }
    if (!autoCheckEnabled_.get() || swapInFlight_)
        return;
    const auto staged = staged_.get();
    if (!staged || staged->isRollback || staged->resetsPermissions || isHeldBackByDecline(staged->target))
        return;
    const auto state = silentInstallState(*staged);
    if (!state)
        return;
    auto trigger = QuietWindowPolicy::trigger(*state);
    if (!trigger)
        return;
    spawn(main(), silentInstallLater(self_.weak(), staged->target, std::move(*trigger)));
}

Task<void> UpdateController::installLater(Weak weak) {
    if (UpdateController* self = weak.get())
        co_await self->installUpdate();
}

Task<void> UpdateController::silentInstallLater(Weak weak, AppVersionInfo version, std::string trigger) {
    if (UpdateController* self = weak.get())
        co_await self->performSilentInstall(std::move(version), std::move(trigger));
}

Task<void> UpdateController::performSilentInstall(AppVersionInfo version, std::string trigger) {
    // Time passed since the evaluation: everything is tested again.
    if (swapInFlight_ || !phase_.get().is(PhaseKind::idle))
        co_return;
    const auto staged = staged_.get();
    if (!staged || staged->target != version || staged->isRollback || staged->resetsPermissions)
        co_return;
    if (isBusy() || deps_.callDetected())
        co_return;
    swapInFlight_ = true;
    try {
        swapper_.checkInstallable(deps_.currentBundle, deps_.homeDirectory);
    } catch (...) {
        fail(std::current_exception(), version);
        swapInFlight_ = false;
        co_return;
    }
    const Weak weak = self_.weak();
    std::exception_ptr error;
    bool swapped = false;
    try {
        swapped = co_await replaceBundle(*staged, InstallPath::silentBy(std::move(trigger)), false);
    } catch (...) {
        error = std::current_exception();
    }
    UpdateController* self = weak.get();
    if (!self)
        co_return;
    if (error)
        fail(error, version);
    else if (swapped && deps_.relauncher)
        deps_.relauncher->relaunch(deps_.currentBundle);
    swapInFlight_ = false;
}

void UpdateController::presentJustInstalledBanner() {
    const auto facts = deps_.health->peekJustInstalled();
    // Facts of another version are the next process's: this one swapped them in and is on its way out.
    if (!facts || facts->version != deps_.current.version || !notifier)
        return;
    const bool posted = facts->isRollback
                            ? notifier->versionRolledBack(facts->version, facts->permissionsReset)
                            : notifier->updateInstalled(facts->version, facts->permissionsReset);
    if (posted)
        deps_.health->clearJustInstalled();
}

} // namespace velnor

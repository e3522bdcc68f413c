// Rolling back: to the copy the last update kept, or to a version the server names, on the user's
// request or automatically away from a blocked version.

#include "Platform/AppRelaunching.hpp"
#include "Services/Delivery/UpdateHealthSignalStore.hpp"
#include "Services/Log/VelLog.hpp"
#include "Support/Executor.hpp"
#include "Updates/QuietWindowPolicy.hpp"
#include "Updates/UpdateController.hpp"
#include "Updates/UpdateCrashLoopGuard.hpp"
#include "Updates/UpdateFileSystem.hpp"

namespace velnor {

namespace {

using PhaseKind = UpdateController::Phase::Kind;

constexpr const char* noTargetText = "Предыдущая версия не сохранена";
constexpr const char* busyText = "Идёт запись — откатить можно после её окончания";

// Contexts are built here, outside the coroutines: GCC 12 miscompiles braced lists in a coroutine frame.
void logSkipped(const AppVersionInfo& target) {
    VelLog::info(VelLog::Category::system, "updateAutoRollbackSkipped",
                 {{"to", target.headerValue()}, {"reason", "resetsPermissions"}});
}

// What follows a swap that put `target` in place: the signal for the next launch and its server poll,
// the version left declined, the target watched for a crash loop, and the relaunch into it.
void settleRollback(const UpdateController::Dependencies& deps, const AppVersionInfo& target,
                    bool permissionsReset, bool automatic) {
    deps.health->recordRollback(deps.current, target, permissionsReset);
    UpdateDeclinedStore(*deps.defaults).decline(deps.current);
    UpdateCrashLoopGuardStore(*deps.defaults).beginTracking(target);
    VelLog::info(VelLog::Category::system, "updateRolledBack",
                 {{"from", deps.current.headerValue()},
                  {"to", target.headerValue()},
                  {"automatic", automatic ? "true" : "false"}});
    if (deps.relauncher)
        deps.relauncher->relaunch(deps.currentBundle);
}

void removeQuietly(UpdateFileSystem& files, const std::filesystem::path& path) {
    try {
        files.removeItem(path);
    } catch (...) {
    }
}

Task<void> rollBackAutomatically(LifetimeToken<UpdateController>::Weak weak) {
    if (UpdateController* self = weak.get())
        co_await self->rollback(true);
}

} // namespace

std::string UpdateController::rollbackKey(const RollbackOption& option) {
    if (const auto* local = option.as<RollbackOption::Local>())
        return "local|" + local->version.headerValue();
    if (const auto* remote = option.as<RollbackOption::Remote>())
        return "remote|" + remote->version.headerValue();
    return {};
}

void UpdateController::evaluateAutoRollback() {
    if (rollbackOption().is<RollbackOption::None>() || swapInFlight_)
        return;
    // Built in the order the closures are to be asked; a braced list evaluates left to right.
    const QuietWindowPolicy::State state{now(),
                                         isBusy(),
                                         false,
                                         false,
                                         false,
                                         deps_.callDetected(),
                                         deps_.screenLocked(),
                                         deps_.idleSeconds().value_or(0),
                                         false,
                                         true,
                                         now()};
    if (!QuietWindowPolicy::trigger(state))
        return;
    spawn(main(), rollBackAutomatically(self_.weak()));
}

Task<void> UpdateController::rollback(bool automatic) {
    const RollbackOption option = rollbackOption();
    const std::optional<AppVersionInfo> target = option.version();
    if (!target) {
        if (!automatic)
            message_.set(std::string(noTargetText));
        co_return;
    }
    if (swapInFlight_ || phase_.get().is(PhaseKind::installing))
        co_return;
    if (isBusy()) {
        if (!automatic)
            message_.set(std::string(busyText));
        co_return;
    }
    swapInFlight_ = true;
    std::exception_ptr error;
    try {
        swapper_.checkInstallable(deps_.currentBundle, deps_.homeDirectory);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        fail(error, target);
        swapInFlight_ = false;
        co_return;
    }
    const Weak weak = self_.weak();
    if (const auto* remote = option.as<RollbackOption::Remote>())
        co_await rollbackToServerCopy(*remote, automatic);
    else
        co_await rollbackToKeptCopy(*target, automatic);
    if (UpdateController* self = weak.get())
        self->swapInFlight_ = false;
}

Task<void> UpdateController::rollbackToKeptCopy(AppVersionInfo target, bool automatic) {
    const std::string key = rollbackKey(RollbackOption::local(target));
    std::optional<UpdateSigningVerdict> known;
    if (const auto verdicts = rollbackVerdicts_.get(); verdicts.contains(key))
        known = verdicts.at(key);
    // Already skipped once for this copy: the user decides, and nothing is logged again.
    if (automatic && known == UpdateSigningVerdict::resetsPermissions)
        co_return;

    const Weak weak = self_.weak();
    UpdateSigningVerdict verdict = UpdateSigningVerdict::keepsPermissions;
    std::exception_ptr error;
    try {
        verdict = co_await verifyKeptPrevious(target);
    } catch (...) {
        error = std::current_exception();
    }
    if (!weak.get())
        co_return;
    if (error) {
        fail(error, target);
        co_return;
    }
    const bool resets = verdict == UpdateSigningVerdict::resetsPermissions;
    if (resets) {
        if (automatic) {
            logSkipped(target);
            co_return;
        }
        // A verdict known before the request was already shown as the warning beside the button.
        if (!known && !confirmRollbackWarning(key))
            co_return;
    }
    if (isBusy()) {
        if (!automatic)
            message_.set(std::string(busyText));
        co_return;
    }
    phase_.set(Phase::installing());
    try {
        swapper_.rollback(deps_.currentBundle);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        fail(error, target);
        co_return;
    }
    settleRollback(deps_, target, resets, automatic);
}

Task<void> UpdateController::rollbackToServerCopy(RollbackOption::Remote remote, bool automatic) {
    const AppVersionInfo target = remote.version;
    const std::string key = rollbackKey(RollbackOption::remote(target, remote.url, remote.sha256));
    const Weak weak = self_.weak();
    std::exception_ptr error;

    std::optional<StagedUpdate> copy = staged_.get();
    const bool reused = copy && copy->isRollback && copy->target == target;
    // Its verdict is known: hashing the whole bundle again at every evaluation would only repeat it.
    if (reused && automatic && copy->resetsPermissions)
        co_return;
    if (!reused)
        phase_.set(Phase::downloading());
    try {
        if (reused)
            copy->resetsPermissions =
                co_await reverify(copy->bundle) == UpdateSigningVerdict::resetsPermissions;
        else
            copy = co_await stage(target, remote.url, remote.sha256, true);
    } catch (...) {
        error = std::current_exception();
    }
    if (!weak.get())
        co_return;
    if (error) {
        fail(error, target);
        co_return;
    }
    const bool resets = copy->resetsPermissions;
    if (resets) {
        staged_.set(*copy);
        if (automatic) {
            logSkipped(target);
            phase_.set(Phase::idle());
            co_return;
        }
        // A copy staged by an earlier request already showed the warning beside the button.
        if (!reused && !confirmRollbackWarning(key)) {
            phase_.set(Phase::idle());
            co_return;
        }
    }

    if (isBusy()) {
        phase_.set(Phase::idle());
        if (!automatic)
            message_.set(std::string(busyText));
        co_return;
    }
    phase_.set(Phase::installing());
    try {
        swapper_.install(copy->bundle, deps_.currentBundle, deps_.current);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        fail(error, target);
        co_return;
    }
    removeStagingFolder(copy->bundle);
    // The copy the swap kept is the version being left: no roll-back target.
    removeQuietly(*deps_.fileSystem, deps_.paths.previousDir());
    staged_.set(std::nullopt);
    settleRollback(deps_, target, resets, automatic);
}

} // namespace velnor

// The update controller's installs: on request, silently through the same guarded swap, and at quit.

#include "Platform/AppRelaunching.hpp"
#include "Services/Delivery/UpdateHealthSignalStore.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Server/UpdateFeed.hpp"
#include "Services/Server/UpdateFeedFetching.hpp"
#include "Support/Async.hpp"
#include "Support/Error.hpp"
#include "Support/Executor.hpp"
#include "Support/SerialQueue.hpp"
#include "Updates/UpdateController.hpp"
#include "Updates/UpdateCrashLoopGuard.hpp"

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

namespace velnor {

namespace {

using PhaseKind = UpdateController::Phase::Kind;

// Goes with installWhenIdle_ set to true: the request is kept, not dropped.
constexpr const char* busyText = "Идёт запись — обновление подождёт её окончания";
constexpr const char* offerChangedText = "Обновление отозвано или заменено на сервере — установка отменена";

std::string describeError(const std::exception_ptr& error) {
    return userDescription(error, "Неизвестная ошибка");
}

// Contexts are built outside the coroutines: GCC 12 miscompiles braced lists in a coroutine frame.
void logCancelled(const AppVersionInfo& version, const std::string& path) {
    VelLog::info(VelLog::Category::system, "updateInstallCancelled",
                 {{"version", version.headerValue()}, {"path", path}, {"reason", "offerChanged"}});
}

void logSkipped(const AppVersionInfo& version) {
    VelLog::info(VelLog::Category::system, "updateInstallSkipped",
                 {{"version", version.headerValue()}, {"reason", "feedUnreachable"}});
}

void logRejectedBeforeSwap(const AppVersionInfo& version) {
    VelLog::error(VelLog::Category::system, "updateSignatureRejected",
                  {{"version", version.headerValue()}, {"stage", "beforeSwap"}});
}

// The log entry gets a trigger only when one is passed; button and quit installs pass none, so
// path alone tells those apart.
void logInstalled(const AppVersionInfo& from, const AppVersionInfo& to, const std::string& path,
                  const std::optional<std::string>& trigger) {
    VelLog::Context context{{"from", from.headerValue()}, {"to", to.headerValue()}, {"path", path}};
    if (trigger)
        context.emplace("trigger", *trigger);
    VelLog::info(VelLog::Category::system, "updateInstalled", std::move(context));
}

void logQuitSkipped(const char* reason) {
    VelLog::info(VelLog::Category::system, "updateInstallOnQuitSkipped", {{"reason", reason}});
}

void logQuitFailed(const std::exception_ptr& error) {
    VelLog::warn(VelLog::Category::system, "updateInstallOnQuitFailed", {{"error", describeError(error)}});
}

} // namespace

// Hands the feed from the fetching task to the blocked main thread; the task may write after the
// waiter has given up.
class UpdateController::FeedBox {
public:
    // An empty feed also counts as delivered, so a failed fetch ends the wait early instead of
    // using up the whole limit. The lock is released before notifying so the woken thread doesn't
    // run straight into a held mutex.
    void deliver(std::optional<UpdateFeed> feed) {
        {
            const std::lock_guard lock(mutex_);
            feed_ = std::move(feed);
            delivered_ = true;
        }
        signal_.notify_all();
    }
    bool delivered() const {
        const std::lock_guard lock(mutex_);
        return delivered_;
    }
    // The predicate covers a delivery that came before the wait began, as well as spurious
    // wake-ups.
    void waitFor(Duration timeout) {
        std::unique_lock lock(mutex_);
        signal_.wait_for(lock, timeout, [this] { return delivered_; });
    }
    // Empty both when nothing has arrived yet and when the fetch failed; recheckBlocking treats
    // the two alike.
    std::optional<UpdateFeed> get() const {
        const std::lock_guard lock(mutex_);
        return feed_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable signal_;
    std::optional<UpdateFeed> feed_;
    bool delivered_ = false;
};

// --- On request ---

Task<void> UpdateController::installUpdate() {
    const auto current = assessment_.get();
    const std::optional<UpdateOffer> offer = current ? current->status.offer() : std::nullopt;
    if (!offer)
        co_return;
    // swapInFlight_ covers the stretch where staging is still running and the phase is not yet
    // installing; the phase check also refuses a request after a successful button swap, which
    // leaves the phase at installing.
    if (swapInFlight_ || phase_.get().is(PhaseKind::installing))
        co_return;
    if (isBusy()) {
        installWhenIdle_.set(true);
        message_.set(std::string(busyText));
        co_return;
    }
    // Set before the first co_await, so a second request on the main queue is turned away while
    // this one is suspended. Each exit below clears it again, except those where the controller is
    // already gone.
    swapInFlight_ = true;
    const Weak weak = self_.weak();
    const AppVersionInfo target = offer->version;
    try {
        // Checked ahead of staging, so a throw here ends the request before anything is
        // downloaded.
        swapper_.checkInstallable(deps_.currentBundle, deps_.homeDirectory);
    } catch (...) {
        installWhenIdle_.set(false);
        fail(std::current_exception(), target);
        swapInFlight_ = false;
        co_return;
    }

    std::optional<StagedUpdate> toInstall;
    bool justVerified = false;
    // A bundle staged earlier is reused on version alone; its digest is compared with the feed in
    // evaluate(), and justVerified stays false so replaceBundle checks its signature again.
    if (const auto staged = staged_.get(); staged && staged->target == target && !staged->isRollback) {
        toInstall = staged;
    } else {
        std::exception_ptr error;
        try {
            toInstall = co_await stage(target, offer->url, offer->sha256, false);
        } catch (...) {
            // Kept for later instead of handled here: fail() touches members, and the controller
            // may have been destroyed during the await, so the weak check has to come first.
            error = std::current_exception();
        }
        if (!weak.get())
            co_return;
        if (error) {
            // The wish outlives only a busy moment: a failed attempt is not repeated at every change.
            installWhenIdle_.set(false);
            fail(error, target);
            swapInFlight_ = false;
            co_return;
        }
        // Staging has just checked the signature, so replaceBundle can skip its own check.
        justVerified = true;
    }
    // Staging can take long enough for the user to have become busy meanwhile. Clearing
    // swapInFlight_ lets the postponed request in later.
    if (isBusy()) {
        installWhenIdle_.set(true);
        message_.set(std::string(busyText));
        swapInFlight_ = false;
        co_return;
    }

    std::exception_ptr error;
    bool swapped = false;
    try {
        // False means replaceBundle gave up and has already put the phase and message right, so
        // nothing is left to do here but clear the flag.
        swapped = co_await replaceBundle(std::move(*toInstall), InstallPath::button(), justVerified);
    } catch (...) {
        error = std::current_exception();
    }
    if (!weak.get())
        co_return;
    if (error) {
        installWhenIdle_.set(false);
        fail(error, target);
    } else if (swapped && deps_.relauncher) {
        deps_.relauncher->relaunch(deps_.currentBundle);
    }
    swapInFlight_ = false;
}

// --- The guarded swap ---

bool UpdateController::abortSwap(const InstallPath& path, std::optional<std::string> text) {
    // A silent run sets the installing phase only after its last abort point, so there is no phase
    // of its own to undo here. Without a text, the message already shown stays. The constant false
    // lets callers abort and return in one statement.
    if (!path.silent)
        phase_.set(Phase::idle());
    if (text)
        message_.set(std::move(text));
    return false;
}

// Returns true once the bundle is swapped, false when the attempt was called off, and throws when
// the signature check or the swap fails. Arguments are taken by value because references could
// dangle while the coroutine is suspended.
Task<bool> UpdateController::replaceBundle(StagedUpdate staged, InstallPath path, bool justVerified) {
    const Weak weak = self_.weak();
    if (!path.silent)
        phase_.set(Phase::installing());
    const RecheckOutcome outcome = co_await recheckBeforeSwap(staged);
    // Nothing may touch members once the controller is gone; installUpdate makes its own weak
    // check before looking at this error.
    if (!weak.get())
        throw CancellationError();
    if (outcome.kind == RecheckKind::changed) {
        if (outcome.assessment)
            adopt(*outcome.assessment);
        discardStaged();
        logCancelled(staged.target, path.logName());
        // The request was for an offer that is gone.
        if (!path.silent)
            installWhenIdle_.set(false);
        co_return abortSwap(path, std::string(offerChangedText));
    }
    // With no answer from the feed, a button install goes ahead on the offer already known, while
    // a silent one leaves the staged bundle for another attempt.
    if (outcome.kind == RecheckKind::unreachable && path.silent) {
        logSkipped(staged.target);
        co_return abortSwap(path, std::nullopt);
    }

    bool resetsPermissions = staged.resetsPermissions;
    // The bundle may have sat on disk for some time since it was staged, so both its validity and
    // the permissions verdict are taken anew.
    if (!justVerified) {
        std::exception_ptr error;
        try {
            resetsPermissions = co_await reverify(staged.bundle) == UpdateSigningVerdict::resetsPermissions;
        } catch (...) {
            error = std::current_exception();
        }
        if (!weak.get())
            throw CancellationError();
        if (error) {
            discardStaged();
            logRejectedBeforeSwap(staged.target);
            // Rethrown after the staged copy is dropped, so the rejected bundle is not picked up
            // again; for a button install the caller turns the error into the failure shown.
            std::rethrow_exception(error);
        }
    }
    if (resetsPermissions && path.silent) {
        // Never silently: such an update waits for the user, who is warned first.
        if (auto current = staged_.get(); current && current->bundle == staged.bundle) {
            current->resetsPermissions = true;
            staged_.set(std::move(current));
        }
        co_return abortSwap(path, std::nullopt);
    }
    // Last look at the user's state. There is no co_await from here to the swap, so no other main
    // queue work can slip in between.
    if (isBusy()) {
        if (!path.silent)
            installWhenIdle_.set(true);
        co_return abortSwap(path, path.silent ? std::nullopt : std::optional<std::string>(busyText));
    }
    if (path.silent && deps_.callDetected())
        co_return abortSwap(path, std::nullopt);

    // If install throws, none of the lines below run: staged_ is not cleared here and no update is
    // recorded. The staging folder is the source of the swap, so it goes only afterwards.
    phase_.set(Phase::installing());
    swapper_.install(staged.bundle, deps_.currentBundle, deps_.current);
    removeStagingFolder(staged.bundle);
    staged_.set(std::nullopt);
    installWhenIdle_.set(false);
    if (path.silent)
        phase_.set(Phase::idle());
    // deps_.current still names the version this process was started from, which makes it the
    // "from" side of the update.
    deps_.health->recordUpdate(deps_.current, staged.target, resetsPermissions);
    UpdateCrashLoopGuardStore(defaults()).beginTracking(staged.target);
    logInstalled(deps_.current, staged.target, path.logName(),
                 path.silent ? std::optional<std::string>(path.trigger) : std::nullopt);
    co_return true;
}

// --- Rechecks ---

Task<UpdateController::RecheckOutcome> UpdateController::recheckBeforeSwap(StagedUpdate staged) {
    const Weak weak = self_.weak();
    std::optional<UpdateFeed> fetched;
    try {
        // Off the main queue; the answer comes back to it.
        TaskHandle<UpdateFeed> handle = spawn(blockingPool(), fetch(deps_.feed, deps_.recheckTimeout));
        // An error and a time-out both leave fetched empty and end up as unreachable, the default
        // kind of RecheckOutcome.
        fetched = co_await handle.value();
    } catch (...) {
    }
    if (!weak.get())
        throw CancellationError();
    if (!fetched) {
        const RecheckOutcome unreachable;
        co_return unreachable;
    }
    co_return evaluate(*fetched, staged);
}

namespace {

// Delivers the feed, or nothing on an error or the time-out.
Task<void> fetchInto(std::shared_ptr<UpdateFeedFetching> feed, Duration timeout,
                     std::function<void(std::optional<UpdateFeed>)> deliver) {
    std::optional<UpdateFeed> fetched;
    try {
        fetched = co_await UpdateController::fetch(std::move(feed), timeout);
    } catch (...) {
    }
    // Reached on success and failure alike, so the waiting thread is woken without sitting out its
    // limit.
    deliver(std::move(fetched));
}

} // namespace

// Blocking counterpart of recheckBeforeSwap for quitting, where the main thread waits for the
// answer instead of suspending.
UpdateController::RecheckOutcome UpdateController::recheckBlocking(const StagedUpdate& staged) {
    // Shared with the task's callback, so a delivery after this function has returned still writes
    // to a live box.
    auto box = std::make_shared<FeedBox>();
    // The main thread waits below, so the fetch runs elsewhere and never needs it.
    TaskHandle<void> fetching = spawn(
        blockingPool(), fetchInto(deps_.feed, deps_.recheckTimeout,
                                  [box](std::optional<UpdateFeed> feed) { box->deliver(std::move(feed)); }));
    // One second beyond the fetch's own time-out, so that time-out can normally arrive as an empty
    // delivery first: with the default 4 s, the wait ends after 5 s at the latest.
    const Duration limit = deps_.recheckTimeout + std::chrono::seconds(1);
    if (deps_.waitAtQuit)
        deps_.waitAtQuit(limit, [box] { return box->delivered(); });
    else
        box->waitFor(limit);
    if (!box->delivered())
        fetching.cancel();
    const auto feed = box->get();
    if (!feed)
        return RecheckOutcome{};
    return evaluate(*feed, staged);
}

UpdateController::RecheckOutcome UpdateController::evaluate(const UpdateFeed& feed,
                                                            const StagedUpdate& against) {
    // Unchanged means the feed still offers the same version and, if the staged record has a
    // digest, the same digest. Staged 2.1 with digest A against an offer of 2.1 with digest B is
    // changed, and so is a feed with no offer. A different URL or mandatory flag alone does not
    // count.
    UpdateAssessment fresh = assess(feed);
    const auto offer = fresh.status.offer();
    const bool same =
        offer && offer->version == against.target && (!against.sha256 || *against.sha256 == offer->sha256);
    return RecheckOutcome{same ? RecheckKind::unchanged : RecheckKind::changed, std::move(fresh)};
}

// --- The quiet-window snapshot ---

std::optional<QuietWindowPolicy::State>
UpdateController::silentInstallState(const StagedUpdate& staged) const {
    // Without a first-offered time there is no snapshot, and the quit path then installs nothing.
    const auto offeredAt = firstOfferedAt(staged.target);
    if (!offeredAt)
        return std::nullopt;
    QuietWindowPolicy::State state;
    state.now = now();
    state.isRecording = isBusy();
    state.hasPendingUploads = deps_.uploadsInFlight();
    state.callDetected = deps_.callDetected();
    state.screenLocked = deps_.screenLocked();
    // Unknown idleness counts as a user at work.
    state.idleSeconds = deps_.idleSeconds().value_or(0);
    const auto current = assessment_.get();
    const auto offer = current ? current->status.offer() : std::nullopt;
    state.isUrgent = offer && offer->mandatory;
    state.offeredAt = offeredAt;
    return state;
}

// --- At quit ---

void UpdateController::installOnQuitIfSafe() {
    // Runs synchronously from start to end. The local checks come first, so the main thread is
    // blocked on the feed only when a swap is otherwise due.
    if (!autoCheckEnabled_.get() || swapInFlight_)
        return;
    const auto staged = staged_.get();
    // Roll-backs and updates that reset permissions are left out, as nobody can be warned or asked
    // while the app quits.
    if (!staged || staged->isRollback || staged->resetsPermissions)
        return;
    if (isBusy() || deps_.callDetected() || isHeldBackByDecline(staged->target))
        return;
    const auto state = silentInstallState(*staged);
    if (!state || QuietWindowPolicy::decideOnQuit(*state) != QuietWindowPolicy::Decision::install)
        return;
    try {
        swapper_.checkInstallable(deps_.currentBundle, deps_.homeDirectory);
    } catch (...) {
        // Failures on this path are only logged; they set neither a phase nor a message.
        logQuitFailed(std::current_exception());
        return;
    }

    const RecheckOutcome outcome = recheckBlocking(*staged);
    if (outcome.kind == RecheckKind::changed) {
        if (outcome.assessment)
            assessment_.set(*outcome.assessment);
        discardStaged();
        logQuitSkipped("offerChanged");
        return;
    }
    // Stricter than a button install: without a confirmed offer the staged bundle stays where it
    // is.
    if (outcome.kind == RecheckKind::unreachable) {
        logQuitSkipped("feedUnreachable");
        return;
    }

    UpdateSigningVerdict verdict = UpdateSigningVerdict::keepsPermissions;
    try {
        // Called directly rather than through the reverify coroutine, since the main thread is
        // busy here and cannot wait for one. An error leaves the bundle staged, whereas
        // replaceBundle discards it.
        verdict = deps_.signature->check(staged->bundle, deps_.bundleID);
    } catch (...) {
        logQuitFailed(std::current_exception());
        return;
    }
    if (verdict == UpdateSigningVerdict::resetsPermissions) {
        // The published value is replaced with a marked copy, so the check at the top of this
        // method turns the bundle away from now on.
        auto marked = *staged;
        marked.resetsPermissions = true;
        staged_.set(std::move(marked));
        return;
    }
    try {
        swapper_.install(staged->bundle, deps_.currentBundle, deps_.current);
    } catch (...) {
        logQuitFailed(std::current_exception());
        return;
    }
    removeStagingFolder(staged->bundle);
    // False is certain here: a verdict of resetsPermissions has already returned above.
    deps_.health->recordUpdate(deps_.current, staged->target, false);
    UpdateCrashLoopGuardStore(defaults()).beginTracking(staged->target);
    logInstalled(deps_.current, staged->target, "quit", std::nullopt);
    staged_.set(std::nullopt);
}

} // namespace velnor

/*
 * Holds the last definitive system-audio verdict and decides when a new probe may run. Results
 * arrive by one path, `State::record`, called when a probe finishes or when a recording hears
 * sound, and it posts the change notification if the verdict differs. Activations just raise a
 * counter; the probe they allow runs when `recheckAfterActivation` is called. All of this state
 * sits behind one mutex, which is released before a notification is posted or a probe awaited.
 */
#include "Permissions/SystemAudioPermission.hpp"

#include "Permissions/SystemAudioProbe.hpp"
#include "Platform/Audio/CoreAudioTapAPI.hpp"
#include "Support/NotificationCenter.hpp"
#include "Support/SharedInstance.hpp"

#include <mutex>
#include <unistd.h>

namespace velnor {

// Shared with the probe's finish, which may still run after the permission went.
struct SystemAudioPermission::State {
    explicit State(NotificationCenter& c)
        : center(c) {}

    NotificationCenter& center;
    mutable std::mutex lock;
    // Empty until the first granted or denied result, and again after `forget`.
    std::optional<SystemAudioProbeResult> verdict;
    bool recording = false;
    // The verdict is due for a re-check while the two epochs differ. Each activation or
    // `markStale` raises this one; a claim or a definitive result brings the other level with it.
    int staleEpoch = 0;
    int recheckedEpoch = 0;

    // An unknown result returns before touching the verdict or the epochs. A definitive one
    // settles a pending re-check even when it repeats the stored verdict, but then posts nothing.
    void record(const SystemAudioProbeResult& result) {
        if (!result.isDefinitive())
            return;
        bool changed = false;
        {
            std::lock_guard guard(lock);
            changed = verdict != result;
            verdict = result;
            recheckedEpoch = staleEpoch;
        }
        // Posted after the lock is released: an observer that calls `known` on this thread would
        // otherwise block on the mutex, which is not recursive.
        if (changed)
            center.post(std::string(systemAudioPermissionDidChange));
    }

    // Claims the one re-check due. With epochs 2 and 0 after two activations, the first call sets
    // both to 2 and returns true, and the next returns false. A refusal for a running recording or
    // a missing verdict leaves the epochs apart, so the re-check stays due.
    bool claimRecheck() {
        std::lock_guard guard(lock);
        if (staleEpoch == recheckedEpoch || !verdict || recording)
            return false;
        recheckedEpoch = staleEpoch;
        return true;
    }
};

SystemAudioPermission::SystemAudioPermission(std::unique_ptr<SystemAudioProbe> probe,
                                             NotificationCenter& center, bool observeActivation)
    : state_(std::make_shared<State>(center))
    , probe_(std::move(probe)) {
    // The weak pointer lets a probe that finishes after the permission is gone drop its result.
    probe_->setOnFinished([weak = std::weak_ptr<State>(state_)](const SystemAudioProbeResult& result) {
        if (auto state = weak.lock())
            state->record(result);
    });
    if (observeActivation)
        activation_ = center.addObserver(std::string(didBecomeActiveNotification), nullptr,
                                         [weak = std::weak_ptr<State>(state_)](const Notification&) {
                                             if (auto state = weak.lock()) {
                                                 std::lock_guard guard(state->lock);
                                                 ++state->staleEpoch;
                                             }
                                         });
}

// Defined here because destroying the `probe_` pointer needs the complete probe type, which the
// header just declares.
SystemAudioPermission::~SystemAudioPermission() = default;

std::unique_ptr<SystemAudioPermission> SystemAudioPermission::standard(CoreAudioHardware& hardware,
                                                                       Executor& probeQueue,
                                                                       Executor& timeouts, Clock& clock,
                                                                       NotificationCenter& center) {
    // Shared with the probe's queued work, which may outlive the permission.
    auto api = std::make_shared<SystemCoreAudioTapAPI>(hardware);
    const auto pid = static_cast<std::int32_t>(::getpid());
    // The closure holds `clock` by reference, so the clock must outlive any queued probe.
    auto probe = std::make_unique<SystemAudioProbe>(
        [api, pid, &clock] {
            return SystemAudioProbeRunner::perform(*api, pid, std::chrono::seconds(10), clock);
        },
        probeQueue, timeouts);
    return std::make_unique<SystemAudioPermission>(std::move(probe), center, true);
}

SystemAudioPermission& SystemAudioPermission::shared() {
    return SharedInstance<SystemAudioPermission>::get();
}

std::optional<SystemAudioProbeResult> SystemAudioPermission::known() const {
    std::lock_guard guard(state_->lock);
    return state_->verdict;
}

bool SystemAudioPermission::isRecording() const {
    std::lock_guard guard(state_->lock);
    return state_->recording;
}

// The result is not stored here but in the finish callback, so a definitive answer that comes
// after this caller's time-out is still recorded.
Task<SystemAudioProbeResult> SystemAudioPermission::check(Duration timeout) {
    {
        std::lock_guard guard(state_->lock);
        if (state_->recording)
            co_return state_->verdict.value_or(
                SystemAudioProbeResult::unknown(SystemAudioProbeResult::Reason::recording));
    }
    auto probing = probe_->check(timeout);
    co_return co_await std::move(probing);
}

Task<void> SystemAudioPermission::recheckAfterActivation() {
    // The epoch is claimed before probing, so an unknown answer is not retried until the verdict
    // is marked stale again.
    if (!state_->claimRecheck())
        co_return;
    // A definitive answer is recorded as the probe finishes.
    auto probing = probe_->check(recheckTimeout);
    (void)co_await std::move(probing);
}

void SystemAudioPermission::markStale() {
    std::lock_guard guard(state_->lock);
    ++state_->staleEpoch;
}

void SystemAudioPermission::forget() {
    bool had = false;
    {
        std::lock_guard guard(state_->lock);
        had = state_->verdict.has_value();
        state_->verdict.reset();
    }
    // Forgetting when nothing is stored is silent, since nothing changed for observers.
    if (had)
        state_->center.post(std::string(systemAudioPermissionDidChange));
}

void SystemAudioPermission::setRecording(bool recording) {
    std::lock_guard guard(state_->lock);
    state_->recording = recording;
}

void SystemAudioPermission::noteObservedSound() {
    state_->record(SystemAudioProbeResult::granted());
}

} // namespace velnor

#pragma once

#include "Permissions/SystemAudioPermissionChecking.hpp"
#include "Support/Published.hpp"

#include <memory>
#include <string_view>

namespace velnor {

class CoreAudioHardware;
class Executor;
class NotificationCenter;
class SystemAudioProbe;

// The process's system-audio permission: the last definitive verdict (granted or denied; unknown
// answers never replace it), one probe at a time for every caller, none while a meeting records, a
// re-probe at most once per activation of the application, and `systemAudioPermissionDidChange` on
// `center` whenever the stored verdict changes. Thread-safe; the notification is posted on the thread
// that produced the verdict.
class SystemAudioPermission final : public SystemAudioPermissionChecking {
public:
    static constexpr std::string_view didBecomeActiveNotification =
        "NSApplicationDidBecomeActiveNotification";
    // The time-out of the re-probe after an activation.
    static constexpr Duration recheckTimeout = std::chrono::seconds(5);

    // With `observeActivation`, every did-become-active post on `center` marks the verdict stale.
    SystemAudioPermission(std::unique_ptr<SystemAudioProbe> probe, NotificationCenter& center,
                          bool observeActivation);
    ~SystemAudioPermission() override;
    SystemAudioPermission(const SystemAudioPermission&) = delete;
    SystemAudioPermission& operator=(const SystemAudioPermission&) = delete;

    // The process's own: probes of this process over `hardware` (which outlives every probe), failures
    // that took 10 s or more counting as unanswered, activations observed on `center`.
    static std::unique_ptr<SystemAudioPermission> standard(CoreAudioHardware& hardware, Executor& probeQueue,
                                                           Executor& timeouts, Clock& clock,
                                                           NotificationCenter& center);
    // What the composition root installed.
    static SystemAudioPermission& shared();

    std::optional<SystemAudioProbeResult> known() const override;
    bool isRecording() const override;
    // While a recording runs: the stored verdict, or unknown(recording), without probing.
    Task<SystemAudioProbeResult> check(Duration timeout) override;
    Task<void> recheckAfterActivation() override;
    void markStale() override;
    void forget() override;
    void setRecording(bool recording) override;
    // The meeting's own tap heard sound: the permission is granted.
    void noteObservedSound() override;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<SystemAudioProbe> probe_;
    Subscription activation_;
};

} // namespace velnor

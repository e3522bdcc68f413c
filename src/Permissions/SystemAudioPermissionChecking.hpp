#pragma once

#include "Permissions/SystemAudioProbeResult.hpp"
#include "Support/Clock.hpp"
#include "Support/Task.hpp"

#include <optional>
#include <string_view>

namespace velnor {

// Posted on the default centre when the stored system-audio verdict changed.
inline constexpr std::string_view systemAudioPermissionDidChange =
    "com.velnor.app.systemAudioPermissionDidChange";

// The shared system-audio permission verdict: whether a recording runs (while it does, the verdict is
// answered from what is stored, without probing), that system audio was actually heard (which proves
// the permission granted), and for the permissions screens the stored verdict and a probe on request.
// Thread-safe. The permissions screens' members answer as a checker that cannot probe would: nothing
// stored, every check unsupported.
class SystemAudioPermissionChecking {
public:
    virtual ~SystemAudioPermissionChecking() = default;

    virtual void setRecording(bool recording) = 0;
    virtual void noteObservedSound() = 0;

    // The last definitive verdict; never probes.
    virtual std::optional<SystemAudioProbeResult> known() const { return std::nullopt; }
    virtual bool isRecording() const { return false; }
    // Probes (once per process at a time), giving up on this caller after `timeout`.
    virtual Task<SystemAudioProbeResult> check(Duration timeout) {
        (void)timeout;
        co_return SystemAudioProbeResult::unknown(SystemAudioProbeResult::Reason::unsupported);
    }
    // Drops the stored verdict.
    virtual void forget() {}
    // The application was activated: the verdict may be re-checked once.
    virtual void markStale() {}
    // Probes again at most once per activation of the application.
    virtual Task<void> recheckAfterActivation() { co_return; }
};

} // namespace velnor

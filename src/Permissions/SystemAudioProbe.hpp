#pragma once

#include "Permissions/SystemAudioProbeResult.hpp"
#include "Platform/Audio/CoreAudioHardware.hpp"
#include "Support/Clock.hpp"
#include "Support/Task.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace velnor {

class CoreAudioTapAPI;
class Executor;

// Runs the blocking system-audio probe at most once at a time for any number of callers, each with its
// own time-out: a caller that gives up gets unknown(timedOut), the probe goes on and every caller still
// waiting (or joining later) gets its answer. Thread-safe; work it hands out keeps only what it needs,
// so the prober may go while a probe runs.
class SystemAudioProbe {
public:
    using Run = std::function<SystemAudioProbeResult()>;

    static constexpr std::string_view queueLabel = "com.velnor.app.systemaudio.probe";

    // Probes run on `queue` (serial), time-outs fire on `timeouts`; both outlive every probe.
    SystemAudioProbe(Run run, Executor& queue, Executor& timeouts);
    ~SystemAudioProbe();
    SystemAudioProbe(const SystemAudioProbe&) = delete;
    SystemAudioProbe& operator=(const SystemAudioProbe&) = delete;

    // Called with every finished probe's result, on the probe's queue, before any waiter hears it.
    void setOnFinished(std::function<void(const SystemAudioProbeResult&)> onFinished);

    // Joins the running probe or starts one. A negative time-out counts as none.
    Task<SystemAudioProbeResult> check(Duration timeout);

private:
    struct State;
    std::shared_ptr<State> state_;
};

// One complete probe: a private tap of this process with a private aggregate device around it whose
// tap description is written back; the status of that write tells the verdict.
namespace SystemAudioProbeRunner {
inline constexpr std::string_view tapName = "Velnor permission check";
inline constexpr std::string_view aggregateName = "Velnor System Audio Check";
inline constexpr std::string_view aggregateUIDPrefix = "com.velnor.app.tap-check-";

// Blocking. Whatever it made is gone when it returns. A failure that took `slowFailure` or longer
// counts as unanswered.
SystemAudioProbeResult perform(CoreAudioTapAPI& api, std::int32_t pid, Duration slowFailure, Clock& clock);
// 0: granted; '!hog': denied; anything else: unknown(failed).
SystemAudioProbeResult classify(OSStatus writeStatus);
// A private aggregate device over the one tap, with a fresh UID under the probe's prefix.
AudioPlistDictionary aggregateDescription(const TapDescription& tap, std::string_view name);
} // namespace SystemAudioProbeRunner

} // namespace velnor

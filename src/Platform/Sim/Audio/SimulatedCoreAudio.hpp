#pragma once

#include "Platform/Audio/TapHardwareModel.hpp"
#include "Platform/Sim/Audio/AudioSignal.hpp"
#include "Support/Clock.hpp"
#include "Support/Published.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace velnor {
class ManualScheduler;
}

namespace velnor::sim {

class SimulatedAudioHardware;

// The process-tap side of the hardware layer on the simulated hardware: processes with what they play,
// process taps (a stereo mixdown of every process the tap does not exclude), private aggregate devices
// over one tap, I/O procedures and property listeners. The default output device, its rate and
// liveness come from SimulatedAudioHardware, whose changes reach the listeners.
//
// A tap reports float32 stereo at the default output's nominal rate when it is made; a running I/O
// procedure delivers buffers of that format, each stamped with the sample time and the host time
// (the clock's monotonic nanoseconds) of its first frame, paced from its due times.
//
// Virtual time: pass a ManualScheduler; every I/O procedure then runs on an executor of its own on the
// scheduler, and buffers arrive only when the test advances it. Real time: pass SystemClock; every
// running I/O procedure gets a thread of its own.
class SimulatedCoreAudio final : public TapHardwareModel {
public:
    SimulatedCoreAudio(SimulatedAudioHardware& hardware, ManualScheduler& scheduler);
    SimulatedCoreAudio(SimulatedAudioHardware& hardware, Clock& realClock);
    ~SimulatedCoreAudio() override;
    SimulatedCoreAudio(const SimulatedCoreAudio&) = delete;
    SimulatedCoreAudio& operator=(const SimulatedCoreAudio&) = delete;

    // The computer's sound. A process without an entry has no audio object.
    AudioObjectID addProcess(std::int32_t pid, AudioSignal signal);
    void setProcessSignal(std::int32_t pid, AudioSignal signal);
    void removeProcess(std::int32_t pid);
    // While set, as when the system-audio permission is refused: every tap delivers exact zeros and
    // writing a tap's description back answers '!hog'.
    void setPermissionDenied(bool denied);

    // Faults.
    // The next `count` calls of `operation` fail with `status`.
    void failNext(Operation operation, int count, OSStatus status);
    // The next call of `operation` takes `duration` before it is made: on virtual time the scheduler is
    // advanced by that much from inside the call (what was due meanwhile runs then), on real time the
    // calling thread sleeps.
    void stallNext(Operation operation, Duration duration);
    // The next createIOProcID succeeds but leaves the handle absent.
    void leaveNextIOProcAbsent();
    // Taps made from now on deliver this many frames per second, whatever rate they report; none: the
    // reported rate.
    void setDeliveredRate(std::optional<double> rate);
    // Taps made from now on report this rate in their format, whatever rate they deliver at; none: the
    // default output's nominal rate.
    void setReportedRate(std::optional<double> rate);
    void setTapInterleaved(bool interleaved);
    void setFramesPerBuffer(std::uint32_t frames);
    // Time stamps without the host-time-valid flag.
    void setHostTimeValid(bool valid);
    // Host times of later buffers jump ahead by `gap`.
    void addHostTimeGap(Duration gap);
    // Callbacks come `late` plus a random part of `jitter` after their due time (stamps stay right).
    void setCallbackLateness(Duration late, Duration jitter, std::uint32_t seed = 1);
    // The audio service restarts: every tap and aggregate device stops delivering until rebuilt.
    void restartAudioService();

    // Observations.
    std::uint64_t buffersDelivered() const;
    std::optional<TapDescription> tap(AudioObjectID tap) const;
    std::optional<AudioPlistDictionary> aggregate(AudioObjectID device) const;

private:
    struct State;
    struct Proc;
    SimulatedCoreAudio(SimulatedAudioHardware& hardware, std::shared_ptr<State> state);

    OSStatus fault(Operation operation) override;
    void stall(Operation operation) override;
    OSStatus makeTap(const TapDescription& description, Tap& tap) override;
    std::optional<AggregateTapDevice::Described>
    describe(const AudioPlistDictionary& description) const override;
    std::shared_ptr<IOProc> makeIOProc() const override;
    OSStatus startIOProc(std::unique_lock<std::mutex>& lock, const std::shared_ptr<IOProc>& proc,
                         const Tap& tap) override;
    void stopIOProc(std::unique_lock<std::mutex>& lock, IOProc& proc, bool destroyed) override;
    AudioObjectID processObject(std::int32_t pid) const override;

    static void schedule(const std::shared_ptr<State>& state, const std::shared_ptr<Proc>& proc,
                         std::uint64_t generation, MonotonicTime due);
    static void deliver(const std::shared_ptr<State>& state, const std::shared_ptr<Proc>& proc,
                        std::uint64_t generation, MonotonicTime due);

    std::shared_ptr<State> state_;
    Subscription hardwareSubscription_;
};

} // namespace velnor::sim

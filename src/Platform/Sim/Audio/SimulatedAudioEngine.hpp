#pragma once

#include "Platform/Audio/AudioDeviceChange.hpp"
#include "Platform/Audio/AudioEngineModel.hpp"
#include "Platform/Sim/Audio/AudioSignal.hpp"
#include "Support/Clock.hpp"
#include "Support/Published.hpp"

#include <cstdint>
#include <memory>

namespace velnor {
class Executor;
} // namespace velnor

namespace velnor::sim {

class SimulatedAudioHardware;

// An audio engine on the simulated hardware. Its input unit follows the default input device until a
// device is selected; a running engine delivers float32 planar buffers of the tap's size to the tap,
// each stamped with the host time of its first frame, on `delivery`, paced by `clock`'s monotonic time
// (host time is that time's nanoseconds, the time base of HostClock).
//
// Virtual time: pass a ManualScheduler's executor and the scheduler; buffers, host times and
// notifications then advance only when the test advances the scheduler. Real time: pass a serial
// queue of the engine's own and SystemClock.
//
// When its device goes away, its rate changes, or (while following the default) the default input
// changes, the engine stops and posts kAudioEngineConfigurationChange on `delivery`, as the platform
// posts it from a thread of its own. Faults: a stall (running, nothing delivered), a late first
// buffer, failing starts and tap installations, a node without an audio unit.
class SimulatedAudioEngine final : public AudioEngineModel {
public:
    SimulatedAudioEngine(SimulatedAudioHardware& hardware, Executor& delivery, Clock& clock);
    // Stops delivering; returns after a tap call in flight has finished.
    ~SimulatedAudioEngine() override;
    SimulatedAudioEngine(const SimulatedAudioEngine&) = delete;
    SimulatedAudioEngine& operator=(const SimulatedAudioEngine&) = delete;

    // AudioEngine
    void prepare() override;
    void start() override;
    void stop() override;

    // Scenarios.
    // What a device plays (all devices without a signal of their own play a 440 Hz sine).
    void setSignal(AudioDeviceID device, AudioSignal signal);
    // While stalled the engine runs but delivers nothing.
    void setStalled(bool stalled);
    // The first buffer after each start comes this much later than it would. With `deliverBacklog`
    // the buffers of the delay come then too, all at once, each with its own time stamp.
    void setFirstBufferDelay(Duration delay, bool deliverBacklog = false);
    // The next `count` starts throw an OSStatus error with `status`.
    void failNextStarts(int count, OSStatus status);
    // The next `count` reporting tap installations throw an OSStatus error with `status`.
    void failNextTapInstalls(int count, OSStatus status);
    void setHasAudioUnit(bool hasAudioUnit);
    // Stops a running engine and posts a configuration change, as the platform does for reasons of its own.
    void postConfigurationChange();

    // Observations.
    std::uint64_t buffersDelivered() const;
    int starts() const;
    int prepares() const;
    // Plain tap installations whose format the hardware did not run at: on the platform the process
    // would have ended there.
    int tapFaults() const;
    bool hasTap() const;

    // Host time now, in seconds (the time stamps' time base).
    double hostSeconds() const;

private:
    struct State;
    static void scheduleNext(const std::shared_ptr<State>& state, std::uint64_t generation,
                             MonotonicTime due);
    static void deliverOne(const std::shared_ptr<State>& state, std::uint64_t generation, MonotonicTime due);
    static void onHardwareChange(const std::shared_ptr<State>& state, AudioDeviceChange change,
                                 AudioDeviceID device);

    std::shared_ptr<State> state_;
    Subscription hardwareSubscription_;
};

} // namespace velnor::sim

#pragma once

#include "Platform/Audio/OutputUnitModel.hpp"
#include "Platform/Sim/Audio/AudioSignal.hpp"
#include "Support/Clock.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace velnor {
class Executor;
class ManualScheduler;
} // namespace velnor

namespace velnor::sim {

class SimulatedAudioHardware;

// Output units used for input on the simulated hardware. A started unit's I/O thread (an executor on the
// scheduler) calls the input callback once per cycle of `framesPerCycle` frames, every
// frames/rate seconds of the scheduler's time, the first after the start latency; render fills the
// cycle from what the bound device plays (a 440 Hz sine unless set). Each cycle is stamped with the
// scheduler's monotonic nanoseconds. A device that is gone or dead gets no more cycles.
//
// The device property listeners are SimulatedCoreAudio's on the same hardware: unplugging, rate and
// channel changes reach them there.
class SimulatedOutputUnits final : public OutputUnitModel {
public:
    SimulatedOutputUnits(SimulatedAudioHardware& hardware, ManualScheduler& scheduler);
    ~SimulatedOutputUnits() override;
    SimulatedOutputUnits(const SimulatedOutputUnits&) = delete;
    SimulatedOutputUnits& operator=(const SimulatedOutputUnits&) = delete;

    // What a device plays; none: its unit runs and never calls back (a dead engine).
    void setSignal(AudioDeviceID device, std::optional<AudioSignal> signal);
    // Frames per cycle (512 unless set); 0 and more than a slice hold are for the error paths (a cycle of
    // 0 frames comes as often as one of 512).
    void setFramesPerCycle(std::uint32_t frames);
    // Time from a start to the first cycle, beyond the cycle itself.
    void setStartLatency(Duration latency);
    // After `skip` more calls of `operation` go through, the next `count` fail with `status`.
    void failNext(Operation operation, int count, OSStatus status, int skip = 0);
    // The current device reads back as `device` whatever was bound; none: as bound.
    void readBackAs(std::optional<AudioDeviceID> device);
    // Stops called on `queue` take `duration` of real time before they touch the unit, as the
    // platform's may while it waits for its I/O thread.
    void slowStopsOn(Executor& queue, Duration duration);
    // A cycle after the unit stopped, as a late I/O thread might call: the callback of the last unit
    // started, whatever its state.
    void deliverStrayCycle();

    // Observations.
    int starts() const;
    std::uint64_t cycles() const;
    // Slow stops under way.
    int slowStopsRunning() const;

private:
    struct State;
    struct IO;
    struct SimUnit;

    static void schedule(const std::shared_ptr<State>& state, const std::shared_ptr<IO>& io,
                         std::uint64_t generation, MonotonicTime due);
    static void deliver(const std::shared_ptr<State>& state, const std::shared_ptr<IO>& io,
                        std::uint64_t generation, MonotonicTime due);

    OSStatus fault(Operation operation) override;
    void stopping() override;
    std::unique_ptr<Unit> makeUnit() override;
    AudioPropertyResult<AudioStreamDescription> deviceFormat(AudioDeviceID device) const override;
    AudioDeviceID readBack(Unit& unit) const override;
    OSStatus startIO(Unit& unit, AudioDeviceID device, const AudioStreamDescription& client) override;
    void stopIO(Unit& unit) override;
    OSStatus fill(Unit& unit, std::uint32_t frames, AudioBufferList& data) override;

    std::shared_ptr<State> state_;
};

} // namespace velnor::sim

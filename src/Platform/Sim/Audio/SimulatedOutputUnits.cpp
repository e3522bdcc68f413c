/*
 * Runs audio input cycles on virtual time: a start works out when the first cycle is due, and each
 * cycle posts the next one before it calls the unit's input callback, whose render request comes
 * back here to be filled from the device's signal. Starting and stopping both raise a generation
 * number, and a posted cycle that carries an older number does nothing, so no posted work needs
 * cancelling. Two locks divide the work: the state's mutex guards settings and counters and is let
 * go before a callback runs, while each unit's callback mutex is held for a whole cycle. A cycle
 * takes the callback mutex first and the state's mutex inside it, so code holding the state's
 * mutex must not wait for a callback.
 */
#include "Platform/Sim/Audio/SimulatedOutputUnits.hpp"

#include "Platform/Audio/AudioBufferList.hpp"
#include "Platform/Audio/AudioTimeStamp.hpp"
#include "Platform/Audio/CoreAudioHardware.hpp"
#include "Platform/Sim/Audio/SimulatedAudioHardware.hpp"
#include "Support/Executor.hpp"
#include "Support/ManualScheduler.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <thread>

namespace velnor::sim {

namespace {
constexpr std::uint32_t kDefaultFrames = 512;
} // namespace

struct SimulatedOutputUnits::IO {
    // Held while a cycle runs, so stopping waits for it.
    std::mutex callbackMutex;
    // Set only while deliver() is inside the input callback; stopIO() compares it with its own
    // thread to recognise a stop made from within that callback.
    std::atomic<std::thread::id> callbackThread{};
    Executor* executor = nullptr;
    Unit* unit = nullptr;
    // Under the state's mutex.
    std::uint64_t generation = 0;
    AudioDeviceID device = kAudioObjectUnknown;
    double rate = 0;
    double sampleTime = 0;
};

// The I/O state is shared rather than held by value so that posted cycles can keep a weak pointer
// to it and find out that the unit is gone.
struct SimulatedOutputUnits::SimUnit : Unit {
    std::shared_ptr<IO> io = std::make_shared<IO>();
};

struct SimulatedOutputUnits::State {
    State(SimulatedAudioHardware& h, ManualScheduler& s)
        : hardware(h)
        , scheduler(s)
        , ioThread(s.makeExecutor("com.velnor.sim.unit.io")) {}

    SimulatedAudioHardware& hardware;
    ManualScheduler& scheduler;
    // Every unit's I/O cycles run here, on the test's thread.
    Executor& ioThread;

    mutable std::mutex mutex;
    // No entry means the device was never set and gets a sine on first use; an entry without a
    // signal means a dead engine. The two must stay distinct.
    std::map<AudioDeviceID, std::optional<AudioSignal>> signals;
    std::uint32_t framesPerCycle = kDefaultFrames;
    Duration latency{};
    // `skip` is used up before `count`: skip 1 and count 2 let the first call through, fail the
    // second and third, and let the fourth through.
    struct Failure {
        int skip = 0;
        int count = 0;
        OSStatus status = AudioStatus::noErr;
    };
    std::map<Operation, Failure> failures;
    std::optional<AudioDeviceID> readBack;
    std::weak_ptr<IO> lastStarted;
    Executor* slowStopQueue = nullptr;
    Duration slowStop{};
    std::atomic<int> slowStopsRunning{0};
    int starts = 0;
    std::uint64_t cycles = 0;

    // Under `mutex`.
    AudioSignal* signalFor(AudioDeviceID device) {
        auto it = signals.find(device);
        // The default is stored rather than made per call, so later cycles go on with the same
        // signal object. The returned pointer leads into the map and is good only while the mutex
        // is held.
        if (it == signals.end())
            it = signals.emplace(device, AudioSignal::sine()).first;
        return it->second ? &*it->second : nullptr;
    }
};

SimulatedOutputUnits::SimulatedOutputUnits(SimulatedAudioHardware& hardware, ManualScheduler& scheduler)
    : state_(std::make_shared<State>(hardware, scheduler)) {}

SimulatedOutputUnits::~SimulatedOutputUnits() = default;

void SimulatedOutputUnits::setSignal(AudioDeviceID device, std::optional<AudioSignal> signal) {
    std::lock_guard lock(state_->mutex);
    // The signal is looked up at each start and each fill. Giving a signal to a unit that started
    // without one brings no cycles until it is started again, because that start posted nothing.
    state_->signals.insert_or_assign(device, std::move(signal));
}

void SimulatedOutputUnits::setFramesPerCycle(std::uint32_t frames) {
    std::lock_guard lock(state_->mutex);
    state_->framesPerCycle = frames;
}

void SimulatedOutputUnits::setStartLatency(Duration latency) {
    std::lock_guard lock(state_->mutex);
    state_->latency = latency;
}

void SimulatedOutputUnits::failNext(Operation operation, int count, OSStatus status, int skip) {
    std::lock_guard lock(state_->mutex);
    // Replaces what was staged for the operation before; counts do not add up.
    state_->failures[operation] = {skip, count, status};
}

void SimulatedOutputUnits::readBackAs(std::optional<AudioDeviceID> device) {
    std::lock_guard lock(state_->mutex);
    state_->readBack = device;
}

void SimulatedOutputUnits::slowStopsOn(Executor& queue, Duration duration) {
    std::lock_guard lock(state_->mutex);
    state_->slowStopQueue = &queue;
    state_->slowStop = duration;
}

int SimulatedOutputUnits::slowStopsRunning() const {
    return state_->slowStopsRunning.load();
}

void SimulatedOutputUnits::stopping() {
    Duration duration;
    {
        std::lock_guard lock(state_->mutex);
        // Only stops made on the chosen queue are slow; a stop from elsewhere returns here at
        // once.
        if (!state_->slowStopQueue || !state_->slowStopQueue->isCurrent())
            return;
        duration = state_->slowStop;
    }
    ++state_->slowStopsRunning;
    // Sleeps in real time with the mutex released, so other threads can go on using the units. The
    // counter around it is atomic and lets a test see the stop under way without locking.
    std::this_thread::sleep_for(duration);
    --state_->slowStopsRunning;
}

int SimulatedOutputUnits::starts() const {
    std::lock_guard lock(state_->mutex);
    return state_->starts;
}

std::uint64_t SimulatedOutputUnits::cycles() const {
    std::lock_guard lock(state_->mutex);
    return state_->cycles;
}

OSStatus SimulatedOutputUnits::fault(Operation operation) {
    std::lock_guard lock(state_->mutex);
    auto it = state_->failures.find(operation);
    // A spent rule stays in the map with count 0 and lets calls through.
    if (it == state_->failures.end() || it->second.count <= 0)
        return AudioStatus::noErr;
    if (it->second.skip > 0) {
        --it->second.skip;
        return AudioStatus::noErr;
    }
    --it->second.count;
    return it->second.status;
}

std::unique_ptr<OutputUnitModel::Unit> SimulatedOutputUnits::makeUnit() {
    auto unit = std::make_unique<SimUnit>();
    unit->io->unit = unit.get();
    unit->io->executor = &state_->ioThread;
    return unit;
}

AudioPropertyResult<AudioStreamDescription> SimulatedOutputUnits::deviceFormat(AudioDeviceID device) const {
    // A device that does not exist and one that exists but is dead answer with different statuses,
    // so callers can tell the cases apart.
    const auto found = state_->hardware.device(device);
    if (!found)
        return AudioPropertyResult<AudioStreamDescription>::failure(AudioHardwareStatus::badObject);
    if (!found->alive)
        return AudioPropertyResult<AudioStreamDescription>::failure(AudioHardwareStatus::badDevice);
    return AudioStreamDescription::float32(found->nominalRate, found->inputChannels, false);
}

AudioDeviceID SimulatedOutputUnits::readBack(Unit& unit) const {
    {
        // The lock ends with this block, so the base class's readBack() runs without the state's
        // mutex.
        std::lock_guard lock(state_->mutex);
        if (state_->readBack)
            return *state_->readBack;
    }
    return OutputUnitModel::readBack(unit);
}

OSStatus SimulatedOutputUnits::startIO(Unit& unit, AudioDeviceID device,
                                       const AudioStreamDescription& client) {
    const auto io = static_cast<SimUnit&>(unit).io;
    std::uint64_t generation;
    MonotonicTime due;
    {
        std::lock_guard lock(state_->mutex);
        ++state_->starts;
        state_->lastStarted = io;
        // Makes cycles still queued from an earlier start stale, so a restart never leaves two
        // chains of cycles running.
        generation = ++io->generation;
        io->device = device;
        io->rate = client.sampleRate;
        io->sampleTime = 0;
        if (!state_->signalFor(device))
            return AudioStatus::noErr; // a dead engine: running, and silent for good
        const std::uint32_t frames = state_->framesPerCycle ? state_->framesPerCycle : kDefaultFrames;
        // The first cycle comes once its frames would have been captured: with 480 frames at 48000
        // per second and 100 ms latency, 110 ms from now. Zero frames would give no interval at
        // all, hence the default count above.
        due = state_->scheduler.monotonicNow() + state_->latency + seconds(frames / io->rate);
    }
    schedule(state_, io, generation, due);
    return AudioStatus::noErr;
}

void SimulatedOutputUnits::stopIO(Unit& unit) {
    const auto& io = static_cast<SimUnit&>(unit).io;
    {
        std::lock_guard lock(state_->mutex);
        // From here on queued cycles drop themselves. One that passed its generation check before
        // this is still in its callback, which the wait below covers.
        ++io->generation;
    }
    // Inside the callback this thread already holds callbackMutex through deliver(), so waiting
    // for it would deadlock.
    if (io->callbackThread.load() == std::this_thread::get_id())
        return;
    // Once this lock is obtained the running cycle has ended, and no further one calls back until
    // the next start.
    std::lock_guard wait(io->callbackMutex);
}

void SimulatedOutputUnits::schedule(const std::shared_ptr<State>& state, const std::shared_ptr<IO>& io,
                                    std::uint64_t generation, MonotonicTime due) {
    // A due time already past gives a zero delay rather than a negative one, so late cycles catch
    // up at once.
    const Duration delay = std::max(Duration::zero(), due - state->scheduler.monotonicNow());
    // Weak pointers let a cycle still queued when the units are destroyed expire quietly instead
    // of keeping them alive.
    io->executor->postAfter(
        delay, [weakState = std::weak_ptr<State>(state), weakIO = std::weak_ptr<IO>(io), generation, due] {
            auto s = weakState.lock();
            auto i = weakIO.lock();
            if (s && i)
                deliver(s, i, generation, due);
        });
}

void SimulatedOutputUnits::deliver(const std::shared_ptr<State>& state, const std::shared_ptr<IO>& io,
                                   std::uint64_t generation, MonotonicTime due) {
    // Taken before the generation check, so that a stop either makes this cycle stale or waits for
    // it to finish.
    std::lock_guard callback(io->callbackMutex);
    AudioTimeStamp stamp;
    std::uint32_t frames;
    MonotonicTime next;
    {
        std::lock_guard lock(state->mutex);
        if (io->generation != generation)
            return;
        const auto device = state->hardware.device(io->device);
        // Returning before the next cycle is posted ends the chain; a device that comes back needs
        // a new start.
        if (!device || !device->alive)
            return; // a device that is gone calls back no more
        // The callback gets the raw setting, even 0, while the period falls back to the default so
        // that time still moves on.
        frames = state->framesPerCycle;
        const Duration period = seconds((frames ? frames : kDefaultFrames) / io->rate);
        // Paced from the due times, so late runs do not drift the stream.
        next = due + period;
        // The stamp names the first frame, one period before the due time: a 480-frame cycle at
        // 48000 due at 110 ms is stamped 100 ms, and the next is due at 120 ms.
        const MonotonicTime captured = due - period;
        stamp =
            AudioTimeStamp{io->sampleTime, static_cast<std::uint64_t>(captured.time_since_epoch().count()),
                           AudioTimeStamp::kSampleTimeValid | AudioTimeStamp::kHostTimeValid};
        io->sampleTime += frames;
        ++state->cycles;
    }
    // Posted before the callback, yet a stop made inside the callback still cancels it, because
    // the generation is checked again when it runs. The state's mutex is free by now, which fill()
    // needs when the callback renders.
    schedule(state, io, generation, next);
    io->callbackThread.store(std::this_thread::get_id());
    (void)callInput(*io->unit, stamp, frames);
    io->callbackThread.store(std::thread::id{});
}

void SimulatedOutputUnits::deliverStrayCycle() {
    std::shared_ptr<IO> io;
    std::uint32_t frames;
    {
        std::lock_guard lock(state_->mutex);
        // Empty when no unit was started yet or the last one started is gone; then nothing is
        // called.
        io = state_->lastStarted.lock();
        frames = state_->framesPerCycle;
    }
    if (!io)
        return;
    std::lock_guard callback(io->callbackMutex);
    AURenderCallbackStruct call;
    {
        // The callback is copied under the unit's own mutex and called after its release, so it
        // may use the unit itself.
        std::lock_guard lock(io->unit->mutex);
        call = io->unit->callback;
    }
    if (!call.inputProc)
        return;
    AudioUnitRenderActionFlags flags = 0;
    // Only the host time is flagged valid, as this cycle has no place in the stream's sample
    // count. The generation is not checked and the cycle is not counted.
    const AudioTimeStamp stamp{
        0, static_cast<std::uint64_t>(state_->scheduler.monotonicNow().time_since_epoch().count()),
        AudioTimeStamp::kHostTimeValid};
    (void)call.inputProc(call.inputProcRefCon, &flags, &stamp, kInputElement, frames, nullptr);
}

OSStatus SimulatedOutputUnits::fill(Unit& unit, std::uint32_t frames, AudioBufferList& data) {
    const auto& io = static_cast<SimUnit&>(unit).io;
    std::array<float*, kMaxAudioChannels> channels{};
    std::uint32_t count = 0;
    for (auto& buffer : data.buffers()) {
        // Each buffer must hold exactly one channel; interleaved data is refused before any sample
        // is written.
        if (buffer.numberChannels != 1)
            return AudioUnitStatus::formatNotSupported;
        channels[count++] = static_cast<float*>(buffer.data);
    }
    std::lock_guard lock(state_->mutex);
    // Looked up anew for each fill, so a changed signal is heard from the next render on. Without
    // one the buffers keep what they held and the render still succeeds.
    if (AudioSignal* signal = state_->signalFor(io->device))
        signal->fill(channels.data(), count, frames, io->rate);
    return AudioStatus::noErr;
}

} // namespace velnor::sim

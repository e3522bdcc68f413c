/*
 * Simulates process taps, aggregate devices and the IO procs that read them, on top of
 * SimulatedAudioHardware. startIOProc schedules a first delivery; each delivery mixes the signals
 * of the tapped processes into a buffer, schedules its successor and then calls the client's
 * block. The chain ends when the proc stops, its generation moves on or its tap is no longer live.
 * Time comes from a ManualScheduler, or from a real clock with a serial queue per proc. The
 * registry's mutex guards the shared state, while a proc's callbackMutex spans a whole delivery
 * and is taken first, so never wait for it while holding the registry's mutex.
 */
#include "Platform/Sim/Audio/SimulatedCoreAudio.hpp"

#include "Platform/Audio/AggregateTapDevice.hpp"
#include "Platform/Audio/AudioBufferList.hpp"
#include "Platform/Audio/AudioTimeStamp.hpp"
#include "Platform/Sim/Audio/SimulatedAudioHardware.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SerialQueue.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace velnor::sim {

namespace {
// deliver builds exactly a left and a right channel, so changing this alone would make the tap's
// format disagree with its buffers.
constexpr std::uint32_t kTapChannels = 2;

struct Process {
    AudioObjectID object = kAudioObjectUnknown;
    AudioSignal signal = AudioSignal::silence();
};

// The aggregate description must have exactly our keys, its "subdevices" a list, and name one tap.
std::optional<AggregateTapDevice::Described> validAggregate(const AudioPlistDictionary& d) {
    static const std::vector<std::string_view> keys{"name",         "uid",        "private", "stacked",
                                                    "tapautostart", "subdevices", "taps"};
    if (d.size() != keys.size())
        return std::nullopt;
    // The sizes already match, so one misspelled key among seven passes the count but fails here.
    // This also makes the unchecked use of "subdevices" below valid.
    for (auto key : keys)
        if (!plistValue(d, key))
            return std::nullopt;
    if (!plistValue(d, "subdevices")->asArray())
        return std::nullopt;
    return AggregateTapDevice::described(d);
}
} // namespace

// The generation works as a cancel mark: each scheduled delivery carries the value from its start
// and does nothing once the proc's value differs.
struct SimulatedCoreAudio::Proc : IOProc {
    // Held while a callback runs, so stopping waits for it.
    std::mutex callbackMutex;
    // Set only while the client's block runs. It lets stopIOProc notice that it was called from
    // inside that block, where waiting on callbackMutex would deadlock.
    std::atomic<std::thread::id> callbackThread{};
    // Points either to an executor obtained from the scheduler or to ownQueue, and is chosen once,
    // at the first start.
    Executor* executor = nullptr;
    std::unique_ptr<SerialQueue> ownQueue;
    // Under the registry's mutex.
    std::uint64_t generation = 0;
    // Counts the frames handed out. A new start does not reset it, so the sample time carries on
    // where it stopped.
    double sampleTime = 0;
    // Written under callbackMutex only.
    std::vector<float> left, right, mono, interleaved;
};

struct SimulatedCoreAudio::State : Registry {
    State(SimulatedAudioHardware& h, Clock& c, ManualScheduler* s)
        : Registry(h, 10000)
        , hardware(h)
        , clock(c)
        , scheduler(s) {}

    SimulatedAudioHardware& hardware;
    Clock& clock;
    // Null when running on a real clock; stall and startIOProc choose their behaviour by this.
    ManualScheduler* scheduler;

    // Under the registry's mutex.
    std::map<std::int32_t, Process> processes;
    // How many more calls fail, and with what status.
    std::map<Operation, std::pair<int, OSStatus>> failures;
    std::map<Operation, Duration> stalls;
    bool permissionDenied = false;
    // deliveredRate sets the real pace of the buffers and reportedRate what the format claims, so
    // the two can be made to disagree. Both are read in makeTap, so a later change does not alter
    // a tap already made.
    std::optional<double> deliveredRate;
    std::optional<double> reportedRate;
    bool interleaved = false;
    std::uint32_t framesPerBuffer = 512;
    bool hostTimeValid = true;
    Duration hostTimeOffset{};
    Duration late{};
    Duration jitter{};
    std::uint32_t random = 1;
    std::uint64_t delivered = 0;

    // Takes no lock itself, so the caller must hold the registry's mutex. With a count of 2, two
    // calls return the status and the third returns noErr.
    OSStatus injected(Operation operation) {
        auto it = failures.find(operation);
        if (it == failures.end() || it->second.first <= 0)
            return AudioStatus::noErr;
        --it->second.first;
        return it->second.second;
    }
    Duration lateness() {
        // Unsigned arithmetic wraps, so a given seed repeats the same sequence. The upper 24 bits
        // become a fraction from 0 to just under 1: seed 1 gives 1015568748, then 3967065 /
        // 16777216, about 0.236, so a jitter of 10 ms adds about 2.4 ms to late.
        random = random * 1664525u + 1013904223u;
        return late + std::chrono::duration_cast<Duration>(jitter * (double(random >> 8) / double(1u << 24)));
    }
};

SimulatedCoreAudio::SimulatedCoreAudio(SimulatedAudioHardware& hardware, ManualScheduler& scheduler)
    : SimulatedCoreAudio(hardware, std::make_shared<State>(hardware, scheduler, &scheduler)) {}

SimulatedCoreAudio::SimulatedCoreAudio(SimulatedAudioHardware& hardware, Clock& realClock)
    : SimulatedCoreAudio(hardware, std::make_shared<State>(hardware, realClock, nullptr)) {}

SimulatedCoreAudio::SimulatedCoreAudio(SimulatedAudioHardware& hardware, std::shared_ptr<State> state)
    : TapHardwareModel(state)
    , state_(std::move(state)) {
    // Done last, when the base and state_ are ready for changes to arrive.
    hardwareSubscription_ = hardware.observe(changeObserver());
}

SimulatedCoreAudio::~SimulatedCoreAudio() {
    // Unsubscribing first keeps hardware changes from starting new work during the teardown.
    // Taking each callbackMutex then waits for a running callback before its block is cleared, so
    // the object must not be destroyed from inside one of its own callbacks.
    hardwareSubscription_ = {};
    auto procs = takeIOProcs();
    for (auto& proc : procs) {
        auto& own = static_cast<Proc&>(*proc);
        std::lock_guard wait(own.callbackMutex);
        own.block = nullptr;
    }
    for (auto& proc : procs)
        static_cast<Proc&>(*proc).ownQueue.reset();
}

// Adding a known pid keeps its object and only replaces the signal. After removeProcess the same
// pid gets a new object, which a tap description naming the old one no longer matches.
AudioObjectID SimulatedCoreAudio::addProcess(std::int32_t pid, AudioSignal signal) {
    std::lock_guard lock(state_->mutex);
    auto& process = state_->processes[pid];
    if (process.object == kAudioObjectUnknown)
        process.object = state_->objects.nextID++;
    process.signal = std::move(signal);
    return process.object;
}

void SimulatedCoreAudio::setProcessSignal(std::int32_t pid, AudioSignal signal) {
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->processes.find(pid); it != state_->processes.end())
        it->second.signal = std::move(signal);
}

void SimulatedCoreAudio::removeProcess(std::int32_t pid) {
    std::lock_guard lock(state_->mutex);
    state_->processes.erase(pid);
}

// Has two effects: fault refuses setTapDescription, and deliver keeps sending buffers but fills
// them with silence.
void SimulatedCoreAudio::setPermissionDenied(bool denied) {
    std::lock_guard lock(state_->mutex);
    state_->permissionDenied = denied;
}

// Replaces what was set before for this operation, so a count of 0 cancels it.
void SimulatedCoreAudio::failNext(Operation operation, int count, OSStatus status) {
    std::lock_guard lock(state_->mutex);
    state_->failures[operation] = {count, status};
}

void SimulatedCoreAudio::stallNext(Operation operation, Duration duration) {
    std::lock_guard lock(state_->mutex);
    state_->stalls[operation] = duration;
}

void SimulatedCoreAudio::leaveNextIOProcAbsent() {
    std::lock_guard lock(state_->mutex);
    state_->absentProcHandle = true;
}

void SimulatedCoreAudio::setDeliveredRate(std::optional<double> rate) {
    std::lock_guard lock(state_->mutex);
    state_->deliveredRate = rate;
}

void SimulatedCoreAudio::setReportedRate(std::optional<double> rate) {
    std::lock_guard lock(state_->mutex);
    state_->reportedRate = rate;
}

void SimulatedCoreAudio::setTapInterleaved(bool interleaved) {
    std::lock_guard lock(state_->mutex);
    state_->interleaved = interleaved;
}

void SimulatedCoreAudio::setFramesPerBuffer(std::uint32_t frames) {
    std::lock_guard lock(state_->mutex);
    // Zero frames would make the period zero and each delivery due at once. The size is read again
    // for each buffer, so a change takes effect while a proc runs.
    state_->framesPerBuffer = std::max<std::uint32_t>(frames, 1);
}

void SimulatedCoreAudio::setHostTimeValid(bool valid) {
    std::lock_guard lock(state_->mutex);
    state_->hostTimeValid = valid;
}

void SimulatedCoreAudio::addHostTimeGap(Duration gap) {
    std::lock_guard lock(state_->mutex);
    // Gaps add up and move only the host time in the stamps, not the pace of delivery: 20 ms and
    // then 30 ms shift later stamps by 50 ms.
    state_->hostTimeOffset += gap;
}

void SimulatedCoreAudio::setCallbackLateness(Duration late, Duration jitter, std::uint32_t seed) {
    std::lock_guard lock(state_->mutex);
    state_->late = late;
    state_->jitter = jitter;
    state_->random = seed;
}

void SimulatedCoreAudio::restartAudioService() {
    {
        std::lock_guard lock(state_->mutex);
        for (auto& [id, tap] : state_->objects.taps)
            tap.alive = false;
        for (auto& [id, aggregate] : state_->objects.aggregates)
            aggregate.alive = false;
        for (auto& [id, proc] : state_->procs)
            if (proc->running) {
                proc->running = false;
                // Deliveries already scheduled carry the old generation, so they return without
                // calling the block, even if the proc is started again.
                ++static_cast<Proc&>(*proc).generation;
            }
    }
    // Fired after the lock is released, so a listener can call back into this object.
    state_->listeners.fire(kAudioObjectSystemObject, AudioProperty::serviceRestarted);
}

std::uint64_t SimulatedCoreAudio::buffersDelivered() const {
    std::lock_guard lock(state_->mutex);
    // Includes silent buffers, and counts each just before its block is called.
    return state_->delivered;
}

std::optional<TapDescription> SimulatedCoreAudio::tap(AudioObjectID tap) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->objects.taps.find(tap);
    if (it == state_->objects.taps.end())
        return std::nullopt;
    return *it->second.description;
}

std::optional<AudioPlistDictionary> SimulatedCoreAudio::aggregate(AudioObjectID device) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->objects.aggregates.find(device);
    if (it == state_->objects.aggregates.end())
        return std::nullopt;
    return it->second.description;
}

OSStatus SimulatedCoreAudio::fault(Operation operation) {
    // An injected failure wins over the permission check and uses up one of its count.
    if (OSStatus status = state_->injected(operation))
        return status;
    if (operation == Operation::setTapDescription && state_->permissionDenied)
        return AudioHardwareStatus::permissionRefused;
    return AudioStatus::noErr;
}

void SimulatedCoreAudio::stall(Operation operation) {
    Duration duration{};
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->stalls.find(operation);
        if (it == state_->stalls.end())
            return;
        duration = it->second;
        // Removed before waiting, so a stall applies once. The wait itself runs without the lock,
        // so buffers can still be delivered during it.
        state_->stalls.erase(it);
    }
    if (state_->scheduler)
        state_->scheduler->advance(duration);
    else
        std::this_thread::sleep_for(duration);
}

OSStatus SimulatedCoreAudio::makeTap(const TapDescription&, Tap& tap) {
    // A failed read of the default output becomes kAudioObjectUnknown, which matches no device and
    // so ends in illegalOperation. The hardware is asked before the registry's mutex is taken, so
    // the two locks do not nest here.
    const AudioDeviceID output =
        state_->hardware.defaultDevice(AudioScope::output).valueOr(kAudioObjectUnknown);
    const auto device = state_->hardware.device(output);
    // The rate later divides the frame count to give the buffer period, so it must be above zero.
    if (!device || device->nominalRate <= 0)
        return AudioHardwareStatus::illegalOperation;
    std::lock_guard lock(state_->mutex);
    tap.format = AudioStreamDescription::float32(state_->reportedRate.value_or(device->nominalRate),
                                                 kTapChannels, state_->interleaved);
    tap.deliveredRate = state_->deliveredRate.value_or(device->nominalRate);
    return AudioStatus::noErr;
}

std::optional<AggregateTapDevice::Described>
SimulatedCoreAudio::describe(const AudioPlistDictionary& description) const {
    return validAggregate(description);
}

std::shared_ptr<TapHardwareModel::IOProc> SimulatedCoreAudio::makeIOProc() const {
    // The casts from IOProc to Proc in this file rely on procs being made here.
    return std::make_shared<Proc>();
}

OSStatus SimulatedCoreAudio::startIOProc(std::unique_lock<std::mutex>& lock,
                                         const std::shared_ptr<IOProc>& started, const Tap& tap) {
    auto proc = std::static_pointer_cast<Proc>(started);
    proc->running = true;
    // If a first start gives 1, a stop makes it 2 and the next start 3, so a delivery left over
    // from the first run cannot join the new one.
    const std::uint64_t generation = ++proc->generation;
    const std::uint32_t frames = state_->framesPerBuffer;
    if (!proc->executor) {
        if (state_->scheduler) {
            proc->executor = &state_->scheduler->makeExecutor("com.velnor.sim.coreaudio.io");
        } else {
            proc->ownQueue =
                std::make_unique<SerialQueue>("com.velnor.sim.coreaudio.io", Priority::userInteractive);
            proc->executor = proc->ownQueue.get();
        }
    }
    // The first buffer is due once it is full.
    const MonotonicTime due = state_->clock.monotonicNow() + seconds(frames / tap.deliveredRate);
    // schedule locks this mutex itself, so it must be free by then. What is needed from the tap
    // has been read by now; 512 frames at 48000 Hz put the first buffer about 10.7 ms ahead.
    lock.unlock();
    schedule(state_, proc, generation, due);
    return AudioStatus::noErr;
}

void SimulatedCoreAudio::stopIOProc(std::unique_lock<std::mutex>& lock, IOProc& stopped, bool destroyed) {
    auto& proc = static_cast<Proc&>(stopped);
    // Raised before the lock is released, so a delivery that has not yet passed its check gives up
    // instead of calling the block.
    ++proc.generation;
    lock.unlock();
    // Wait for the callback in flight, unless this is it.
    if (proc.callbackThread.load() == std::this_thread::get_id())
        return;
    // Declared before the guard, so the queue is destroyed only after callbackMutex is released,
    // as a delivery still on it needs that mutex.
    std::unique_ptr<SerialQueue> queue;
    std::lock_guard wait(proc.callbackMutex);
    if (destroyed)
        queue = std::move(proc.ownQueue);
}

void SimulatedCoreAudio::schedule(const std::shared_ptr<State>& state, const std::shared_ptr<Proc>& proc,
                                  std::uint64_t generation, MonotonicTime due) {
    Duration delay;
    {
        std::lock_guard lock(state->mutex);
        // An overdue buffer gets no negative delay, only the lateness. With a lateness of 3 ms, a
        // buffer due in 10 ms is posted for 13 ms, and one due 2 ms ago for 3 ms.
        delay = std::max(Duration::zero(), due - state->clock.monotonicNow()) + state->lateness();
    }
    // Weak references keep a pending delivery from prolonging the life of the state or the proc.
    // The due time is passed on without the lateness, so the next one is counted from it.
    proc->executor->postAfter(delay, [weakState = std::weak_ptr<State>(state),
                                      weakProc = std::weak_ptr<Proc>(proc), generation, due] {
        auto s = weakState.lock();
        auto p = weakProc.lock();
        if (s && p)
            deliver(s, p, generation, due);
    });
}

void SimulatedCoreAudio::deliver(const std::shared_ptr<State>& state, const std::shared_ptr<Proc>& proc,
                                 std::uint64_t generation, MonotonicTime due) {
    std::lock_guard callback(proc->callbackMutex);
    AudioBufferList list;
    AudioTimeStamp stamp;
    MonotonicTime next;
    {
        std::lock_guard lock(state->mutex);
        // Returning here or below schedules nothing further, which ends the chain.
        if (!proc->running || proc->generation != generation)
            return;
        const Tap* live = state->liveTap(proc->device);
        if (!live)
            return;
        const Tap& tap = *live;
        const std::uint32_t frames = state->framesPerBuffer;
        const Duration period = seconds(frames / tap.deliveredRate);
        // Paced from the due times, so late callbacks do not drift the stream.
        next = due + period;

        // left and right are sums and must start at zero, while mono is scratch space filled anew
        // for each process.
        proc->left.assign(frames, 0.0f);
        proc->right.assign(frames, 0.0f);
        proc->mono.resize(frames);
        if (!state->permissionDenied) {
            const auto& excluded = tap.description->processes;
            for (auto& [pid, process] : state->processes) {
                const bool listed =
                    std::find(excluded.begin(), excluded.end(), process.object) != excluded.end();
                // An exclusive tap takes the processes not on its list, any other tap only those
                // on it. With A listed, an exclusive tap skips A and takes B; otherwise A is taken
                // and B skipped.
                if (listed == tap.description->exclusive)
                    continue;
                float* channel = proc->mono.data();
                process.signal.fill(&channel, 1, frames, tap.deliveredRate);
                for (std::uint32_t i = 0; i < frames; ++i) {
                    // Plain sums without clipping, so two signals at 0.8 give 1.6.
                    proc->left[i] += proc->mono[i];
                    proc->right[i] += proc->mono[i];
                }
            }
        }
        // Bytes for one channel: 512 frames take 2048, and the interleaved buffer twice that.
        const auto bytes = static_cast<std::uint32_t>(frames * sizeof(float));
        if (tap.format.isInterleaved()) {
            proc->interleaved.resize(std::size_t(frames) * 2);
            for (std::uint32_t i = 0; i < frames; ++i) {
                proc->interleaved[2 * i] = proc->left[i];
                proc->interleaved[2 * i + 1] = proc->right[i];
            }
            // The list points into the proc's own vectors, which the next delivery overwrites, so
            // the samples are valid only during the callback.
            list.push({2, bytes * 2, proc->interleaved.data()});
        } else {
            list.push({1, bytes, proc->left.data()});
            list.push({1, bytes, proc->right.data()});
        }
        // The first frame was captured one buffer before the buffer was due.
        const MonotonicTime captured = due - period + state->hostTimeOffset;
        // The position of the buffer's first frame, taken before the count advances: with 512
        // frames, 0 and then 512.
        stamp.sampleTime = proc->sampleTime;
        stamp.hostTime = static_cast<std::uint64_t>(captured.time_since_epoch().count());
        stamp.flags =
            AudioTimeStamp::kSampleTimeValid | (state->hostTimeValid ? AudioTimeStamp::kHostTimeValid : 0);
        proc->sampleTime += frames;
        ++state->delivered;
    }
    // Scheduled before the block runs, so a slow block does not delay the posting. If the block
    // stops the proc, the generation changes and this delivery does nothing.
    schedule(state, proc, generation, next);
    proc->callbackThread.store(std::this_thread::get_id());
    const AudioTimeStamp now = stamp;
    (*proc->block)(&now, &list, &stamp, nullptr, nullptr);
    // Cleared so that a later stop on this thread, outside the block, is not taken for one made
    // inside it.
    proc->callbackThread.store(std::thread::id{});
}

AudioObjectID SimulatedCoreAudio::processObject(std::int32_t pid) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->processes.find(pid);
    // An unregistered pid gives kAudioObjectUnknown.
    return it == state_->processes.end() ? kAudioObjectUnknown : it->second.object;
}

} // namespace velnor::sim

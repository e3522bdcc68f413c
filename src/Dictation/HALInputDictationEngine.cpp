/*
 * Captures microphone audio through a HAL output unit and hands float buffers to a handler on the
 * capture queue. installTap() picks the device and builds the unit, start() initialises and runs
 * it, stop() halts it but keeps it for another start, and teardown disposes of it. Samples travel
 * from the I/O thread through render(), which copies them and posts the copy to the capture queue.
 * The engine's state is shared by callers and the listener queue under one lock, while an atomic
 * capture number tells the I/O thread and queued buffers whether their recording is still current.
 */
#include "Dictation/HALInputDictationEngine.hpp"

#include "Dictation/DictationError.hpp"
#include "Dictation/DictationObservation.hpp"
#include "Dictation/SystemDictationEngine.hpp"
#include "Platform/Audio/AudioEngineError.hpp"
#include "Platform/Audio/AudioTimeStamp.hpp"
#include "Platform/Audio/CoreAudioHardware.hpp"
#include "Services/Log/VelLog.hpp"
#include "Support/Executor.hpp"
#include "Support/SerialQueue.hpp"
#include "Support/SystemLog.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace velnor {

namespace {

// Waits until what `queue` holds has run: a synchronous empty item. A test's scheduler runs its work on
// the test's own thread, so nothing of it can be in flight meanwhile, and there is nothing to wait for.
void drain(Executor& queue) {
    // The caller must not hold the state lock here: deviceChanged() takes that lock on the
    // listener queue, so the wait would block on itself. The result is discarded, and callers
    // carry on either way.
    if (auto* threads = dynamic_cast<ThreadQueue*>(&queue))
        (void)threads->syncWait(std::chrono::seconds(10));
}

// Taken from the monotonic clock, so a change of the wall clock during a capture cannot distort
// the measured delay.
std::uint64_t uptimeNanos(Clock& clock) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.monotonicNow().time_since_epoch())
            .count());
}

constexpr AudioPropertyAddress global(std::uint32_t selector) {
    return AudioPropertyAddress{selector, AudioScope::global, 0};
}

} // namespace

// The step and the status both end up in the message: step "start" with status -50 reads "start
// failed (-50)".
Error HALInputDictationEngine::error(OSStatus status, const std::string& step) {
    return audioEngineError(status, step + " failed (" + std::to_string(status) + ")");
}

// --- RenderContext

HALInputDictationEngine::RenderContext::RenderContext(AudioOutputUnits& units, AudioUnit unit,
                                                      PcmBuffer scratch, Executor& queue, Clock& clock,
                                                      DictationInputKind kind)
    : units_(units)
    , unit_(unit)
    , scratch_(std::move(scratch))
    , queue_(queue)
    , clock_(clock)
    , kind_(kind) {}

// An empty function is stored as a null pointer, so the delivery code needs just one test. The
// shared pointer is built before the lock is taken, which keeps the allocation out of the locked
// section.
void HALInputDictationEngine::RenderContext::setHandler(BufferHandler handler) {
    auto shared = handler ? std::make_shared<const BufferHandler>(std::move(handler)) : nullptr;
    std::lock_guard lock(lock_);
    handler_ = std::move(shared);
}

std::shared_ptr<const DictationAudioEngine::BufferHandler>
HALInputDictationEngine::RenderContext::currentHandler() const {
    // Returning a shared copy lets the caller run the handler without the lock, and keeps that
    // handler alive until the call ends even if setHandler() replaces it meanwhile.
    std::lock_guard lock(lock_);
    return handler_;
}

// Opens a capture by making the capture number odd; an even number means closed. From 0 the first
// begin gives 1, the end gives 2 and the next begin gives 3, so no two captures share a number.
void HALInputDictationEngine::RenderContext::beginCapture() {
    {
        // The start time and the log flag are reset before the number turns odd, so the first
        // buffer let through is measured against this request and not the previous one.
        std::lock_guard lock(lock_);
        requestedAt_ = uptimeNanos(clock_);
        firstBufferLogged_ = false;
    }
    std::uint64_t value = capture_.load();
    // A failed exchange reloads the value, and the loop ends once it is odd. Calling this on an
    // open capture therefore leaves the number as it is.
    while (value % 2 == 0 && !capture_.compare_exchange_weak(value, value + 1)) {
    }
}

// Closes the capture by moving an odd number to the next even one; a second call finds it even and
// changes nothing. Buffers still queued under the old number are dropped when their turn comes.
void HALInputDictationEngine::RenderContext::endCapture() {
    std::uint64_t value = capture_.load();
    while (value % 2 == 1 && !capture_.compare_exchange_weak(value, value + 1)) {
    }
}

// Runs on the unit's I/O thread for one cycle: pulls the samples into the reused scratch buffer,
// copies them and posts the copy. The handler is never called from here, so a slow handler does
// not hold up the audio cycle.
OSStatus HALInputDictationEngine::RenderContext::render(AudioUnitRenderActionFlags* flags,
                                                        const AudioTimeStamp* time, std::uint32_t frames) {
    // The scratch buffer was allocated for a fixed number of frames, so a larger cycle would not
    // fit in it and is refused before anything is rendered.
    if (frames == 0 || frames > scratch_.frameCapacity())
        return AudioUnitStatus::tooManyFramesToProcess;
    // A cycle after the capture ended (a late I/O thread) reaches nobody.
    const std::uint64_t capture = capture_.load(std::memory_order_acquire);
    if (capture % 2 == 0)
        return AudioStatus::noErr;
    // Taken before rendering and queueing, so the logged first-buffer delay leaves out time spent
    // waiting on the capture queue.
    const std::uint64_t arrival = uptimeNanos(clock_);
    scratch_.setFrameLength(frames);
    AudioBufferList list = scratch_.bufferList();
    if (const OSStatus status = units_.render(unit_, flags, time, kInputElement, frames, list);
        status != AudioStatus::noErr)
        return status;
    // The one allocation of a cycle: the copy the handler keeps.
    auto copy = PcmBuffer::make(scratch_.format(), frames);
    // A failed copy loses this cycle alone: noErr is returned and the next cycle tries again.
    if (!copy)
        return AudioStatus::noErr;
    for (std::uint32_t channel = 0; channel < scratch_.channelCount(); ++channel) {
        float* to = copy->floatChannel(channel);
        const float* from = scratch_.floatChannel(channel);
        if (!to || !from)
            return AudioStatus::noErr;
        // Copies one channel at four bytes a sample, so 512 frames move 2048 bytes.
        std::memcpy(to, from, std::size_t(frames) * sizeof(float));
    }
    copy->setFrameLength(frames);
    // The posted work owns the buffer and a reference to the context, so both outlive this
    // callback even if the engine drops the context before the work runs.
    queue_.post([self = shared_from_this(), buffer = std::move(*copy), arrival, capture] {
        // Compares the exact number and not just whether it is odd: a buffer queued in capture 1
        // must not reach the handler once capture 3 has begun.
        if (self->capture_.load(std::memory_order_acquire) != capture)
            return;
        self->logFirstBufferOnce(arrival);
        if (auto handler = self->currentHandler())
            (*handler)(buffer);
    });
    return AudioStatus::noErr;
}

void HALInputDictationEngine::RenderContext::logFirstBufferOnce(std::uint64_t arrival) {
    std::uint64_t ms;
    {
        std::lock_guard lock(lock_);
        if (firstBufferLogged_)
            return;
        firstBufferLogged_ = true;
        // The subtraction is unsigned, so an arrival before the request is reported as 0 instead
        // of wrapping to a huge value. Fractions are cut off: a request at 5,000,000 ns and an
        // arrival at 47,900,000 ns give 42 ms.
        ms = arrival > requestedAt_ ? (arrival - requestedAt_) / 1'000'000 : 0;
    }
    VelLog::info(VelLog::Category::system, "dictationFirstBuffer",
                 {{"ms", std::to_string(ms)}, {"type", std::string(toString(kind_))}});
}

// An input callback announces frames but delivers no samples, which is why the buffer list is
// ignored and render() fetches them from the unit.
OSStatus HALInputDictationEngine::RenderContext::renderCallback(void* refCon,
                                                                AudioUnitRenderActionFlags* flags,
                                                                const AudioTimeStamp* time, std::uint32_t,
                                                                std::uint32_t frames, AudioBufferList*) {
    return static_cast<RenderContext*>(refCon)->render(flags, time, frames);
}

// --- The engine

struct HALInputDictationEngine::State : std::enable_shared_from_this<State> {
    // Removing a listener needs the same address and token it was registered with, so both are
    // kept together.
    struct Listener {
        AudioPropertyAddress address;
        AudioListenerToken token;
    };

    State(const DictationAudioDevices& d, const HALInputPlatform& p, PolicyReader r)
        : devices(d)
        , platform(p)
        , policy(std::move(r)) {}

    const DictationAudioDevices& devices;
    const HALInputPlatform platform;
    const PolicyReader policy;

    // Held for short reads and writes of the fields below. Calls into the audio unit, listener
    // registration, handler calls and drains all happen outside it, because they may block or come
    // back to this state.
    mutable std::mutex lock;
    // Under `lock`.
    AudioUnit unit = nullptr;
    // Also the reference the unit's input callback holds: kept until no cycle can use it any more.
    std::shared_ptr<RenderContext> context;
    // Set together with `kind` by installTap() and left in place by teardown; start() uses it to
    // know which device to listen to.
    AudioDeviceID device = kAudioObjectUnknown;
    DictationInputKind kind = DictationInputKind::none;
    // The outcome of the latest resolution, whether from probeInput() or installTap(); none when
    // that resolution found no microphone.
    std::optional<DictationMicChoice> lastChoice;
    bool initialized = false;
    bool running = false;
    // Shared so that deviceChanged() can copy it under the lock and call it after releasing the
    // lock.
    std::shared_ptr<const std::function<void()>> configHandler;
    std::vector<Listener> listeners;
    // The device the current listeners were registered on, needed to remove them from that same
    // device.
    AudioDeviceID listenedDevice = kAudioObjectUnknown;

    AudioOutputUnits& units() const { return platform.units; }

    // Reads the policy anew on each call, so a changed preference takes effect at the next probe
    // or tap. The policy and selector run before the lock is taken.
    std::optional<DictationMicChoice> resolveChoice() {
        auto choice = DictationMicrophoneSelector::resolve(policy(), devices);
        std::lock_guard guard(lock);
        lastChoice = choice;
        return choice;
    }

    static void check(OSStatus status, const char* step) {
        if (status != AudioStatus::noErr)
            throw error(status, step);
    }

    // Does nothing when the unit is already initialised, so prepare() followed by start()
    // initialises once. Throws when no tap has installed a unit.
    void initializeUnit() {
        AudioUnit current;
        {
            std::lock_guard guard(lock);
            if (!unit)
                throw DictationError::of(DictationError::Kind::noInputDevice);
            if (initialized)
                return;
            current = unit;
        }
        check(units().initialize(current), "initialize");
        std::lock_guard guard(lock);
        // The lock was released during the call, so the flag is set only if the same unit is still
        // installed; otherwise a replacement would wrongly count as initialised.
        if (unit == current)
            initialized = true;
    }

    void addListeners(AudioDeviceID target) {
        // Clears earlier registrations first, so repeated starts do not pile up listeners.
        removeListeners();
        std::vector<Listener> made;
        for (std::uint32_t selector :
             {AudioProperty::deviceIsAlive, AudioProperty::nominalSampleRate, AudioProperty::streams}) {
            Listener listener{global(selector), {}};
            // A property that refuses a listener is skipped without failing the start; only
            // successful registrations are kept for removal.
            if (platform.coreAudio.addPropertyListener(
                    target, listener.address, platform.listenerQueue,
                    [weak = weak_from_this()] {
                        // The weak reference keeps a registered listener from prolonging the
                        // state's life; a notification arriving after the state is gone does
                        // nothing.
                        if (auto self = weak.lock())
                            self->deviceChanged();
                    },
                    listener.token) == AudioStatus::noErr)
                made.push_back(listener);
        }
        std::lock_guard guard(lock);
        listeners = std::move(made);
        listenedDevice = target;
    }

    void removeListeners() {
        std::vector<Listener> taken;
        AudioDeviceID target;
        {
            std::lock_guard guard(lock);
            // Swapping the list out under the lock means each registration is removed once, and a
            // second call finds nothing to do.
            taken.swap(listeners);
            target = listenedDevice;
        }
        for (const auto& listener : taken)
            (void)platform.coreAudio.removePropertyListener(target, listener.address, listener.token);
    }

    // On the listener queue.
    void deviceChanged() {
        AudioUnit halted;
        std::shared_ptr<const std::function<void()>> handler;
        {
            std::lock_guard guard(lock);
            // One device change can trigger several of the listeners. The first clears `running`
            // and the rest return here, so the handler is called once per run.
            if (!running)
                return;
            running = false;
            // Copied while running: teardown waits for this call before it disposes of the unit.
            halted = unit;
            handler = configHandler;
        }
        (void)units().stop(halted);
        SystemLog("com.velnor.app", "DictationHAL").log("input device changed under a running unit — halted");
        // Runs on the listener queue with the lock released, so the handler can query isRunning()
        // and gets false.
        if (handler && *handler)
            (*handler)();
    }

    void teardown() {
        // Listeners go first so that no new device change is announced while the unit is being
        // taken apart.
        removeListeners();
        AudioUnit taken;
        std::shared_ptr<RenderContext> takenContext;
        bool wasInitialized;
        {
            std::lock_guard guard(lock);
            // Emptying the fields under the lock makes a repeated teardown harmless, and clearing
            // `running` makes a device change that has not yet taken the lock return early.
            taken = std::exchange(unit, nullptr);
            takenContext = std::move(context);
            context = nullptr;
            wasInitialized = std::exchange(initialized, false);
            running = false;
        }
        if (takenContext) {
            takenContext->setHandler(nullptr);
            takenContext->endCapture();
        }
        // A device change already running may still stop this unit: it ends before the unit goes.
        drain(platform.listenerQueue);
        // An audio unit is stopped, then uninitialised, then disposed of. The local context
        // reference is still held here, so the callback's raw pointer stays valid throughout.
        if (taken) {
            (void)units().stop(taken);
            if (wasInitialized)
                (void)units().uninitialize(taken);
            (void)units().instanceDispose(taken);
        }
        // Lets a handler call in progress finish; buffers still waiting in the queue find the
        // capture ended and are discarded.
        drain(platform.captureQueue);
    }
};

HALInputDictationEngine::HALInputDictationEngine(const DictationAudioDevices& devices,
                                                 const HALInputPlatform& platform, PolicyReader policy)
    : state_(std::make_shared<State>(devices, platform, std::move(policy))) {}

HALInputDictationEngine::~HALInputDictationEngine() {
    state_->teardown();
    std::lock_guard guard(state_->lock);
    state_->configHandler = nullptr;
}

// Also turns false when a device change halted the unit, without any call to stop().
bool HALInputDictationEngine::isRunning() const {
    std::lock_guard guard(state_->lock);
    return state_->running;
}

// Resolves the microphone and reads its properties without creating or touching a unit. With no
// microphone it returns a default snapshot.
DictationInputSnapshot HALInputDictationEngine::probeInput() {
    const auto choice = state_->resolveChoice();
    if (!choice)
        return {};
    const double rate = SystemDictationEngine::nominalSampleRate(state_->devices, choice->device);
    return {choice->device, rate, rate,
            DictationMicrophoneSelector::inputChannelCount(state_->devices, choice->device), choice->kind};
}

AudioStreamDescription HALInputDictationEngine::installTap(BufferHandler handler) {
    State& s = *state_;
    const auto choice = s.resolveChoice();
    // Checked before the teardown, so a missing microphone leaves an already installed unit
    // untouched.
    if (!choice)
        throw DictationError::of(DictationError::Kind::noInputDevice);
    s.teardown();

    AudioOutputUnits& units = s.units();
    const AudioComponent component = units.findNextComponent(
        nullptr, {kAudioUnitType_Output, kAudioUnitSubType_HALOutput, kAudioUnitManufacturer_Apple});
    if (!component)
        throw error(AudioUnitStatus::invalidProperty, "no HAL output component");
    AudioUnit unit = nullptr;
    State::check(units.instanceNew(component, unit), "create unit");
    if (!unit)
        throw DictationError::of(DictationError::Kind::noInputDevice);

    // Any failure from here on disposes of the new unit.
    struct Disposer {
        AudioOutputUnits& units;
        AudioUnit unit;
        ~Disposer() {
            if (unit)
                (void)units.instanceDispose(unit);
        }
    } disposer{units, unit};

    const std::uint32_t on = 1;
    const std::uint32_t off = 0;
    // A HAL output unit starts with output enabled and input disabled, the opposite of what
    // recording needs. Both are switched before the device is chosen.
    State::check(units.set(unit, AudioUnitProperty::enableIO, AudioScope::input, kInputElement, on),
                 "configure unit");
    State::check(units.set(unit, AudioUnitProperty::enableIO, AudioScope::output, kOutputElement, off),
                 "configure unit");

    const AudioDeviceID target = choice->device;
    if (const OSStatus status =
            units.set(unit, AudioUnitProperty::currentDevice, AudioScope::global, 0, target);
        status != AudioStatus::noErr) {
        VelLog::error(VelLog::Category::system, "dictationBindFailed",
                      {{"status", std::to_string(status)},
                       {"backend", "hal"},
                       {"targetType", std::string(toString(choice->kind))}});
        throw error(status, "bind input device");
    }
    // The device is read back because a successful set is not taken as proof of the binding; a
    // mismatch would mean recording from another microphone.
    AudioDeviceID bound = kAudioObjectUnknown;
    State::check(units.get(unit, AudioUnitProperty::currentDevice, AudioScope::global, 0, bound),
                 "read bound device");
    if (bound != target) {
        VelLog::error(VelLog::Category::system, "dictationBindFailed",
                      {{"backend", "hal"}, {"reason", "notBound"}});
        throw error(AudioUnitStatus::invalidProperty, "device not bound");
    }

    AudioStreamDescription deviceFormat;
    // On the input element, the input scope is the device's side and the output scope is what
    // rendering hands out. The first is read here, the second is set below.
    State::check(
        units.get(unit, AudioUnitProperty::streamFormat, AudioScope::input, kInputElement, deviceFormat),
        "read device format");
    // Written as a negated comparison so that a rate that is not a number is rejected along with
    // zero and negative ones.
    if (!(deviceFormat.sampleRate > 0) || deviceFormat.channelsPerFrame == 0)
        throw DictationError::of(DictationError::Kind::noInputDevice);

    // Keeps the device's own rate, since the unit does not resample input, and caps the channels
    // at two: an 8-channel device at 48000 Hz gives a 2-channel format at 48000 Hz.
    const AudioStreamDescription client = AudioStreamDescription::float32(
        deviceFormat.sampleRate, std::min<std::uint32_t>(deviceFormat.channelsPerFrame, 2));
    if (!client.isSupportedPCM())
        throw error(AudioUnitStatus::formatNotSupported, "client format");
    State::check(units.set(unit, AudioUnitProperty::streamFormat, AudioScope::output, kInputElement, client),
                 "set client format");
    (void)units.set(unit, AudioUnitProperty::maximumFramesPerSlice, AudioScope::global, 0, kMaxFrames);

    // Sized to the same limit requested for a slice, which is the bound render() checks each cycle
    // against.
    auto scratch = PcmBuffer::make(client, kMaxFrames);
    if (!scratch)
        throw error(AudioUnitStatus::failedInitialization, "scratch buffer");
    auto context = std::make_shared<RenderContext>(units, unit, std::move(*scratch), s.platform.captureQueue,
                                                   s.platform.clock, choice->kind);
    context->setHandler(std::move(handler));
    // The unit gets a plain pointer that owns nothing; the reference stored in the state below
    // keeps the context alive.
    const AURenderCallbackStruct callback{&RenderContext::renderCallback, context.get()};
    State::check(units.set(unit, AudioUnitProperty::setInputCallback, AudioScope::global, 0, callback),
                 "set input callback");

    // The last step that can fail is done, so the unit now belongs to the state and teardown
    // disposes of it.
    disposer.unit = nullptr;
    std::lock_guard guard(s.lock);
    s.unit = unit;
    s.context = std::move(context);
    s.device = target;
    s.kind = choice->kind;
    s.initialized = false;
    s.running = false;
    return client;
}

// Detaches the handler but leaves the unit installed, and running if it was. Later buffers are
// still copied and queued, but reach nobody.
void HALInputDictationEngine::removeTap() {
    std::shared_ptr<RenderContext> context;
    {
        std::lock_guard guard(state_->lock);
        context = state_->context;
    }
    if (context)
        context->setHandler(nullptr);
    // Waits for a handler call that had already picked up the old handler.
    drain(state_->platform.captureQueue);
}

void HALInputDictationEngine::prepare() {
    DictationInputKind kind;
    {
        std::lock_guard guard(state_->lock);
        kind = state_->kind;
    }
    // For these kinds initialisation is left to start(), and stop() undoes it again; for the
    // others the unit stays initialised between recordings.
    if (keepsLongWindow(kind))
        return;
    try {
        state_->initializeUnit();
    } catch (const std::exception&) {
        // Start initialises again and reports it.
    }
}

void HALInputDictationEngine::start() {
    State& s = *state_;
    s.initializeUnit();
    AudioUnit unit;
    std::shared_ptr<RenderContext> context;
    AudioDeviceID device;
    {
        std::lock_guard guard(s.lock);
        unit = s.unit;
        context = s.context;
        device = s.device;
    }
    if (!unit || !context)
        throw DictationError::of(DictationError::Kind::noInputDevice);
    // The capture opens before the unit starts, because the first cycle can arrive before the
    // start call returns and would be dropped while the number is even.
    context->beginCapture();
    if (const OSStatus status = s.units().start(unit); status != AudioStatus::noErr)
        throw error(status, "start");
    {
        std::lock_guard guard(s.lock);
        s.running = true;
    }
    // Added after `running` is set, since deviceChanged() ignores notifications while it is false.
    s.addListeners(device);
}

void HALInputDictationEngine::stop() {
    State& s = *state_;
    AudioUnit unit;
    std::shared_ptr<RenderContext> context;
    bool wasRunning;
    bool longWindow;
    {
        std::lock_guard guard(s.lock);
        unit = s.unit;
        context = s.context;
        // False after a device change has already halted the unit; the unit is then not stopped
        // again, but the capture is still ended below.
        wasRunning = std::exchange(s.running, false);
        longWindow = keepsLongWindow(s.kind);
    }
    s.removeListeners();
    if (!unit)
        return;
    if (wasRunning)
        (void)s.units().stop(unit);
    if (context)
        context->endCapture();
    if (longWindow) {
        bool wasInitialized;
        {
            std::lock_guard guard(s.lock);
            wasInitialized = std::exchange(s.initialized, false);
        }
        if (wasInitialized)
            (void)s.units().uninitialize(unit);
    }
    // Buffers not yet delivered are dropped here because the capture has ended; the wait is for a
    // handler call already under way.
    drain(s.platform.captureQueue);
}

std::unique_ptr<DictationObservation>
HALInputDictationEngine::observeConfigurationChange(std::function<void()> handler) {
    {
        std::lock_guard guard(state_->lock);
        // There is one handler slot, so a new handler replaces the previous one.
        state_->configHandler = std::make_shared<const std::function<void()>>(std::move(handler));
    }
    // Holds the state weakly, so the observation may outlive the engine and then has nothing to
    // clear.
    return std::make_unique<DictationObservation>([weak = std::weak_ptr<State>(state_)] {
        if (auto state = weak.lock()) {
            std::lock_guard guard(state->lock);
            state->configHandler = nullptr;
        }
    });
}

std::map<std::string, std::string> HALInputDictationEngine::selectionNote() const {
    std::lock_guard guard(state_->lock);
    // Empty before the first resolution and after one that found no microphone.
    return state_->lastChoice ? state_->lastChoice->logFields() : std::map<std::string, std::string>{};
}

} // namespace velnor

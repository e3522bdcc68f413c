/*
 * Records a PulseAudio source and cuts its interleaved pieces into planar buffers of the tap's
 * size. start() opens a record stream whose data callback runs deliver() and whose end callback
 * halts the engine; the connection's notices reach onChange, which stops a running engine when its
 * device is affected. These paths share State under two locks: `mutex` guards the running state
 * and the stream, `tapMutex` the buffer being filled. A stream is moved out under `mutex` and
 * closed after its release. The generation number tells a start or an end callback that a later
 * run has overtaken it.
 */
#include "Platform/Host/PulseAudioEngine.hpp"

#include "Platform/Audio/AudioEngineError.hpp"
#include "Platform/Audio/PcmBuffer.hpp"
#include "Platform/Host/PulseConnection.hpp"
#include "Platform/Host/PulseRecordStream.hpp"
#include "Support/SerialQueue.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace velnor {

struct PulseAudioEngine::State : Core {
    State(PulseConnection& c, Executor& notices)
        : Core(notices)
        , connection(c) {}

    PulseConnection& connection;

    // Under `mutex`, which is never held while taking the loop's lock.
    // Stopped by a lost server: the notice goes out when it is back.
    bool noticeAfterRestart = false;
    std::unique_ptr<PulseRecordStream> stream;

    // The tap's side, under `tapMutex`.
    std::uint32_t streamChannels = 0;
    double streamRate = 0;
    std::uint64_t bufferHostTime = 0;
    double sampleTime = 0;
    std::atomic<std::uint64_t> delivered{0};

    // Resolved anew at each call, so while following the default the answer moves with the server.
    AudioDeviceID device() const override { return followsDefault ? connection.defaultSource() : bound; }
    // Empty unless the device is a source with at least one channel and a positive rate. deliver()
    // relies on this: it divides by the rate and subtracts one from the channel count.
    std::optional<PulseDevice> source() const {
        auto found = connection.device(device());
        if (!found || !found->isSource || found->channels == 0 || found->rate <= 0)
            return std::nullopt;
        return found;
    }
    // Caps the channels at kMaxAudioChannels, while start() opens the stream with the source's
    // full count. An empty description stands for no usable source.
    AudioStreamDescription hardwareFormat() const override {
        auto found = source();
        if (!found)
            return AudioStreamDescription{};
        return AudioStreamDescription::float32(found->rate, std::min(found->channels, kMaxAudioChannels),
                                               false);
    }
    bool isInputDevice(AudioDeviceID id) const override {
        auto found = connection.device(id);
        return found && found->isSource;
    }

    // On the stream's thread: copies one piece into the tap's buffer, handing on every full one.
    // Allocates nothing; takes only the tap's lock.
    void deliver(const float* samples, std::uint32_t frames, std::uint64_t hostTime) {
        // Held across the tap call below too, so the block and its buffer cannot be replaced in
        // the middle of a piece.
        std::lock_guard lock(tapMutex);
        if (!block || !buffer || streamChannels == 0)
            return;
        PcmBuffer& out = *buffer;
        const std::uint32_t capacity = out.frameCapacity();
        const std::uint32_t stride = out.stride();
        for (std::uint32_t done = 0; done < frames;) {
            // A buffer that begins inside a piece is stamped later than the piece itself: at 48000
            // Hz, with 480 frames already used, 480 * 1e9 / 48000 adds 10,000,000 ns.
            if (fill == 0)
                bufferHostTime = hostTime + std::uint64_t(double(done) * 1e9 / streamRate);
            // Takes what the piece still has or what the buffer still holds, whichever is less.
            // With a capacity of 1024, 1000 frames filled and a piece of 100, 24 frames complete
            // this buffer and 76 begin the next.
            const std::uint32_t n = std::min(frames - done, capacity - fill);
            for (std::uint32_t c = 0; c < out.channelCount(); ++c) {
                float* channel = out.floatChannel(c);
                // A tap wider than the stream repeats the stream's last channel: for a mono
                // stream, channel 1 reads from min(1, 0) = 0.
                const std::uint32_t from = std::min(c, streamChannels - 1);
                for (std::uint32_t k = 0; k < n; ++k)
                    channel[std::size_t(fill + k) * stride] =
                        samples[std::size_t(done + k) * streamChannels + from];
            }
            fill += n;
            done += n;
            if (fill == capacity) {
                out.setFrameLength(capacity);
                const AudioTimeStamp stamp{sampleTime, bufferHostTime,
                                           AudioTimeStamp::kSampleTimeValid | AudioTimeStamp::kHostTimeValid};
                // Advanced after the stamp is made, so the stamp names the buffer's first frame:
                // 0, 1024, 2048 for a capacity of 1024.
                sampleTime += capacity;
                fill = 0;
                delivered.fetch_add(1, std::memory_order_relaxed);
                block(out, stamp);
            }
        }
    }
};

PulseAudioEngine::PulseAudioEngine(PulseConnection& connection)
    : PulseAudioEngine(connection, std::make_unique<SerialQueue>("com.velnor.app.pulse.engine",
                                                                 Priority::userInitiated)) {}

// The base takes a reference to the queue before the pointer moves into notices_. Moving the
// pointer leaves the queue where it is, so the reference stays good.
PulseAudioEngine::PulseAudioEngine(PulseConnection& connection, std::unique_ptr<SerialQueue>&& notices)
    : AudioEngineModel(std::make_shared<State>(connection, *notices))
    , notices_(std::move(notices))
    , state_(core<State>()) {
    // Holds State weakly, so a notice that comes after the engine has gone does nothing.
    subscription_ = connection.observe(
        [weak = std::weak_ptr<State>(state_)](AudioDeviceChange change, AudioDeviceID device) {
            if (auto state = weak.lock())
                onChange(state, change, device);
        });
}

PulseAudioEngine::~PulseAudioEngine() {
    // Ended first, which waits for a notice in flight; after that onChange cannot run during the
    // rest of the teardown.
    subscription_ = {};
    stop();
    inputNode().removeTap();
}

void PulseAudioEngine::start() {
    std::uint64_t generation;
    PulseDevice source;
    std::unique_ptr<PulseRecordStream> previous;
    {
        // Covers the checks but not the opening of the stream, which would need the loop's lock.
        std::lock_guard lock(state_->mutex);
        if (state_->running)
            return;
        auto found = state_->source();
        if (!found)
            throw audioEngineError(AudioEngineStatus::failedInitialization, "Нет входного устройства");
        source = *found;
        // Makes the end callback of an earlier stream stale before the new one exists.
        generation = ++state_->generation;
        state_->noticeAfterRestart = false;
        previous = std::move(state_->stream); // one that ended by itself
    }
    // Closed before the tap's counters are reset, so it cannot add old frames to the new run.
    previous.reset();
    {
        std::lock_guard tap(state_->tapMutex);
        // Drops a partly filled buffer left by the run before.
        state_->fill = 0;
        state_->sampleTime = 0;
        state_->streamChannels = source.channels;
        state_->streamRate = source.rate;
    }
    State* raw = state_.get(); // the stream is stopped before the state goes
    OSStatus status = AudioStatus::noErr;
    // State owns the stream, so a shared pointer in either callback would keep both alive for
    // good.
    auto stream = PulseRecordStream::open(
        state_->connection, {source.name, source.rate, source.channels, 1024},
        [raw](const float* samples, std::uint32_t frames, std::uint64_t hostTime) {
            raw->deliver(samples, frames, hostTime);
        },
        [weak = std::weak_ptr<State>(state_), generation] {
            auto state = weak.lock();
            if (!state)
                return;
            {
                std::lock_guard lock(state->mutex);
                // Leaves alone an engine that has stopped or has been started again since this
                // stream was opened.
                if (!state->running || state->generation != generation)
                    return;
                state->halt();
                // With the server gone a restart would find no device, so a flag is left for
                // onChange to act on at serviceRestarted.
                if (!state->connection.isConnected()) {
                    state->noticeAfterRestart = true;
                    return;
                }
            }
            // The stream ends before the server's own notice of what ended it: a restart must find the
            // devices as they are now.
            state->connection.whenCurrent([weak = std::weak_ptr<State>(state)] {
                if (auto s = weak.lock())
                    Core::postChange(s);
            });
        },
        status);
    if (!stream)
        throw audioEngineError(status, "Не удалось открыть запись с «" + source.description + "»");
    // Declared after `stream`, so on the early return the lock is released before the stream
    // closes.
    std::lock_guard lock(state_->mutex);
    if (state_->generation != generation)
        return; // stopped meanwhile: the stream goes with this scope
    state_->running = true;
    state_->stream = std::move(stream);
}

void PulseAudioEngine::stop() {
    std::unique_ptr<PulseRecordStream> stream;
    {
        std::lock_guard lock(state_->mutex);
        state_->halt();
        stream = std::move(state_->stream);
    }
    // Closed without `mutex`, because the stream's end callback takes that lock.
    stream.reset();
}

std::uint64_t PulseAudioEngine::buffersDelivered() const {
    return state_->delivered.load();
}

// Decides under `mutex` whether the change concerns the engine's device, then closes the stream
// and posts once the lock is released. A selected device that is unplugged is given up even when
// the engine is stopped, so the next start takes the default.
void PulseAudioEngine::onChange(const std::shared_ptr<State>& state, AudioDeviceChange change,
                                AudioDeviceID device) {
    using Change = AudioDeviceChange;
    std::unique_ptr<PulseRecordStream> stream;
    bool post = false;
    {
        std::lock_guard lock(state->mutex);
        bool affected = false;
        switch (change) {
        case Change::deviceUnplugged:
            if (!state->followsDefault && device == state->bound) {
                // The input unit falls back to the default source, whatever it is now.
                state->bound = kAudioObjectUnknown;
                state->followsDefault = true;
                affected = true;
            }
            break;
        // An engine following the default reacts here when its device vanishes; the unplug case
        // above concerns a selected device.
        case Change::defaultInput:
            affected = state->followsDefault;
            break;
        case Change::nominalRate:
        case Change::streams:
            affected = device == state->device();
            break;
        case Change::serviceRestarted:
            // Reading the flag also clears it, so one loss gives one notice; a start in between
            // has cleared it already.
            post = std::exchange(state->noticeAfterRestart, false);
            break;
        case Change::devicePlugged:
        case Change::defaultOutput:
        case Change::alive:
        case Change::serviceLost:
            break;
        }
        // Only a running engine stops and tells; a start under way goes on.
        if (affected && state->running) {
            state->halt();
            stream = std::move(state->stream);
            post = true;
        }
    }
    stream.reset();
    if (post)
        Core::postChange(state);
}

} // namespace velnor

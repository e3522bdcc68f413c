#include "Platform/Host/PulseAudioEngine.hpp"

#include "Platform/Audio/AudioEngineError.hpp"
#include "Platform/Audio/PcmBuffer.hpp"
#include "Platform/Host/PulseConnection.hpp"
#include "Platform/Host/PulseRecordStream.hpp"
#include "Support/NotificationCenter.hpp"
#include "Support/SerialQueue.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

namespace velnor {

namespace {
using Change = PulseConnection::Change;
} // namespace

struct PulseAudioEngine::State {
    State(PulseConnection& c, Executor& n)
        : connection(c)
        , notices(n) {}

    PulseConnection& connection;
    Executor& notices;
    NotificationCenter center;

    // Never held while taking the loop's lock.
    mutable std::mutex mutex;
    bool running = false;
    std::uint64_t generation = 0;
    AudioDeviceID bound = kAudioObjectUnknown;
    bool followsDefault = true;
    // Stopped by a lost server: the notice goes out when it is back.
    bool noticeAfterRestart = false;
    std::unique_ptr<PulseRecordStream> stream;

    // The tap: under `tapMutex`, which the stream's thread holds while it delivers. Never held while
    // taking `mutex` or the loop's lock, except by the tap's own block.
    std::mutex tapMutex;
    AudioTapBlock block;
    std::optional<PcmBuffer> buffer;
    std::uint32_t fill = 0;
    std::uint32_t streamChannels = 0;
    double streamRate = 0;
    std::uint64_t bufferHostTime = 0;
    double sampleTime = 0;
    std::atomic<std::uint64_t> delivered{0};

    // Under `mutex`.
    AudioDeviceID device() const { return followsDefault ? connection.defaultSource() : bound; }
    std::optional<PulseDevice> source() const {
        auto found = connection.device(device());
        if (!found || !found->isSource || found->channels == 0 || found->rate <= 0)
            return std::nullopt;
        return found;
    }
    AudioStreamDescription hardwareFormat() const {
        auto found = source();
        if (!found)
            return AudioStreamDescription{};
        return AudioStreamDescription::float32(found->rate, std::min(found->channels, kMaxAudioChannels),
                                               false);
    }

    // On the stream's thread: copies one piece into the tap's buffer, handing on every full one.
    // Allocates nothing; takes only the tap's lock.
    void deliver(const float* samples, std::uint32_t frames, std::uint64_t hostTime) {
        std::lock_guard lock(tapMutex);
        if (!block || !buffer || streamChannels == 0)
            return;
        PcmBuffer& out = *buffer;
        const std::uint32_t capacity = out.frameCapacity();
        const std::uint32_t stride = out.stride();
        for (std::uint32_t done = 0; done < frames;) {
            if (fill == 0)
                bufferHostTime = hostTime + std::uint64_t(double(done) * 1e9 / streamRate);
            const std::uint32_t n = std::min(frames - done, capacity - fill);
            for (std::uint32_t c = 0; c < out.channelCount(); ++c) {
                float* channel = out.floatChannel(c);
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
                sampleTime += capacity;
                fill = 0;
                delivered.fetch_add(1, std::memory_order_relaxed);
                block(out, stamp);
            }
        }
    }
};

class PulseAudioEngine::Node final : public AudioInputNode {
public:
    explicit Node(State& state)
        : s_(state) {}

    AudioStreamDescription outputFormat() const override { return inputFormat(); }
    AudioStreamDescription inputFormat() const override {
        std::lock_guard lock(s_.mutex);
        return s_.hardwareFormat();
    }

    void installTap(std::uint32_t bufferSize, const AudioStreamDescription& format,
                    AudioTapBlock block) override {
        // The platform's plain installation cannot report; a format it would refuse installs nothing.
        try {
            installTapReportingError(bufferSize, format, std::move(block));
        } catch (const Error&) {
        }
    }

    void installTapReportingError(std::uint32_t bufferSize, const AudioStreamDescription& format,
                                  AudioTapBlock block) override {
        double rate;
        {
            std::lock_guard lock(s_.mutex);
            rate = s_.hardwareFormat().sampleRate;
        }
        if ((rate > 0 && rate != format.sampleRate) || format.sampleFormat() != SampleFormat::float32 ||
            !format.isSupportedPCM())
            throw audioEngineError(AudioEngineStatus::formatNotSupported,
                                   "Формат отвода не поддерживается устройством");
        // The buffer is made here, so delivering never allocates.
        auto buffer = PcmBuffer::make(format, bufferSize);
        std::lock_guard tap(s_.tapMutex);
        s_.buffer = std::move(buffer);
        s_.block = s_.buffer ? std::move(block) : nullptr;
        s_.fill = 0;
    }

    void removeTap() override {
        std::lock_guard tap(s_.tapMutex);
        s_.block = nullptr;
        s_.buffer.reset();
        s_.fill = 0;
    }

    bool hasAudioUnit() const override { return true; }

    OSStatus setCurrentDevice(AudioDeviceID device) override {
        auto found = s_.connection.device(device);
        if (!found || !found->isSource)
            return AudioHardwareStatus::badObject;
        std::lock_guard lock(s_.mutex);
        s_.bound = device;
        s_.followsDefault = false;
        return AudioStatus::noErr;
    }

    AudioPropertyResult<AudioDeviceID> currentDevice() const override {
        std::lock_guard lock(s_.mutex);
        return s_.device();
    }

private:
    State& s_;
};

PulseAudioEngine::PulseAudioEngine(PulseConnection& connection)
    : notices_(std::make_unique<SerialQueue>("com.velnor.app.pulse.engine", Priority::userInitiated))
    , state_(std::make_shared<State>(connection, *notices_))
    , node_(std::make_unique<Node>(*state_)) {
    subscription_ =
        connection.observe([weak = std::weak_ptr<State>(state_)](Change change, AudioDeviceID device) {
            if (auto state = weak.lock())
                onChange(state, static_cast<int>(change), device);
        });
}

PulseAudioEngine::~PulseAudioEngine() {
    subscription_ = {};
    stop();
    node_->removeTap();
}

bool PulseAudioEngine::isRunning() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

AudioInputNode& PulseAudioEngine::inputNode() {
    return *node_;
}

const AudioInputNode& PulseAudioEngine::inputNode() const {
    return *node_;
}

void PulseAudioEngine::start() {
    std::uint64_t generation;
    PulseDevice source;
    std::unique_ptr<PulseRecordStream> previous;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->running)
            return;
        auto found = state_->source();
        if (!found)
            throw audioEngineError(AudioEngineStatus::failedInitialization, "Нет входного устройства");
        source = *found;
        generation = ++state_->generation;
        state_->noticeAfterRestart = false;
        previous = std::move(state_->stream); // one that ended by itself
    }
    previous.reset();
    {
        std::lock_guard tap(state_->tapMutex);
        state_->fill = 0;
        state_->sampleTime = 0;
        state_->streamChannels = source.channels;
        state_->streamRate = source.rate;
    }
    State* raw = state_.get(); // the stream is stopped before the state goes
    OSStatus status = AudioStatus::noErr;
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
                if (!state->running || state->generation != generation)
                    return;
                state->running = false;
                ++state->generation;
                if (!state->connection.isConnected()) {
                    state->noticeAfterRestart = true;
                    return;
                }
            }
            // The stream ends before the server's own notice of what ended it: a restart must find the
            // devices as they are now.
            state->connection.whenCurrent([weak = std::weak_ptr<State>(state)] {
                if (auto s = weak.lock())
                    postChange(s);
            });
        },
        status);
    if (!stream)
        throw audioEngineError(status, "Не удалось открыть запись с «" + source.description + "»");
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
        state_->running = false;
        ++state_->generation;
        stream = std::move(state_->stream);
    }
    stream.reset();
}

NotificationCenter& PulseAudioEngine::notifications() {
    return state_->center;
}

std::uint64_t PulseAudioEngine::buffersDelivered() const {
    return state_->delivered.load();
}

void PulseAudioEngine::onChange(const std::shared_ptr<State>& state, int changeValue, AudioDeviceID device) {
    const auto change = static_cast<Change>(changeValue);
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
        case Change::defaultInput:
            affected = state->followsDefault;
            break;
        case Change::nominalRate:
            affected = device == state->device();
            break;
        case Change::serviceRestarted:
            post = std::exchange(state->noticeAfterRestart, false);
            break;
        case Change::devicePlugged:
        case Change::defaultOutput:
        case Change::serviceLost:
            break;
        }
        if (affected && state->running) {
            state->running = false;
            ++state->generation;
            stream = std::move(state->stream);
            post = true;
        }
    }
    stream.reset();
    if (post)
        postChange(state);
}

void PulseAudioEngine::postChange(const std::shared_ptr<State>& state) {
    state->notices.post([weak = std::weak_ptr<State>(state)] {
        if (auto s = weak.lock())
            s->center.post(std::string(kAudioEngineConfigurationChange));
    });
}

} // namespace velnor

/*
 * Models an audio engine whose input node and engine object work on one shared Core. Device,
 * format and running state are accessed under Core's mutex, the tap's block, buffer and fill under
 * tapMutex, and no method here holds both. A tap installation first checks the format against the
 * hardware, then swaps the tap in. Configuration changes reach observers through the notices
 * executor, not on the caller's stack.
 */
#include "Platform/Audio/AudioEngineModel.hpp"

#include "Platform/Audio/AudioEngineError.hpp"
#include "Support/Executor.hpp"

#include <string>
#include <utility>

namespace velnor {

// Borrows the Core by reference, so it must not outlive the engine that shares ownership of it.
class AudioEngineModel::Node final : public AudioInputNode {
public:
    explicit Node(Core& core)
        : c_(core) {}

    AudioStreamDescription outputFormat() const override { return inputFormat(); }
    AudioStreamDescription inputFormat() const override {
        std::lock_guard lock(c_.mutex);
        return c_.hardwareFormat();
    }

    void installTap(std::uint32_t bufferSize, const AudioStreamDescription& format,
                    AudioTapBlock block) override {
        // A refused format only raises tapFaults; a tap installed earlier stays in place.
        if (!runsAt(format)) {
            std::lock_guard lock(c_.mutex);
            ++c_.tapFaults;
            return;
        }
        setTap(bufferSize, format, std::move(block));
    }

    void installTapReportingError(std::uint32_t bufferSize, const AudioStreamDescription& format,
                                  AudioTapBlock block) override {
        {
            std::lock_guard lock(c_.mutex);
            // Each count fails one installation before its format is looked at: with failTaps at
            // 2, two calls throw tapStatus and the third goes on to the format check.
            if (c_.failTaps > 0) {
                --c_.failTaps;
                throw audioEngineError(c_.tapStatus, "Не удалось установить отвод входа");
            }
        }
        // The lock above has ended by now because runsAt takes the same mutex itself.
        if (!runsAt(format))
            throw audioEngineError(AudioEngineStatus::formatNotSupported,
                                   "Формат отвода не поддерживается устройством");
        setTap(bufferSize, format, std::move(block));
    }

    void removeTap() override {
        std::lock_guard tap(c_.tapMutex);
        c_.block = nullptr;
        c_.buffer.reset();
        c_.fill = 0;
    }

    bool hasAudioUnit() const override {
        std::lock_guard lock(c_.mutex);
        return c_.hasAudioUnit;
    }

    OSStatus setCurrentDevice(AudioDeviceID device) override {
        if (!c_.isInputDevice(device))
            return AudioHardwareStatus::badObject;
        std::lock_guard lock(c_.mutex);
        c_.bound = device;
        // An explicit binding ends following the default device; a refused device returns earlier
        // and changes neither field.
        c_.followsDefault = false;
        return AudioStatus::noErr;
    }

    AudioPropertyResult<AudioDeviceID> currentDevice() const override {
        std::lock_guard lock(c_.mutex);
        return c_.device();
    }

private:
    // The tap runs at the hardware's rate (any rate without a device), in float32.
    bool runsAt(const AudioStreamDescription& format) const {
        double rate;
        {
            std::lock_guard lock(c_.mutex);
            rate = c_.hardwareFormat().sampleRate;
        }
        // Rates must match exactly: a device at 48000 refuses 44100, while a rate of 0 accepts
        // either.
        return (rate <= 0 || rate == format.sampleRate) && format.sampleFormat() == SampleFormat::float32 &&
               format.isSupportedPCM();
    }

    // The buffer is made here, so delivering never allocates.
    void setTap(std::uint32_t bufferSize, const AudioStreamDescription& format, AudioTapBlock block) {
        auto buffer = PcmBuffer::make(format, bufferSize);
        std::lock_guard tap(c_.tapMutex);
        c_.buffer = std::move(buffer);
        // Without a buffer the block is dropped too, so the previous tap is gone and none replaces
        // it.
        c_.block = c_.buffer ? std::move(block) : nullptr;
        c_.fill = 0;
    }

    Core& c_;
};

// Takes no lock, though isRunning reads the flag under mutex, so the caller must hold it. The
// generation advances even if the engine was already stopped.
bool AudioEngineModel::Core::halt() {
    const bool was = running;
    running = false;
    ++generation;
    return was;
}

void AudioEngineModel::Core::postChange(const std::shared_ptr<Core>& core) {
    // The weak pointer keeps a queued notice from prolonging the Core's life; if the Core is gone
    // when it runs, nothing is posted.
    core->notices.post([weak = std::weak_ptr<Core>(core)] {
        if (auto c = weak.lock())
            c->center.post(std::string(kAudioEngineConfigurationChange));
    });
}

AudioEngineModel::AudioEngineModel(std::shared_ptr<Core> core)
    : core_(std::move(core))
    , node_(std::make_unique<Node>(*core_)) {}

AudioEngineModel::~AudioEngineModel() = default;

bool AudioEngineModel::isRunning() const {
    std::lock_guard lock(core_->mutex);
    return core_->running;
}

AudioInputNode& AudioEngineModel::inputNode() {
    return *node_;
}

const AudioInputNode& AudioEngineModel::inputNode() const {
    return *node_;
}

NotificationCenter& AudioEngineModel::notifications() {
    return core_->center;
}

} // namespace velnor

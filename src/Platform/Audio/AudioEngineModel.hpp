#pragma once

#include "Platform/Audio/AudioEngine.hpp"
#include "Platform/Audio/PcmBuffer.hpp"
#include "Support/NotificationCenter.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace velnor {

class Executor;

// What every model of an audio engine keeps alike: the running flag and its generation, the input
// unit's device binding (following the default input until a device is selected), the one tap with
// its buffer made at installation, and the configuration-change notice. A model says which devices
// there are and how a running engine fills the tap's buffer.
class AudioEngineModel : public AudioEngine {
public:
    ~AudioEngineModel() override;
    AudioEngineModel(const AudioEngineModel&) = delete;
    AudioEngineModel& operator=(const AudioEngineModel&) = delete;

    bool isRunning() const override;
    AudioInputNode& inputNode() override;
    const AudioInputNode& inputNode() const override;
    NotificationCenter& notifications() override;

protected:
    // A model's own state derives from this, so work it posts can keep it alive past the engine.
    struct Core {
        explicit Core(Executor& notices)
            : notices(notices) {}
        virtual ~Core() = default;

        // Under `mutex`: the device the input unit records, and its format (rate 0 when it is unusable).
        virtual AudioDeviceID device() const { return bound; }
        virtual AudioStreamDescription hardwareFormat() const = 0;
        // Whether the input unit can be bound to `device`; called without a lock.
        virtual bool isInputDevice(AudioDeviceID device) const = 0;

        // Under `mutex`: stops delivering; false when it was not running.
        bool halt();
        // Posts kAudioEngineConfigurationChange on `notices`.
        static void postChange(const std::shared_ptr<Core>& core);

        Executor& notices;
        NotificationCenter center;

        mutable std::mutex mutex;
        bool running = false;
        std::uint64_t generation = 0;
        AudioDeviceID bound = kAudioObjectUnknown;
        bool followsDefault = true;
        bool hasAudioUnit = true;
        // Faults: the next `failTaps` reporting installations throw `tapStatus`.
        int failTaps = 0;
        OSStatus tapStatus = 0;
        // Plain installations the hardware did not run at: on the platform the process would have ended.
        int tapFaults = 0;

        // The tap: under `tapMutex`, which delivery holds while it runs, so removing the tap waits for it.
        // Never taken while holding `mutex`.
        std::mutex tapMutex;
        AudioTapBlock block;
        std::optional<PcmBuffer> buffer;
        // Frames of `buffer` filled so far, for models that fill it in pieces.
        std::uint32_t fill = 0;
    };

    explicit AudioEngineModel(std::shared_ptr<Core> core);
    template <class State> std::shared_ptr<State> core() const {
        return std::static_pointer_cast<State>(core_);
    }

private:
    class Node;

    std::shared_ptr<Core> core_;
    std::unique_ptr<Node> node_;
};

} // namespace velnor

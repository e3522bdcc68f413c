#pragma once

#include "Platform/Audio/AudioEngine.hpp"
#include "Platform/Audio/AudioHardware.hpp"
#include "Platform/Audio/AudioStreamDescription.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace velnor {

class NotificationCenter;

// What the microphone recorder needs of an audio engine: its input tap, its input device binding and
// its run state. The recorder serialises its calls; the tap block runs on the engine's tap thread.
class MicrophoneEngine {
public:
    virtual ~MicrophoneEngine() = default;

    virtual bool isRunning() const = 0;
    // The format the input tap is installed with.
    virtual AudioStreamDescription inputFormat() const = 0;
    virtual std::optional<AudioDeviceID> activeInputDevice() const = 0;
    // Where the engine's configuration-change notifications are posted.
    virtual NotificationCenter& notificationObject() = 0;
    virtual std::optional<std::string> activeInputDeviceName() const = 0;
    // Binds the input unit to `device`; the platform's status.
    virtual OSStatus selectInputDevice(AudioDeviceID device) = 0;
    // Throws CaptureEngineError or the platform's error when the tap cannot be installed.
    virtual void installTap(std::uint32_t bufferSize, const AudioStreamDescription& format,
                            AudioTapBlock block) = 0;
    virtual void removeTap() = 0;
    virtual void prepare() = 0;
    // Throws the platform's error.
    virtual void start() = 0;
    virtual void stop() = 0;
};

} // namespace velnor

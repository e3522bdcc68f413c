#pragma once

#include "Platform/Audio/AudioHardware.hpp"
#include "Platform/Audio/AudioStreamDescription.hpp"
#include "Platform/Audio/AudioTimeStamp.hpp"

#include <cstdint>
#include <functional>
#include <string_view>

namespace velnor {

class NotificationCenter;
class PcmBuffer;

// Receives each tapped buffer and the time stamp of its first frame, on the engine's tap thread. The
// buffer is valid only during the call.
using AudioTapBlock = std::function<void(const PcmBuffer& buffer, const AudioTimeStamp& time)>;

// The input node of an audio engine (bus 0 only): the hardware side, the side the engine hands on,
// the input unit's device binding and one tap.
class AudioInputNode {
public:
    virtual ~AudioInputNode() = default;

    // The format the node hands on (its output side).
    virtual AudioStreamDescription outputFormat() const = 0;
    // The hardware side: the bound device's format; rate 0 without a usable device.
    virtual AudioStreamDescription inputFormat() const = 0;

    // Installs the tap without a way to report a problem (a format the hardware does not run at is a
    // fault the caller must rule out first).
    virtual void installTap(std::uint32_t bufferSize, const AudioStreamDescription& format,
                            AudioTapBlock block) = 0;
    // Installs the tap or throws the platform's error.
    virtual void installTapReportingError(std::uint32_t bufferSize, const AudioStreamDescription& format,
                                          AudioTapBlock block) = 0;
    // Removes the tap; returns after a tap call in flight has finished, and no call follows.
    virtual void removeTap() = 0;

    // The input unit's device binding; false when the node has no audio unit.
    virtual bool hasAudioUnit() const = 0;
    virtual OSStatus setCurrentDevice(AudioDeviceID device) = 0;
    virtual AudioPropertyResult<AudioDeviceID> currentDevice() const = 0;
};

// An audio engine with one input node. A change of the audio configuration under it (device gone,
// rate changed, default changed) stops it and posts kAudioEngineConfigurationChange on its
// notification centre, from a thread of its own.
class AudioEngine {
public:
    virtual ~AudioEngine() = default;

    virtual bool isRunning() const = 0;
    virtual AudioInputNode& inputNode() = 0;
    virtual const AudioInputNode& inputNode() const = 0;
    virtual void prepare() = 0;
    // Throws the platform's error when the engine cannot start.
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual NotificationCenter& notifications() = 0;
};

inline constexpr std::string_view kAudioEngineConfigurationChange = "AVAudioEngineConfigurationChange";

} // namespace velnor

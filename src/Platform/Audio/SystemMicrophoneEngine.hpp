#pragma once

#include "Platform/Audio/MicrophoneEngine.hpp"

namespace velnor {

class AudioHardware;

// MicrophoneEngine over one audio engine and its input node, kept for the object's whole life.
class SystemMicrophoneEngine final : public MicrophoneEngine {
public:
    // The first system version whose tap installation reports errors.
    static constexpr int kReportingTapSinceMajorVersion = 27;

    // `systemMajorVersion` decides how taps are installed (see installTap).
    SystemMicrophoneEngine(AudioEngine& engine, const AudioHardware& hardware, int systemMajorVersion);

    bool isRunning() const override;
    AudioStreamDescription inputFormat() const override;
    std::optional<AudioDeviceID> activeInputDevice() const override;
    NotificationCenter& notificationObject() override;
    std::optional<std::string> activeInputDeviceName() const override;
    OSStatus selectInputDevice(AudioDeviceID device) override;
    void installTap(std::uint32_t bufferSize, const AudioStreamDescription& format,
                    AudioTapBlock block) override;
    void removeTap() override;
    void prepare() override;
    void start() override;
    void stop() override;

    // Installs a tap on bus 0 of `node`. From kReportingTapSinceMajorVersion on, the reporting
    // installation's error is raised unchanged. Before, a hardware rate that is positive and differs
    // from the format's fails with CaptureEngineError::microphoneUnavailable before the node is
    // touched, since the plain installation cannot report it.
    static void installTap(AudioInputNode& node, std::uint32_t bufferSize,
                           const AudioStreamDescription& format, AudioTapBlock block, int systemMajorVersion);

    // The node's output format, unless its hardware side runs at another rate or channel count: then
    // the output side's sample type and interleaving at the hardware's rate and channels.
    static AudioStreamDescription inputFormat(const AudioInputNode& node);

private:
    AudioEngine& engine_;
    const AudioHardware& hardware_;
    int systemMajorVersion_;
};

} // namespace velnor

/*
 * Adapts an audio engine and its input node to the MicrophoneEngine interface. Most calls are
 * forwarded, with the input node fetched from the engine each time. The real decisions lie in two
 * static functions that work on a node alone: one chooses the format to record in, the other how
 * to install the tap. A format from inputFormat carries the hardware's rate when that is known,
 * which is what the check in installTap compares. The order of tap, prepare and start is left to
 * the caller.
 */
#include "Platform/Audio/SystemMicrophoneEngine.hpp"

#include "Platform/Audio/CaptureEngineError.hpp"
#include "Platform/Audio/InputDevices.hpp"

#include <cstdint>
#include <fmt/format.h>

namespace velnor {

SystemMicrophoneEngine::SystemMicrophoneEngine(AudioEngine& engine, const AudioHardware& hardware,
                                               int systemMajorVersion)
    : engine_(engine)
    , hardware_(hardware)
    , systemMajorVersion_(systemMajorVersion) {}

bool SystemMicrophoneEngine::isRunning() const {
    return engine_.isRunning();
}

AudioStreamDescription SystemMicrophoneEngine::inputFormat() const {
    return inputFormat(engine_.inputNode());
}

AudioStreamDescription SystemMicrophoneEngine::inputFormat(const AudioInputNode& node) {
    const AudioStreamDescription output = node.outputFormat();
    const AudioStreamDescription hardware = node.inputFormat();
    // A rate or channel count of 0 means the hardware side has nothing usable to say, so the
    // output format stands. With float output at 48000 Hz stereo and hardware at 16000 Hz mono,
    // the result is float at 16000 Hz mono.
    if (hardware.sampleRate > 0 && hardware.channelsPerFrame >= 1 &&
        (hardware.sampleRate != output.sampleRate || hardware.channelsPerFrame != output.channelsPerFrame)) {
        if (auto sample = output.sampleFormat())
            return AudioStreamDescription::pcm(*sample, hardware.sampleRate, hardware.channelsPerFrame,
                                               output.isInterleaved());
        // Without a supported sample type on the output side there is nothing to combine, so the
        // hardware format is returned whole.
        return hardware;
    }
    return output;
}

std::optional<AudioDeviceID> SystemMicrophoneEngine::activeInputDevice() const {
    return InputDevices::activeInputDevice(engine_);
}

NotificationCenter& SystemMicrophoneEngine::notificationObject() {
    return engine_.notifications();
}

std::optional<std::string> SystemMicrophoneEngine::activeInputDeviceName() const {
    auto device = activeInputDevice();
    if (!device)
        return std::nullopt;
    auto name = hardware_.deviceName(*device);
    if (!name)
        return std::nullopt;
    return *name;
}

OSStatus SystemMicrophoneEngine::selectInputDevice(AudioDeviceID device) {
    AudioInputNode& node = engine_.inputNode();
    // A node without an audio unit has no device to set, so the request counts as done and nothing
    // is selected.
    if (!node.hasAudioUnit())
        return AudioStatus::noErr;
    return node.setCurrentDevice(device);
}

void SystemMicrophoneEngine::installTap(std::uint32_t bufferSize, const AudioStreamDescription& format,
                                        AudioTapBlock block) {
    installTap(engine_.inputNode(), bufferSize, format, std::move(block), systemMajorVersion_);
}

void SystemMicrophoneEngine::installTap(AudioInputNode& node, std::uint32_t bufferSize,
                                        const AudioStreamDescription& format, AudioTapBlock block,
                                        int systemMajorVersion) {
    if (systemMajorVersion >= kReportingTapSinceMajorVersion) {
        node.installTapReportingError(bufferSize, format, std::move(block));
        return;
    }
    // The plain installation brings the process down on a rate mismatch, so it is caught here first.
    const double hardwareRate = node.inputFormat().sampleRate;
    // The rates are compared exactly, and a hardware rate of 0 skips the check. Throwing here
    // leaves the node without a new tap.
    if (hardwareRate > 0 && hardwareRate != format.sampleRate)
        throw CaptureEngineError::microphoneUnavailable(fmt::format(
            "частота микрофона {} Гц не совпадает с форматом записи {} Гц",
            static_cast<std::int64_t>(hardwareRate), static_cast<std::int64_t>(format.sampleRate)));
    node.installTap(bufferSize, format, std::move(block));
}

void SystemMicrophoneEngine::removeTap() {
    engine_.inputNode().removeTap();
}

void SystemMicrophoneEngine::prepare() {
    engine_.prepare();
}

void SystemMicrophoneEngine::start() {
    engine_.start();
}

void SystemMicrophoneEngine::stop() {
    // Only the engine is stopped here; taking the tap off is a separate removeTap call.
    engine_.stop();
}

} // namespace velnor

#pragma once

#include "Dictation/DictationAudioEngine.hpp"
#include "Dictation/DictationMicrophoneSelector.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace velnor {

class AudioEngine;

// Dictation's engine over the platform's audio engine: its input unit bound to the chosen microphone
// and a tap of 4096 frames in the input's own format.
class SystemDictationEngine final : public DictationAudioEngine {
public:
    static constexpr std::uint32_t kTapFrames = 4096;
    using PolicyReader = std::function<DictationMicrophonePolicy()>;

    // `devices` and the readers outlive the engine; the engine is its own.
    SystemDictationEngine(std::unique_ptr<AudioEngine> engine, const DictationAudioDevices& devices,
                          PolicyReader policy);
    ~SystemDictationEngine() override;

    bool isRunning() const override;
    DictationInputSnapshot probeInput() override;
    AudioStreamDescription installTap(BufferHandler handler) override;
    void removeTap() override;
    void prepare() override;
    void start() override;
    void stop() override;
    std::unique_ptr<DictationObservation> observeConfigurationChange(std::function<void()> handler) override;
    std::map<std::string, std::string> selectionNote() const override;

    // The default input when it is usable and not our own aggregate, else the first real input device.
    static std::optional<AudioDeviceID> resolveTargetDevice(const DictationAudioDevices& devices);
    // From the transport type; unknown when it cannot be read.
    static DictationInputKind kind(const DictationAudioDevices& devices, AudioDeviceID device);
    // 0 when it cannot be read.
    static double nominalSampleRate(const DictationAudioDevices& devices, AudioDeviceID device);

private:
    std::optional<DictationMicChoice> choose();
    void bind(const DictationMicChoice& choice);

    std::unique_ptr<AudioEngine> engine_;
    const DictationAudioDevices& devices_;
    PolicyReader policy_;
    mutable std::mutex noteLock_;
    std::optional<DictationMicChoice> lastChoice_;
};

} // namespace velnor

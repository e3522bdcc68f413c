#pragma once

#include "Dictation/DictationAudioBackend.hpp"
#include "Dictation/DictationAudioEngine.hpp"
#include "Services/Settings/DictationMicrophonePolicy.hpp"

#include <functional>
#include <memory>

namespace velnor {

class AudioEngine;
class CaptureDevices;
class CoreAudioHardware;
class Executor;
class SystemPower;
struct HALInputPlatform;

// What dictation's audio system is built on: the device readings, a new platform audio engine per
// capture engine, the hardware layer's listeners, the wake notice and the default-input queue.
struct DictationAudioPlatform {
    DictationAudioDevices devices;
    CaptureDevices& capture;
    CoreAudioHardware& coreAudio;
    SystemPower& power;
    std::function<std::unique_ptr<AudioEngine>()> makeAudioEngine;
    // "com.velnor.dictation.default-input".
    Executor& defaultInputQueue;
    // The hardware layer's output units; none: the audio-engine back end stands in for that engine.
    const HALInputPlatform* hal = nullptr;
};

// The recorder's audio system: an engine of the back end read at every makeEngine, the microphone
// checks, and the default-input and wake observations.
class SystemDictationAudio final : public DictationAudioSystem {
public:
    using PolicyReader = std::function<DictationMicrophonePolicy()>;
    using BackendReader = std::function<DictationAudioBackend()>;
    using EngineMaker = std::function<std::unique_ptr<DictationAudioEngine>(PolicyReader)>;

    // `platform` outlives the audio system and every engine it makes. `makeHALEngine` builds the
    // hardware-layer engine; none: one on the platform's output units.
    SystemDictationAudio(const DictationAudioPlatform& platform, PolicyReader policy, BackendReader backend,
                         EngineMaker makeHALEngine = nullptr);

    std::unique_ptr<DictationAudioEngine> makeEngine() override;
    bool hasInputDevice() override;
    bool microphoneBlocked() override;
    std::unique_ptr<DictationObservation> observeDefaultInputChange(std::function<void()> handler) override;
    std::unique_ptr<DictationObservation> observeWake(std::function<void()> handler) override;

private:
    const DictationAudioPlatform& platform_;
    PolicyReader policy_;
    BackendReader backend_;
    EngineMaker makeHALEngine_;
};

} // namespace velnor

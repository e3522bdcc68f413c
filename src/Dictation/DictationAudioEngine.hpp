#pragma once

#include "Dictation/DictationInput.hpp"
#include "Platform/Audio/AudioStreamDescription.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace velnor {

class AudioHardware;
class CaptureDevices;
class DictationObservation;
class LidState;
class PcmBuffer;

// The device readings dictation's microphone choice and engines make.
struct DictationAudioDevices {
    const AudioHardware& hardware;
    const CaptureDevices& capture;
    const LidState& lid;
};

// One capture engine of dictation, over either back end. The recorder calls it under its engine lock;
// `selectionNote` may be read from any thread.
class DictationAudioEngine {
public:
    using BufferHandler = std::function<void(const PcmBuffer& buffer)>;

    virtual ~DictationAudioEngine() = default;

    virtual bool isRunning() const = 0;
    // Chooses the microphone now and describes it; starts and changes nothing.
    virtual DictationInputSnapshot probeInput() = 0;
    // Binds to the chosen microphone and hands every captured buffer to `handler` on the tap thread;
    // the format of those buffers. Throws DictationError noInputDevice without a usable input.
    virtual AudioStreamDescription installTap(BufferHandler handler) = 0;
    virtual void removeTap() = 0;
    virtual void prepare() = 0;
    // Throws the platform's error.
    virtual void start() = 0;
    virtual void stop() = 0;
    // `handler` runs when the configuration changed under the engine, until the observation ends.
    virtual std::unique_ptr<DictationObservation>
    observeConfigurationChange(std::function<void()> handler) = 0;
    // The log fields of the last microphone choice; empty before one or when none was possible.
    virtual std::map<std::string, std::string> selectionNote() const = 0;
};

// The recorder's access to the platform.
class DictationAudioSystem {
public:
    virtual ~DictationAudioSystem() = default;

    // A new engine of the back end chosen now.
    virtual std::unique_ptr<DictationAudioEngine> makeEngine() = 0;
    virtual bool hasInputDevice() = 0;
    virtual bool microphoneBlocked() = 0;
    // None when the listener cannot be installed.
    virtual std::unique_ptr<DictationObservation>
    observeDefaultInputChange(std::function<void()> handler) = 0;
    virtual std::unique_ptr<DictationObservation> observeWake(std::function<void()> handler) = 0;
};

} // namespace velnor

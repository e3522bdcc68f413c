#pragma once

#include <functional>
#include <memory>

namespace velnor {

class AudioHardware;
class CaptureDevices;
class CoreAudioHardware;
class MicrophoneEngine;

// What recording needs of the platform: the device look-ups and the microphone permission, a new
// microphone engine for each recorder (the caller keeps it for the recorder's life), and the hardware
// layer of the system-audio tap and of route watching.
struct AudioCapturePlatform {
    AudioHardware& hardware;
    CaptureDevices& captureDevices;
    std::function<std::shared_ptr<MicrophoneEngine>()> makeMicrophoneEngine;
    CoreAudioHardware& coreAudio;
};

} // namespace velnor

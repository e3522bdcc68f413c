#pragma once

#include "Platform/BundleInfo.hpp"

#include <functional>
#include <memory>

namespace velnor {

class AudioDeviceDirectory;
class AudioHardware;
class CaptureDevices;
class Clock;
class CoreAudioHardware;
class FileSystem;
class HttpTransport;
class MicrophoneEngine;
class SecItemBackend;
class SystemFolders;
class VolumeRoots;

// What recording needs of the platform: the device look-ups and the microphone permission, a new
// microphone engine for each recorder (the caller keeps it for the recorder's life), and the hardware
// layer of the system-audio tap and of route watching.
struct AudioCapturePlatform {
    AudioHardware& hardware;
    CaptureDevices& captureDevices;
    std::function<std::shared_ptr<MicrophoneEngine>()> makeMicrophoneEngine;
    CoreAudioHardware& coreAudio;
};

// The operating-system facilities the application is built on. HostPlatform gives the host's; tests
// and the demo give simulations. Everything referenced here outlives the graph built on it.
struct AppPlatform {
    // The running application's bundle and its information keys.
    BundleInfo bundle;
    Clock& clock;
    const SystemFolders& folders;
    FileSystem& fileSystem;
    VolumeRoots& volumeRoots;
    HttpTransport& http;
    AudioDeviceDirectory& audioDevices;
    AudioCapturePlatform audio;
    std::shared_ptr<SecItemBackend> keychain;
};

} // namespace velnor

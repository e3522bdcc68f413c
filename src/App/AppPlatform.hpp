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
class CurrentAppleEvent;
class FileSystem;
class GlobalHotKeys;
class HttpTransport;
class MicrophoneEngine;
class PowerAssertions;
class SecItemBackend;
class SessionState;
class SystemFolders;
class SystemPower;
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

// The system around the running application: shortcuts the user presses anywhere, sleep and wake, the
// login session (screen lock, idle time), the event behind a quit, and keeping the machine awake.
struct SystemSessionPlatform {
    GlobalHotKeys& hotKeys;
    SystemPower& power;
    SessionState& session;
    const CurrentAppleEvent& appleEvent;
    PowerAssertions& powerAssertions;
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
    SystemSessionPlatform system;
    std::shared_ptr<SecItemBackend> keychain;
};

} // namespace velnor

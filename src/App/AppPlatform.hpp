#pragma once

#include "App/Meeting/AudioCapturePlatform.hpp"
#include "Platform/BundleInfo.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace velnor {

class AccessibilityWindows;
class AppleEvents;
class AudioDeviceDirectory;
class AudioProcessListProviding;
class Clock;
class CurrentAppleEvent;
class Executor;
class FileSystem;
class GlobalHotKeys;
class HttpTransport;
class NotificationCentering;
class NSWorkspaceLike;
class PathMonitor;
class PowerAssertions;
class SecItemBackend;
class SessionState;
class SystemFolders;
class SystemCrashSource;
class SystemInformation;
class SystemPower;
class VolumeRoots;
class Workspace;

// The system around the running application: shortcuts the user presses anywhere, sleep and wake, the
// login session (screen lock, idle time), the event behind a quit, and keeping the machine awake.
struct SystemSessionPlatform {
    GlobalHotKeys& hotKeys;
    SystemPower& power;
    SessionState& session;
    const CurrentAppleEvent& appleEvent;
    PowerAssertions& powerAssertions;
};

// What call detection reads of the desktop: the running applications and their windows, the browsers'
// tabs through Apple Events, and which processes use audio input.
struct DesktopPlatform {
    NSWorkspaceLike& workspace;
    AccessibilityWindows& accessibility;
    AppleEvents& appleEvents;
    AudioProcessListProviding& audioProcesses;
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
    DesktopPlatform desktop;
    std::shared_ptr<SecItemBackend> keychain;
    // The serial queue of that label, made on first use and kept for the platform's life: where the
    // delegate's services do their blocking work (the simulations' run on the test's scheduler).
    std::function<Executor&(const std::string& label)> serialQueue;
    // The time base of the audio devices' buffer stamps, in seconds; none: the host's monotonic clock.
    std::function<double()> audioHostSeconds;
    // Makes the network path monitor; none: the network is not watched.
    std::function<std::unique_ptr<PathMonitor>()> makePathMonitor;
    // Opens links and folders in the desktop's programs; none: they are only logged.
    Workspace* opener = nullptr;
    // The desktop's notification centre, where banners are shown and answered; none: a simulated one.
    NotificationCentering* notifications = nullptr;
    // The system's version and the hardware model, for reports; none: both unknown ("?").
    const SystemInformation* systemInformation = nullptr;
    // Makes the source of the crash records earlier runs left in the data folder; none: no crash is
    // captured.
    std::function<std::unique_ptr<SystemCrashSource>(const std::filesystem::path& dataFolder)>
        makeSystemCrashSource;
};

} // namespace velnor

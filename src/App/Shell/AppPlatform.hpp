#pragma once

#include "App/Meeting/AudioCapturePlatform.hpp"
#include "Platform/BundleInfo.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace velnor {

class AccessibilityElements;
class AccessibilityWindows;
class ProcessKeyEvents;
class AudioEngine;
class AudioOutputUnits;
class AppRelaunching;
class CodeSignatures;
class AppleEvents;
class AudioDeviceDirectory;
class AudioProcessListProviding;
class Clock;
class CurrentAppleEvent;
class Executor;
class FileSystem;
class GlobalHotKeys;
class HttpTransport;
class LidState;
class LoginItemService;
class NotificationCenter;
class NotificationCentering;
class NSWorkspaceLike;
class PathMonitor;
class PowerAssertions;
class PrivacyAccess;
class ProcessKeyEvents;
class SecItemBackend;
class SessionState;
class SettingsApplications;
class KeyEventTaps;
class KeyboardLayout;
class KeyboardWatchers;
class Pasteboard;
class SessionKeys;
class UserDefaults;
class SystemFolders;
class SystemCrashSource;
class SystemInformation;
class SystemPower;
class SystemSoundOutput;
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
    // The keyboard as event taps see it (the dictation key), and who else watches it.
    KeyEventTaps& keyTaps;
    KeyboardWatchers& keyboardWatchers;
    // The system's own suites that key conflicts read (its symbolic hot keys, the globe key's action);
    // Linux keeps no such tables, so there they are empty.
    const UserDefaults& symbolicHotKeys;
    const UserDefaults& hiToolbox;
};

// What call detection reads of the desktop: the running applications and their windows, the browsers'
// tabs through Apple Events, and which processes use audio input.
struct DesktopPlatform {
    NSWorkspaceLike& workspace;
    AccessibilityWindows& accessibility;
    AppleEvents& appleEvents;
    AudioProcessListProviding& audioProcesses;
};

// What dictation adds to recording's platform: the lid, the system's sounds, a new audio engine for
// each of its capture engines, and the hardware layer's output units its default engine records through.
struct DictationPlatform {
    LidState& lid;
    SystemSoundOutput& sounds;
    std::function<std::unique_ptr<AudioEngine>()> makeAudioEngine;
    AudioOutputUnits& outputUnits;
    // The focused element and its text fields through the accessibility interface; none where the
    // desktop offers none.
    AccessibilityElements* elements = nullptr;
    // Text-carrying key events posted to one process, for typing dictated text; none where the desktop
    // cannot post them (texts are then pasted).
    ProcessKeyEvents* processKeys = nullptr;
    // The clipboard, key events posted to whoever has the keyboard (the paste chord) and the keyboard
    // layout the paste key is read from; each none where the desktop has none (pastes then reach
    // nobody).
    Pasteboard* pasteboard = nullptr;
    SessionKeys* sessionKeys = nullptr;
    KeyboardLayout* keyboardLayout = nullptr;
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
    DictationPlatform dictation;
    SystemSessionPlatform system;
    DesktopPlatform desktop;
    std::shared_ptr<SecItemBackend> keychain;
    // The user's login items; none: an inert service that starts off and touches nothing.
    std::shared_ptr<LoginItemService> loginItems;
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
    // The running System Settings; none: the desktop has none.
    SettingsApplications* settingsApplications = nullptr;
    // The privacy gates of the microphone and Accessibility; none: the desktop's (the microphone open,
    // Accessibility as the desktop's own check says).
    PrivacyAccess* privacy = nullptr;
    // Where the system's distributed notifications arrive; none: nothing arrives.
    NotificationCenter* distributedNotifications = nullptr;
    // Starts the application anew after it ended; none: a waiting shell starts the bundle.
    AppRelaunching* relauncher = nullptr;
    // The code signatures of the running copy and of bundles; none: the signed manifests of bundles.
    CodeSignatures* codeSignatures = nullptr;
    // The system's version and the hardware model, for reports; none: both unknown ("?").
    const SystemInformation* systemInformation = nullptr;
    // Makes the source of the crash records earlier runs left in the data folder; none: no crash is
    // captured.
    std::function<std::unique_ptr<SystemCrashSource>(const std::filesystem::path& dataFolder)>
        makeSystemCrashSource;
};

} // namespace velnor

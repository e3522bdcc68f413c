#pragma once

#include "App/Shell/AppPlatform.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace velnor {

class CurlHttpTransport;
class Executor;
class FreedesktopNotificationCenter;
class HostAudioDeviceDirectory;
class HostCurrentAppleEvent;
class HostFileSystem;
class HostPrivacyAccess;
class GlobalHotKeys;
class HostVolumeRoots;
class LogindLid;
class LoginItemService;
class LinuxSystemInformation;
class LogindPowerAssertions;
class LogindSessionState;
class LogindSystemPower;
class PulseAudioHardware;
class PulseConnection;
class PulseCoreAudio;
class PulseOutputUnits;
class PulseSoundOutput;
class SerialQueue;
class XdgSystemFolders;
class XdgWorkspace;
class X11Connection;
class X11Desktop;
class AccessibilityElements;
class KeyboardLayout;
class Pasteboard;
class ProcessKeyEvents;
class SessionKeys;
class KeyEventTaps;
class KeyboardWatchers;
class UserDefaults;
class AudioProcessListProviding;

namespace sim {
class SimulatedBrowsers;
class SimulatedWorkspace;
} // namespace sim

// The host's facilities: the XDG folders, the real file system and mounts, libcurl, the sound server
// (PulseAudio, or PipeWire's server) with the sound-card list as the fallback for device names, the
// real clock and the running bundle. Without a sound server at launch there are no audio devices, so a
// recording's start fails as with an unplugged microphone. The Keychain is the desktop's keyring (the
// Secret Service) when one answers at launch, else an empty simulated one; banners go to the desktop's
// notification service when there is a session bus, else to a simulated centre. Each choice is logged.
// logind stands for the power management and the session; without an answering system
// bus they say so in the log and report themselves unavailable, and the application runs on. Built once
// by `main`, before anything else; `main` (the main queue, where power and session messages arrive)
// outlives it. Where an X11 display answers at launch, its window list and titles feed call detection
// and its key grabs the shortcuts; without one, call detection looks at an empty desktop and the
// shortcuts stay off; focused text fields are read and written over the accessibility bus (AT-SPI)
// and typing goes through XTest. The sound server, where it answers, names the microphone's users. Browser
// tabs cannot be read on Linux. Dictation needs both: without an X11 display Accessibility reads as not
// granted, without a sound server the microphone, so dictation stays off and says which is missing.
class HostPlatform {
public:
    explicit HostPlatform(Executor& main);
    ~HostPlatform();
    HostPlatform(const HostPlatform&) = delete;
    HostPlatform& operator=(const HostPlatform&) = delete;

    const XdgSystemFolders& folders() const { return *folders_; }
    AppPlatform platform() const;
    Executor& serialQueue(const std::string& label) const;
    // The desktop's clipboard, which the drawing layer owns; dictation pastes through it. Before the
    // graph is built; outlives it.
    void setPasteboard(Pasteboard* pasteboard) { pasteboard_ = pasteboard; }
    // Where main marks a SIGTERM as the system's quit request.
    HostCurrentAppleEvent& appleEvent() const { return *appleEvent_; }

private:
    std::unique_ptr<XdgSystemFolders> folders_;
    std::unique_ptr<HostFileSystem> fileSystem_;
    std::unique_ptr<HostVolumeRoots> volumeRoots_;
    std::unique_ptr<CurlHttpTransport> http_;
    std::unique_ptr<PulseConnection> pulse_;
    std::unique_ptr<PulseAudioHardware> audioHardware_;
    std::unique_ptr<PulseCoreAudio> coreAudio_;
    std::unique_ptr<PulseOutputUnits> outputUnits_;
    std::unique_ptr<PulseSoundOutput> sounds_;
    std::unique_ptr<LogindLid> lid_;
    std::unique_ptr<HostAudioDeviceDirectory> audioDevices_;
    std::shared_ptr<SecItemBackend> keychain_;
    std::shared_ptr<X11Connection> display_;
    std::unique_ptr<GlobalHotKeys> hotKeys_;
    std::unique_ptr<LogindSystemPower> power_;
    std::unique_ptr<LogindSessionState> session_;
    std::unique_ptr<HostCurrentAppleEvent> appleEvent_;
    std::unique_ptr<LogindPowerAssertions> powerAssertions_;
    std::unique_ptr<sim::SimulatedWorkspace> workspace_;
    std::unique_ptr<sim::SimulatedBrowsers> browsers_;
    std::unique_ptr<X11Desktop> desktop_;
    std::unique_ptr<AccessibilityElements> elements_;
    std::unique_ptr<ProcessKeyEvents> keyEvents_;
    std::unique_ptr<SessionKeys> sessionKeys_;
    std::unique_ptr<KeyboardLayout> keyboardLayout_;
    Pasteboard* pasteboard_ = nullptr;
    std::unique_ptr<AudioProcessListProviding> audioProcesses_;
    std::unique_ptr<XdgWorkspace> opener_;
    std::shared_ptr<LoginItemService> loginItems_;
    std::unique_ptr<FreedesktopNotificationCenter> notifications_;
    std::unique_ptr<KeyEventTaps> keyTaps_;
    std::unique_ptr<HostPrivacyAccess> privacy_;
    std::unique_ptr<KeyboardWatchers> keyboardWatchers_;
    std::unique_ptr<UserDefaults> symbolicHotKeys_;
    std::unique_ptr<UserDefaults> hiToolbox_;
    std::unique_ptr<LinuxSystemInformation> systemInformation_;
    mutable std::mutex queuesMutex_;
    mutable std::map<std::string, std::unique_ptr<SerialQueue>> queues_;
};

} // namespace velnor

#pragma once

#include "App/Shell/AppPlatform.hpp"
#include "Platform/Host/CurlHttpTransport.hpp"
#include "Platform/Host/HostFileSystem.hpp"
#include "Platform/Sim/Audio/AudioSignal.hpp"
#include "Platform/Sim/Audio/RecordingSoundOutput.hpp"
#include "Platform/Sim/Audio/SimulatedAudioHardware.hpp"
#include "Platform/Sim/Audio/SimulatedCoreAudio.hpp"
#include "Platform/Sim/Audio/SimulatedOutputUnits.hpp"
#include "Platform/Sim/FakeVolumeRoots.hpp"
#include "Platform/Sim/FixedSystemInformation.hpp"
#include "Platform/Sim/InMemoryPasteboard.hpp"
#include "Platform/Sim/RecordingRelauncher.hpp"
#include "Platform/Sim/RecordingWorkspace.hpp"
#include "Platform/Sim/ScriptedCurrentAppleEvent.hpp"
#include "Platform/Sim/ScriptedPathMonitor.hpp"
#include "Platform/Sim/ScriptedSystemCrashSource.hpp"
#include "Platform/Sim/SimulatedAccessibilityElements.hpp"
#include "Platform/Sim/SimulatedAudioDeviceDirectory.hpp"
#include "Platform/Sim/SimulatedAudioProcessList.hpp"
#include "Platform/Sim/SimulatedBrowsers.hpp"
#include "Platform/Sim/SimulatedGlobalHotKeys.hpp"
#include "Platform/Sim/SimulatedKeyboard.hpp"
#include "Platform/Sim/SimulatedKeyboardLayout.hpp"
#include "Platform/Sim/SimulatedKeychain.hpp"
#include "Platform/Sim/SimulatedLid.hpp"
#include "Platform/Sim/SimulatedPasteTarget.hpp"
#include "Platform/Sim/SimulatedPowerAssertions.hpp"
#include "Platform/Sim/SimulatedPrivacy.hpp"
#include "Platform/Sim/SimulatedProcessKeyEvents.hpp"
#include "Platform/Sim/SimulatedSessionState.hpp"
#include "Platform/Sim/SimulatedSystemPower.hpp"
#include "Platform/Sim/SimulatedSystemSettings.hpp"
#include "Platform/Sim/SimulatedWorkspace.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/NotificationCenter.hpp"
#include "Support/UserDefaults.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velnor {

// The simulated Mac the application's graph runs on in tests and in the demo: the user's folders as
// given (on the real file system), no other volumes, two simulated audio devices, the simulated audio
// hardware on the scheduler's time (built-in microphone and speakers), an empty simulated Keychain, the
// libcurl transport, a bundle in `home` with the usual keys, and a scheduler as the clock. Hot keys,
// power, session and power assertions are simulations that deliver on the scheduler; no Apple event is
// current until one is set. The desktop starts empty (no applications, browsers or audio-input
// processes); the platform's serial queues are the scheduler's executors, and the audio devices' time
// base is the scheduler's monotonic time. Whoever runs the scheduler decides how fast time goes.
class SimulatedMac {
public:
    static constexpr std::string_view bundleIdentifier = "com.velnor.app";

    // `folders` must outlive the Mac. `transportOptions` reach the HTTP transport: an HTTPS test server's
    // authority, for one.
    SimulatedMac(const SystemFolders& folders, const std::filesystem::path& home,
                 CurlHttpTransport::Options transportOptions = {});

    AppPlatform platform();
    // The scheduler's executor of that label, the same one for every call.
    Executor& serialQueue(const std::string& label);
    // The labels of the serial queues handed out so far, in label order.
    std::vector<std::string> serialQueueLabels() const;

    const SystemFolders& folders;
    HostFileSystem fileSystem;
    // The file system the graph uses when set (a wrapper around `fileSystem`); none: `fileSystem` itself.
    FileSystem* files = nullptr;
    sim::FakeVolumeRoots volumeRoots;
    sim::SimulatedAudioDeviceDirectory audioDevices{{"MacBook Pro Microphone", "Anna's AirPods"}};
    std::shared_ptr<sim::SimulatedKeychain> keychain = std::make_shared<sim::SimulatedKeychain>();
    CurlHttpTransport http;
    // Where the graph's requests go when set (a wrapper around `http`); none: `http` itself.
    HttpTransport* transport = nullptr;
    ManualScheduler clock;
    std::unique_ptr<sim::SimulatedAudioHardware> audioHardware = sim::SimulatedAudioHardware::typicalMac();
    sim::SimulatedCoreAudio coreAudio{*audioHardware, clock};
    sim::SimulatedOutputUnits outputUnits{*audioHardware, clock};
    sim::SimulatedLid lid;
    sim::RecordingSoundOutput sounds{clock};
    sim::SimulatedGlobalHotKeys hotKeys{clock};
    // The keyboard as event taps see it; the focused application keeps what reaches it.
    sim::SimulatedKeyboard keyboard;
    // The system's suites of symbolic hot keys and of the globe key's action, empty until a test fills them.
    UserDefaults symbolicHotKeys{"com.apple.symbolichotkeys", std::make_shared<InMemoryDefaultsStore>()};
    UserDefaults hiToolbox{"com.apple.HIToolbox", std::make_shared<InMemoryDefaultsStore>()};
    sim::SimulatedSystemPower power{clock};
    sim::SimulatedSessionState session{clock};
    sim::ScriptedCurrentAppleEvent appleEvent;
    sim::SimulatedPowerAssertions powerAssertions;
    // What the built-in microphone plays to the engines made from now on; none: the engine's own sine.
    std::optional<sim::AudioSignal> microphoneSignal;
    sim::SimulatedWorkspace workspace;
    sim::SimulatedBrowsers browsers;
    sim::SimulatedAudioProcessList audioProcesses;
    // The system's distributed notifications (the Accessibility trust change).
    NotificationCenter distributedNotifications;
    // The microphone authorised, Accessibility trusted, as a Mac set up earlier.
    sim::SimulatedPrivacy privacy{workspace, distributedNotifications};
    // Relaunches are recorded, nothing is started.
    sim::RecordingRelauncher relauncher;
    BundleInfo bundle;
    // Where links and folders are "opened".
    sim::RecordingWorkspace opener;
    // System Settings, not running until a test launches it.
    sim::SimulatedSystemSettings systemSettings{clock};
    // The other applications' windows and text fields as the accessibility interface shows them; a hung
    // application's time-out passes on the scheduler.
    sim::SimulatedAccessibilityElements accessibilityElements{[this](Duration d) { clock.advance(d); },
                                                              clock};
    // Text typed to a process lands in its focused field.
    sim::SimulatedProcessKeyEvents processKeys{accessibilityElements};
    // The clipboard; the paste chord makes the front application read it (its pastes are listed); a
    // US layout.
    sim::InMemoryPasteboard pasteboard;
    sim::SimulatedPasteTarget pasteTarget{clock.makeExecutor("sim.front-application"), pasteboard};
    sim::SimulatedKeyboardLayout keyboardLayout;
    sim::FixedSystemInformation systemInformation;
    // The crash records of earlier runs the application finds at launch.
    sim::ScriptedSystemCrashSource systemCrashes;
    // The path each new network monitor starts with, and the last monitor made (none before).
    std::optional<NetworkPath> networkPath = sim::ScriptedPathMonitor::satisfied({"en0"});
    sim::ScriptedPathMonitor* pathMonitor = nullptr;

private:
    std::map<std::string, Executor*> queues_;
};

} // namespace velnor

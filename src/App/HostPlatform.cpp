/*
 * Probes what the running desktop offers, keeps an object for each facility and hands them out as
 * one AppPlatform. The constructor does the probing: helper functions try the sound server,
 * keyring, session bus and X display, and the results select the host's implementation or a
 * substitute. Those choices are made once and not revisited. platform() then bundles references,
 * pointers and factory lambdas over the same members, so the host must outlive what is built from
 * them. serialQueue() makes its queues later, on demand and under a lock.
 */
#include "App/HostPlatform.hpp"

#include "Platform/Audio/SystemMicrophoneEngine.hpp"
#include "Platform/Host/AtspiAccessibilityElements.hpp"
#include "Platform/Host/CurlHttpTransport.hpp"
#include "Platform/Host/FreedesktopNotificationCenter.hpp"
#include "Platform/Host/HostAudioDeviceDirectory.hpp"
#include "Platform/Host/HostCurrentAppleEvent.hpp"
#include "Platform/Host/HostFileSystem.hpp"
#include "Platform/Host/HostGlobalHotKeys.hpp"
#include "Platform/Host/HostPrivacyAccess.hpp"
#include "Platform/Host/HostVolumeRoots.hpp"
#include "Platform/Host/LinuxCrashCapture.hpp"
#include "Platform/Host/LinuxKeyboardWatchers.hpp"
#include "Platform/Host/LinuxSystemInformation.hpp"
#include "Platform/Host/LogindLid.hpp"
#include "Platform/Host/LogindPowerAssertions.hpp"
#include "Platform/Host/LogindSessionState.hpp"
#include "Platform/Host/LogindSystemPower.hpp"
#include "Platform/Host/NetlinkPathMonitor.hpp"
#include "Platform/Host/PulseAudioEngine.hpp"
#include "Platform/Host/PulseAudioHardware.hpp"
#include "Platform/Host/PulseAudioProcessList.hpp"
#include "Platform/Host/PulseConnection.hpp"
#include "Platform/Host/PulseCoreAudio.hpp"
#include "Platform/Host/PulseOutputUnits.hpp"
#include "Platform/Host/PulseSoundOutput.hpp"
#include "Platform/Host/SecretServiceKeychain.hpp"
#include "Platform/Host/X11Connection.hpp"
#include "Platform/Host/X11Desktop.hpp"
#include "Platform/Host/X11GlobalHotKeys.hpp"
#include "Platform/Host/X11KeyEventTaps.hpp"
#include "Platform/Host/X11ProcessKeyEvents.hpp"
#include "Platform/Host/X11SessionKeys.hpp"
#include "Platform/Host/XdgAutostartLoginItemService.hpp"
#include "Platform/Host/XdgSystemFolders.hpp"
#include "Platform/Host/XdgWorkspace.hpp"
#include "Platform/Sim/SimulatedAudioProcessList.hpp"
#include "Platform/Sim/SimulatedBrowsers.hpp"
#include "Platform/Sim/SimulatedKeychain.hpp"
#include "Platform/Sim/SimulatedWorkspace.hpp"
#include "Support/Clock.hpp"
#include "Support/SerialQueue.hpp"
#include "Support/SystemLog.hpp"
#include "Support/UserDefaults.hpp"

namespace velnor {

namespace {
// Failure is expressed by an offline connection rather than null, because the constructor
// dereferences pulse_ unconditionally for several services. isConnected() tells the two apart.
std::unique_ptr<PulseConnection> connectToSoundServer() {
    // libpulse and its dependencies stay unloaded where no server could answer.
    if (!PulseConnection::serverMayAnswer())
        return PulseConnection::offline();
    // A positive hint from serverMayAnswer() is not enough: the attempt can still fail, and then
    // the offline object below is returned.
    if (auto connection = PulseConnection::connect({}))
        return connection;
    return PulseConnection::offline();
}

const SystemLog& choiceLog() {
    // A local static is built at the first call, with thread-safe initialisation, so the helpers
    // can log while the constructor's initialiser list is still running.
    static const SystemLog log("com.velnor.app", "HostPlatform");
    return log;
}

// The desktop's keyring when one answers now; otherwise an empty simulated Keychain, so a missing
// keyring reads as "no older token" and the token lives in its file alone.
std::shared_ptr<SecItemBackend> openKeyring() {
    std::string why;
    if (auto keyring = SecretServiceKeychain::connect(std::nullopt, &why)) {
        choiceLog().notice("keychain: the desktop's keyring (Secret Service)");
        return keyring;
    }
    choiceLog().notice("keychain: no keyring answers (%{public}s); the token file alone", why);
    // platform() passes keychain_ on as it is, so a usable object is returned here instead of
    // null.
    return std::make_shared<sim::SimulatedKeychain>();
}

// The desktop's notification service wherever there is a session bus, also when the service starts
// later; without a session bus, none (a simulated centre keeps the banners).
std::unique_ptr<FreedesktopNotificationCenter> openNotifications() {
    auto centre = std::make_unique<FreedesktopNotificationCenter>(SystemClock::instance());
    // Whether there is a bus is known only from a constructed centre, so it is built first and
    // dropped again here. The null reaches AppPlatform::notifications, where it selects the
    // simulated centre.
    if (!centre->isConnected()) {
        choiceLog().notice("banners: no session bus; a simulated notification centre");
        return nullptr;
    }
    // The name affects only the log line; the centre is returned either way.
    if (const auto& server = centre->serverAtLaunch())
        choiceLog().notice("banners: the desktop's notification service (%{public}s)", *server);
    else
        choiceLog().notice("banners: the desktop's notification service, once one answers");
    return centre;
}

// An engine with its microphone interface, kept together for as long as the interface is held.
struct PulseMicrophone {
    PulseMicrophone(PulseConnection& connection, const AudioHardware& hardware)
        : engine(connection)
        , microphone(engine, hardware, SystemMicrophoneEngine::kReportingTapSinceMajorVersion) {}

    // The order of these two declarations matters: engine is built first because microphone is
    // constructed from it, and on destruction the microphone goes while its engine still exists.
    PulseAudioEngine engine;
    SystemMicrophoneEngine microphone;
};

// Null when no display opens, and the constructor branches on that. Ownership is shared because
// several X11 services take the same connection.
std::shared_ptr<X11Connection> connectToDisplay() {
    auto display = X11Connection::open();
    if (display)
        choiceLog().notice("X11 display answers: windows, titles and shortcuts come from it");
    else
        choiceLog().notice("no X11 display: call detection sees an empty desktop and shortcuts stay off");
    return display;
}
} // namespace

// Members are initialised in the order the class declares them, whatever the order written here.
// That order matters: folders_ comes before volumeRoots_, which needs the user name, and pulse_
// before the audio services constructed from it, which are therefore destroyed before it.
// hotKeys_, desktop_ and audioProcesses_ are left to the body, since they depend on what answered.
HostPlatform::HostPlatform(Executor& main)
    : folders_(std::make_unique<XdgSystemFolders>())
    , fileSystem_(std::make_unique<HostFileSystem>())
    , volumeRoots_(std::make_unique<HostVolumeRoots>(folders_->userName()))
    , http_(std::make_unique<CurlHttpTransport>())
    , pulse_(connectToSoundServer())
    , audioHardware_(std::make_unique<PulseAudioHardware>(*pulse_))
    , coreAudio_(std::make_unique<PulseCoreAudio>(*pulse_))
    , outputUnits_(std::make_unique<PulseOutputUnits>(*pulse_,
                                                      [core = coreAudio_.get()](AudioDeviceID device) {
                                                          // Passes the output units' report about a device on
                                                          // as a change of its deviceIsAlive property. The raw
                                                          // pointer holds because coreAudio_ is declared
                                                          // before outputUnits_ and so is destroyed after it.
                                                          core->propertyChanged(device,
                                                                                AudioProperty::deviceIsAlive);
                                                      }))
    , sounds_(std::make_unique<PulseSoundOutput>(*pulse_))
    , lid_(std::make_unique<LogindLid>())
    , audioDevices_(std::make_unique<HostAudioDeviceDirectory>(
          std::filesystem::path(HostAudioDeviceDirectory::defaultCardsFile), pulse_.get()))
    , keychain_(openKeyring())
    , display_(connectToDisplay())
    , power_(std::make_unique<LogindSystemPower>(main))
    , session_(std::make_unique<LogindSessionState>(main))
    , appleEvent_(std::make_unique<HostCurrentAppleEvent>())
    , powerAssertions_(std::make_unique<LogindPowerAssertions>())
    , workspace_(std::make_unique<sim::SimulatedWorkspace>())
    , browsers_(std::make_unique<sim::SimulatedBrowsers>())
    , opener_(std::make_unique<XdgWorkspace>())
    , notifications_(openNotifications())
    // Without an X display (a Wayland session), making a key tap fails as for an untrusted process.
    , keyTaps_(std::make_unique<X11KeyEventTaps>())
    , keyboardWatchers_(std::make_unique<LinuxKeyboardWatchers>())
    , symbolicHotKeys_(std::make_unique<UserDefaults>("com.apple.symbolichotkeys",
                                                      std::make_shared<InMemoryDefaultsStore>()))
    , hiToolbox_(
          std::make_unique<UserDefaults>("com.apple.HIToolbox", std::make_shared<InMemoryDefaultsStore>()))
    , systemInformation_(std::make_unique<LinuxSystemInformation>()) {
    // hotKeys_ is set on both branches because platform() dereferences it. The other members set
    // here stay null without a display: platform() then passes null for elements, process keys,
    // session keys and layout, and uses the simulated workspace in place of desktop_.
    if (display_) {
        hotKeys_ = std::make_unique<X11GlobalHotKeys>(display_, main);
        // One object serves twice: platform() hands it out both as the workspace and as the
        // accessibility windows.
        desktop_ = std::make_unique<X11Desktop>(display_);
        elements_ = std::make_unique<AtspiAccessibilityElements>(display_);
        keyEvents_ = std::make_unique<X11ProcessKeyEvents>(display_);
        // The paste chord (Control+V on the key the keymap gives v) through XTest.
        X11PasteKeys paste = makeX11PasteKeys(display_, *keyTaps_);
        sessionKeys_ = std::move(paste.keys);
        keyboardLayout_ = std::move(paste.layout);
    } else {
        hotKeys_ = std::make_unique<HostGlobalHotKeys>();
    }
    // The desktop's autostart entry starts this very executable.
    std::error_code noLink;
    // The error_code overload keeps an unreadable link from throwing out of the constructor; the
    // path is then empty.
    auto executable = std::filesystem::read_symlink("/proc/self/exe", noLink);
    // opener_ is lent as a raw pointer while loginItems_ is shared through AppPlatform, so a copy
    // kept elsewhere must not be used after the host is destroyed.
    loginItems_ = std::make_shared<XdgAutostartLoginItemService>(XdgAutostartLoginItemService::Options{
        .autostartFolder = folders_->preferences() / "autostart",
        .bundleIdentifier = BundleInfo::main().bundleIdentifier().value_or("com.velnor.app"),
        .executable = std::move(executable),
        .opener = opener_.get(),
    });
    // The sound server's state is read once, so a server that starts later does not change the
    // value passed here.
    privacy_ = std::make_unique<HostPrivacyAccess>(*keyTaps_, pulse_->isConnected());
    // An offline connection is not asked for processes; a simulated list takes its place, so
    // platform() still has an object to reference.
    if (pulse_->isConnected()) {
        choiceLog().notice("the sound server lists the microphone's users");
        audioProcesses_ = std::make_unique<PulseAudioProcessList>(*pulse_);
    } else {
        choiceLog().notice("no sound server: no application is seen using the microphone");
        audioProcesses_ = std::make_unique<sim::SimulatedAudioProcessList>();
    }
}

// Defined here, where the member types are complete: the header only forward-declares many of
// them, and unique_ptr cannot delete an incomplete type. Members go in reverse order of
// declaration, so queues_ is destroyed first, before the services that queued work may use.
HostPlatform::~HostPlatform() = default;

// The lock covers lookup and creation together, so two threads asking for the same new label get
// one queue. The reference stays valid after unlocking because the queues are heap objects and no
// entry is removed before the host is destroyed.
Executor& HostPlatform::serialQueue(const std::string& label) const {
    std::lock_guard lock(queuesMutex_);
    auto& queue = queues_[label];
    // operator[] inserts a null entry for an unknown label, so null means first use: asking for
    // "a", "b", "a" makes two queues, and the third call returns the first one.
    if (!queue)
        queue = std::make_unique<SerialQueue>(label);
    return *queue;
}

// Repeated calls describe the same objects, since the bundle mostly borrows them from this host;
// keychain_ and loginItems_ carry shared ownership. pasteboard_ is copied as it stands, so a later
// setPasteboard() does not reach a bundle already returned.
AppPlatform HostPlatform::platform() const {
    return AppPlatform{
        .bundle = BundleInfo::main(),
        .clock = SystemClock::instance(),
        .folders = *folders_,
        .fileSystem = *fileSystem_,
        .volumeRoots = *volumeRoots_,
        .http = *http_,
        .audioDevices = *audioDevices_,
        .audio =
            {
                .hardware = *audioHardware_,
                .captureDevices = *audioHardware_,
                .makeMicrophoneEngine = [pulse = pulse_.get(), hardware = audioHardware_.get()]()
                    -> std::shared_ptr<MicrophoneEngine> {
                    // The aliasing constructor below returns a pointer to microphone that shares
                    // ownership of the whole pair, so releasing the last copy frees the engine
                    // too. Each call makes a fresh pair on the one connection and hardware object,
                    // captured as raw pointers.
                    auto both = std::make_shared<PulseMicrophone>(*pulse, *hardware);
                    return std::shared_ptr<MicrophoneEngine>(both, &both->microphone);
                },
                .coreAudio = *coreAudio_,
            },
        .dictation =
            {
                .lid = *lid_,
                .sounds = *sounds_,
                .makeAudioEngine = [pulse = pulse_.get()]() -> std::unique_ptr<AudioEngine> {
                    // The caller owns the engine, but it is built on the host's connection and
                    // must not outlive it.
                    return std::make_unique<PulseAudioEngine>(*pulse);
                },
                .outputUnits = *outputUnits_,
                .elements = elements_.get(),
                .processKeys = keyEvents_.get(),
                .pasteboard = pasteboard_,
                .sessionKeys = sessionKeys_.get(),
                .keyboardLayout = keyboardLayout_.get(),
            },
        .system =
            {
                .hotKeys = *hotKeys_,
                .power = *power_,
                .session = *session_,
                .appleEvent = *appleEvent_,
                .powerAssertions = *powerAssertions_,
                .keyTaps = *keyTaps_,
                .keyboardWatchers = *keyboardWatchers_,
                .symbolicHotKeys = *symbolicHotKeys_,
                .hiToolbox = *hiToolbox_,
            },
        .desktop =
            {
                .workspace = desktop_ ? static_cast<NSWorkspaceLike&>(*desktop_) : *workspace_,
                .accessibility = desktop_ ? static_cast<AccessibilityWindows&>(*desktop_) : *workspace_,
                .appleEvents = *browsers_,
                .audioProcesses = *audioProcesses_,
            },
        .keychain = keychain_,
        .loginItems = loginItems_,
        .serialQueue = [this](const std::string& label) -> Executor& { return serialQueue(label); },
        .audioHostSeconds = {},
        .makePathMonitor = []() -> std::unique_ptr<PathMonitor> {
            return std::make_unique<NetlinkPathMonitor>();
        },
        .opener = opener_.get(),
        .notifications = notifications_.get(),
        .privacy = privacy_.get(),
        .systemInformation = systemInformation_.get(),
        .makeSystemCrashSource =
            [](const std::filesystem::path& dataFolder) -> std::unique_ptr<SystemCrashSource> {
            // The process id is read when the source is made, so it is that of the process calling
            // the factory.
            return std::make_unique<LinuxCrashRecords>(dataFolder, static_cast<std::int32_t>(::getpid()));
        },
    };
}

} // namespace velnor

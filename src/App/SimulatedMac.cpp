/*
 * Assembles an AppPlatform out of simulated parts, so that the application's graph can run without
 * real devices. The SimulatedMac object owns almost all the parts, and platform() hands out
 * references and pointers to them along with factories that capture the object, so it must stay in
 * place and outlive whatever uses the platform. Microphone engines, audio engines and path
 * monitors are made on demand from its current state. One scheduler supplies the clock, the serial
 * queues and the audio delivery executors, so time in all of these moves together.
 */
#include "App/SimulatedMac.hpp"

#include "Platform/Audio/InputDevices.hpp"
#include "Platform/Audio/SystemMicrophoneEngine.hpp"
#include "Platform/Sim/Audio/SimulatedAudioEngine.hpp"

namespace velnor {

namespace {
// An engine with its microphone interface, kept together for as long as the interface is held.
struct SimulatedMicrophone {
    SimulatedMicrophone(sim::SimulatedAudioHardware& hardware, ManualScheduler& scheduler)
        : engine(hardware, scheduler.makeExecutor("sim.audio.delivery"), scheduler)
        , microphone(engine, hardware, SystemMicrophoneEngine::kReportingTapSinceMajorVersion) {}

    // Declared before the microphone, which is built on a reference to it: members are constructed
    // in this order and destroyed in reverse, so the engine exists for the microphone's whole
    // life.
    sim::SimulatedAudioEngine engine;
    SystemMicrophoneEngine microphone;
};
} // namespace

SimulatedMac::SimulatedMac(const SystemFolders& folders, const std::filesystem::path& home,
                           CurlHttpTransport::Options transportOptions)
    : folders(folders)
    , http(std::move(transportOptions))
    , bundle(home / "Velnor.app", BundleInfo::Dictionary{
                                      {"CFBundleIdentifier", std::string(bundleIdentifier)},
                                      {"CFBundleShortVersionString", std::string("2.4.1")},
                                      {"CFBundleVersion", std::string("318")},
                                      {"VelnorServerURL", std::string("https://velnor.example.org")},
                                  }) {
    privacy.setMicrophoneAuthorization(CaptureAuthorization::authorized);
}

Executor& SimulatedMac::serialQueue(const std::string& label) {
    // A reference to the map's slot, not a copy of the pointer: a new label gets a null entry
    // here, and the assignment below fills it for later calls.
    Executor*& queue = queues_[label];
    if (!queue)
        queue = &clock.makeExecutor(label);
    return *queue;
}

// The map keeps its keys sorted, which gives the label order. Executors taken straight from the
// clock, such as "sim.audio.delivery", are not listed.
std::vector<std::string> SimulatedMac::serialQueueLabels() const {
    std::vector<std::string> labels;
    for (const auto& [label, queue] : queues_)
        labels.push_back(label);
    return labels;
}

AppPlatform SimulatedMac::platform() {
    // The file system and the transport are chosen during this call, so `files` and `transport`
    // have to be set before it; a later change does not reach a platform already returned.
    return AppPlatform{
        .bundle = bundle,
        .clock = clock,
        .folders = folders,
        .fileSystem = files ? *files : fileSystem,
        .volumeRoots = volumeRoots,
        .http = transport ? *transport : http,
        .audioDevices = audioDevices,
        .audio =
            {
                .hardware = *audioHardware,
                .captureDevices = *audioHardware,
                .makeMicrophoneEngine = [this]() -> std::shared_ptr<MicrophoneEngine> {
                    auto both = std::make_shared<SimulatedMicrophone>(*audioHardware, clock);
                    const auto builtIn =
                        InputDevices::audioObjectID(*audioHardware, "BuiltInMicrophoneDevice");
                    // Read each time an engine is made, so a new signal leaves earlier engines as
                    // they were. Without a signal, or without the built-in device, the engine
                    // keeps its own default.
                    if (microphoneSignal && builtIn)
                        both->engine.setSignal(*builtIn, *microphoneSignal);
                    // The aliasing constructor points at the microphone but shares ownership of
                    // the whole pair, so the engine lives as long as the last holder of the
                    // interface.
                    return std::shared_ptr<MicrophoneEngine>(both, &both->microphone);
                },
                .coreAudio = coreAudio,
            },
        .dictation =
            {
                .lid = lid,
                .sounds = sounds,
                .makeAudioEngine = [this]() -> std::unique_ptr<AudioEngine> {
                    return std::make_unique<sim::SimulatedAudioEngine>(
                        *audioHardware, clock.makeExecutor("sim.audio.delivery"), clock);
                },
                .outputUnits = outputUnits,
                .elements = &accessibilityElements,
                .processKeys = &processKeys,
                .pasteboard = &pasteboard,
                .sessionKeys = &pasteTarget,
                .keyboardLayout = &keyboardLayout,
            },
        .system =
            {
                .hotKeys = hotKeys,
                .power = power,
                .session = session,
                .appleEvent = appleEvent,
                .powerAssertions = powerAssertions,
                .keyTaps = keyboard,
                .keyboardWatchers = keyboard,
                .symbolicHotKeys = symbolicHotKeys,
                .hiToolbox = hiToolbox,
            },
        .desktop =
            {
                .workspace = workspace,
                .accessibility = workspace,
                .appleEvents = browsers,
                .audioProcesses = audioProcesses,
            },
        .keychain = keychain,
        .serialQueue = [this](const std::string& label) -> Executor& { return serialQueue(label); },
        .audioHostSeconds = [this] { return toSeconds(clock.monotonicNow().time_since_epoch()); },
        .makePathMonitor = [this]() -> std::unique_ptr<PathMonitor> {
            auto monitor = std::make_unique<sim::ScriptedPathMonitor>(networkPath);
            // Only an observer: the caller owns the monitor, and this pointer may be used just
            // while that monitor lives. Making another monitor replaces it.
            pathMonitor = monitor.get();
            return monitor;
        },
        .opener = &opener,
        .settingsApplications = &systemSettings,
        .privacy = &privacy,
        .distributedNotifications = &distributedNotifications,
        .relauncher = &relauncher,
        .systemInformation = &systemInformation,
        .makeSystemCrashSource = [this](const std::filesystem::path&) -> std::unique_ptr<SystemCrashSource> {
            return std::make_unique<sim::ForwardingSystemCrashSource>(systemCrashes);
        },
    };
}

} // namespace velnor

/*
 * Assembles the platform an application is built on from simulated parts, with a bundle
 * description placed in the private home. The parts belong to the fixture, and platform() gathers
 * them into one AppPlatform; microphone engines are made later, on request, over the shared
 * simulated hardware and clock.
 */
#include "Support/Fixtures/SimulatedPlatform.hpp"

#include "Platform/Audio/SystemMicrophoneEngine.hpp"
#include "Platform/Sim/Audio/SimulatedAudioEngine.hpp"

namespace velnor {

namespace {
// An engine with its microphone interface, kept together for as long as the interface is held.
struct SimulatedMicrophone {
    SimulatedMicrophone(sim::SimulatedAudioHardware& hardware, ManualScheduler& scheduler)
        : engine(hardware, scheduler.makeExecutor("sim.audio.delivery"), scheduler)
        , microphone(engine, hardware, SystemMicrophoneEngine::kReportingTapSinceMajorVersion) {}

    // Declared before microphone, which is constructed from it; members are destroyed in reverse,
    // so the engine also outlives the microphone.
    sim::SimulatedAudioEngine engine;
    SystemMicrophoneEngine microphone;
};
} // namespace

SimulatedPlatform::SimulatedPlatform()
    : bundle(home.path() / "Velnor.app", BundleInfo::Dictionary{
                                             {"CFBundleIdentifier", std::string(bundleIdentifier)},
                                             {"CFBundleShortVersionString", std::string("2.4.1")},
                                             {"CFBundleVersion", std::string("318")},
                                             {"VelnorServerURL", std::string("https://velnor.example.org")},
                                         }) {}

// The microphone factory in the result captures this object, which must therefore outlive any use
// of it.
AppPlatform SimulatedPlatform::platform() {
    return AppPlatform{
        .bundle = bundle,
        .clock = clock,
        .folders = home.folders(),
        .fileSystem = fileSystem,
        .volumeRoots = volumeRoots,
        .http = http,
        .audioDevices = audioDevices,
        .audio =
            {
                .hardware = *audioHardware,
                .captureDevices = *audioHardware,
                .makeMicrophoneEngine = [this]() -> std::shared_ptr<MicrophoneEngine> {
                    // Every call makes a fresh engine and microphone pair, but all pairs work on
                    // the same audioHardware.
                    auto both = std::make_shared<SimulatedMicrophone>(*audioHardware, clock);
                    // The aliasing constructor points at the microphone while sharing ownership of
                    // the whole pair. If the caller keeps just this pointer, the engine beneath
                    // stays alive, and both go when the last copy is released.
                    return std::shared_ptr<MicrophoneEngine>(both, &both->microphone);
                },
                .coreAudio = coreAudio,
            },
        .system =
            {
                .hotKeys = hotKeys,
                .power = power,
                .session = session,
                .appleEvent = appleEvent,
                .powerAssertions = powerAssertions,
            },
        .keychain = keychain,
    };
}

} // namespace velnor

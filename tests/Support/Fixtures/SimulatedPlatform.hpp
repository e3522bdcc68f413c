#pragma once

#include "App/AppPlatform.hpp"
#include "Platform/Host/CurlHttpTransport.hpp"
#include "Platform/Host/HostFileSystem.hpp"
#include "Platform/Sim/Audio/SimulatedAudioHardware.hpp"
#include "Platform/Sim/Audio/SimulatedCoreAudio.hpp"
#include "Platform/Sim/FakeVolumeRoots.hpp"
#include "Platform/Sim/ScriptedCurrentAppleEvent.hpp"
#include "Platform/Sim/SimulatedAudioDeviceDirectory.hpp"
#include "Platform/Sim/SimulatedGlobalHotKeys.hpp"
#include "Platform/Sim/SimulatedKeychain.hpp"
#include "Platform/Sim/SimulatedPowerAssertions.hpp"
#include "Platform/Sim/SimulatedSessionState.hpp"
#include "Platform/Sim/SimulatedSystemPower.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/ManualScheduler.hpp"

#include <memory>

namespace velnor {

// A platform for building the application's graph in a test: a private home (TempHome) on the real file
// system, no other volumes, two simulated audio devices, the simulated Mac's audio hardware on the
// scheduler's time (built-in microphone and speakers), an empty simulated Keychain, the libcurl
// transport (nothing is sent unless a test calls the server), a bundle with the usual keys, and a
// scheduler as the clock. Hot keys, power, session and power assertions are simulations that deliver
// on the scheduler (run it to see their messages arrive); no Apple event is current until one is set.
//
//   SimulatedPlatform simulated;
//   MainQueue mainQueue;
//   AppEnvironment environment(simulated.platform(), mainQueue, {.testHost = true, .runComponent = "run-1"});
class SimulatedPlatform {
public:
    static constexpr std::string_view bundleIdentifier = "com.velnor.app";

    SimulatedPlatform();

    AppPlatform platform();

    TempHome home;
    HostFileSystem fileSystem;
    sim::FakeVolumeRoots volumeRoots;
    sim::SimulatedAudioDeviceDirectory audioDevices{{"MacBook Pro Microphone", "Anna's AirPods"}};
    std::shared_ptr<sim::SimulatedKeychain> keychain = std::make_shared<sim::SimulatedKeychain>();
    CurlHttpTransport http;
    ManualScheduler clock;
    std::unique_ptr<sim::SimulatedAudioHardware> audioHardware = sim::SimulatedAudioHardware::typicalMac();
    sim::SimulatedCoreAudio coreAudio{*audioHardware, clock};
    sim::SimulatedGlobalHotKeys hotKeys{clock};
    sim::SimulatedSystemPower power{clock};
    sim::SimulatedSessionState session{clock};
    sim::ScriptedCurrentAppleEvent appleEvent;
    sim::SimulatedPowerAssertions powerAssertions;
    BundleInfo bundle;
};

} // namespace velnor

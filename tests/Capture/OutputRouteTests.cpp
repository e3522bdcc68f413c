/*
 * Checks when two output routes count as different, what the current route needs in order to
 * exist, and which signals an observer of the system output gets. The observer tests change
 * simulated hardware and then drain the scheduler, because signals arrive on the routes' own queue
 * and not during the change. A signal carries one flag, which is true after a restart of the audio
 * service and false after a device or rate change.
 */
#include "Capture/OutputRoute.hpp"
#include "Capture/SystemOutputRoutes.hpp"
#include "Platform/Sim/Audio/SimulatedAudioHardware.hpp"
#include "Platform/Sim/Audio/SimulatedCoreAudio.hpp"
#include "Support/ManualScheduler.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

TEST(OutputRouteTest, DiffersWhenARebuildIsWarranted) {
    const std::optional<OutputRoute> none;
    const OutputRoute a{"A", 48000};
    // Routes differ if only one exists, if the UIDs differ, or if the rates are at least 0.5 Hz
    // apart: 48000.4 against 48000 is the same route, 48000.5 is not.
    const std::vector<std::tuple<std::optional<OutputRoute>, std::optional<OutputRoute>, bool>> cases{
        {none, none, false},
        {none, a, true},
        {a, none, true},
        {a, OutputRoute{"A", 48000.4}, false},
        {a, OutputRoute{"A", 48000.5}, true}, // the bound is inclusive
        {a, OutputRoute{"A", 47999.5}, true},
        {a, OutputRoute{"B", 48000}, true},
        {a, a, false},
    };
    for (const auto& [x, y, differs] : cases)
        EXPECT_EQ(OutputRoute::differs(x, y), differs)
            << (x ? x->uid : "none") << " " << (y ? y->uid + " " + std::to_string(y->sampleRate) : "none");
}

class SystemOutputRoutesTest : public ::testing::Test {
protected:
    ManualScheduler scheduler;
    Executor& queue = scheduler.makeExecutor(SystemOutputRoutes::kQueueLabel);
    std::unique_ptr<sim::SimulatedAudioHardware> hardware = sim::SimulatedAudioHardware::typicalMac();
    AudioDeviceID speakers = *hardware->defaultDevice(AudioScope::output);
    sim::SimulatedCoreAudio audio{*hardware, scheduler};
    SystemOutputRoutes routes{audio, queue};
    std::vector<bool> signals;

    OutputRouteProviding::StopAction observe() {
        auto stop = routes.observe([this](bool force) {
            EXPECT_TRUE(queue.isCurrent());
            signals.push_back(force);
        });
        EXPECT_TRUE(stop);
        // Drains whatever the registration queued, so later signals come from the test's own
        // changes.
        scheduler.runUntilIdle();
        // EXPECT does not leave the function, so a failed observation still needs something to
        // return: an action that does nothing.
        return stop ? *stop : OutputRouteProviding::StopAction([] {});
    }
};

TEST_F(SystemOutputRoutesTest, TheCurrentRouteNeedsADeviceWithAUIDAndARate) {
    EXPECT_EQ(routes.currentRoute(), (OutputRoute{"BuiltInSpeakerDevice", 48000}));
    // Each step takes away one requirement: first the rate, then the UID, then the device itself.
    hardware->setNominalRate(speakers, 0);
    EXPECT_EQ(routes.currentRoute(), std::nullopt);
    const AudioDeviceID nameless = hardware->plug({.name = "No UID", .outputChannels = 2});
    hardware->setDefaultOutput(nameless);
    EXPECT_EQ(routes.currentRoute(), std::nullopt);
    hardware->setDefaultOutput(kAudioObjectUnknown);
    EXPECT_EQ(routes.currentRoute(), std::nullopt);
}

TEST_F(SystemOutputRoutesTest, SignalsFollowTheDefaultDeviceAndOnlyARestartForces) {
    auto stop = observe();
    EXPECT_TRUE(signals.empty());
    hardware->setNominalRate(speakers, 44100);
    hardware->setAlive(speakers, false);
    scheduler.runUntilIdle();
    // Two changes give two signals; they are not merged into one.
    EXPECT_EQ(signals, (std::vector<bool>{false, false}));

    signals.clear();
    const AudioDeviceID headset = hardware->plug({.uid = "Headset", .name = "Headset", .outputChannels = 2});
    hardware->setDefaultOutput(headset);
    scheduler.runUntilIdle();
    EXPECT_EQ(signals, (std::vector<bool>{false}));
    hardware->setNominalRate(speakers, 48000); // no longer watched
    hardware->setNominalRate(headset, 96000);
    scheduler.runUntilIdle();
    // One signal is left from the change of default and one comes from the headset's rate. A third
    // would mean the speakers were still watched.
    EXPECT_EQ(signals, (std::vector<bool>{false, false}));

    signals.clear();
    audio.restartAudioService();
    scheduler.runUntilIdle();
    EXPECT_EQ(signals, (std::vector<bool>{true}));

    stop();
    EXPECT_EQ(audio.propertyListeners(), 0);
    hardware->setDefaultOutput(speakers);
    audio.restartAudioService();
    scheduler.runUntilIdle();
    // The one entry is the restart signal from before stop(); the changes after it added nothing.
    EXPECT_EQ(signals.size(), 1u);
}

TEST_F(SystemOutputRoutesTest, NothingToWatchGivesNoObservation) {
    // Both registrations have to fail before observe() returns nothing.
    audio.failNext(sim::SimulatedCoreAudio::Operation::addPropertyListener, 2,
                   AudioHardwareStatus::unspecified);
    EXPECT_FALSE(routes.observe([](bool) {}));
    // One registration is enough to watch.
    audio.failNext(sim::SimulatedCoreAudio::Operation::addPropertyListener, 1,
                   AudioHardwareStatus::unspecified);
    auto stop = routes.observe([this](bool force) { signals.push_back(force); });
    ASSERT_TRUE(stop);
    scheduler.runUntilIdle();
    // The failure used up the first registration, and the remaining one still reports a service
    // restart as forced.
    audio.restartAudioService();
    scheduler.runUntilIdle();
    EXPECT_EQ(signals, (std::vector<bool>{true}));
    (*stop)();
}

} // namespace
} // namespace velnor

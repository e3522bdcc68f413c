/*
 * Connects a SystemAudioTap to simulated hardware on which two processes play sound, one of them
 * under the pid the tap is given as its own. The test supplies the scheduler and the hardware,
 * which must outlive the rig because it keeps references to them. Taps made by one rig are given
 * the same routes and queues.
 */
#pragma once

// The system-audio tap on the simulated Core Audio layer, on a test's ManualScheduler: I/O callbacks,
// route listeners, rebuilds and releases all run when the test advances the scheduler.

#include "Capture/RebuildQueue.hpp"
#include "Capture/SystemAudioTap.hpp"
#include "Capture/SystemOutputRoutes.hpp"
#include "Platform/Audio/CoreAudioTapAPI.hpp"
#include "Platform/Sim/Audio/SimulatedAudioHardware.hpp"
#include "Platform/Sim/Audio/SimulatedCoreAudio.hpp"
#include "Support/ManualScheduler.hpp"

#include <memory>

namespace velnor {

struct TapRig {
    static constexpr std::int32_t kOwnPID = 4242;
    static constexpr std::int32_t kMeetingPID = 777;

    TapRig(ManualScheduler& scheduler, sim::SimulatedAudioHardware& hardware)
        : scheduler(scheduler)
        , hardware(hardware)
        , audio(hardware, scheduler) {
        // Different tones let a test tell from captured sound which process it came from.
        audio.addProcess(kMeetingPID, sim::AudioSignal::sine(300, 0.3f));
        audio.addProcess(kOwnPID, sim::AudioSignal::sine(1000, 0.3f));
    }

    std::shared_ptr<SystemAudioTap> make() {
        return std::make_shared<SystemAudioTap>(SystemAudioTap::Dependencies{
            .api = api,
            .routes = routes,
            .rebuildQueue = rebuildQueue,
            .rebuildTiming = {},
            .ownPID = kOwnPID,
            .clock = scheduler,
            .releaseQueue = releaseQueue,
        });
    }
    // The hardware must have a default output, since the result is dereferenced unchecked.
    AudioDeviceID speakers() const { return *hardware.defaultDevice(AudioScope::output); }

    // Declaration order is construction order: api and routes take audio, and the queues come from
    // the scheduler member, so both must stay above them.
    ManualScheduler& scheduler;
    sim::SimulatedAudioHardware& hardware;
    sim::SimulatedCoreAudio audio;
    SystemCoreAudioTapAPI api{audio};
    SystemOutputRoutes routes{audio, scheduler.makeExecutor(SystemOutputRoutes::kQueueLabel)};
    ExecutorRebuildQueue rebuildQueue{scheduler.makeExecutor(DispatchRebuildQueue::kLabel)};
    Executor& releaseQueue = scheduler.makeExecutor("com.velnor.app.systemaudiotap.deinit-teardown");
};

} // namespace velnor

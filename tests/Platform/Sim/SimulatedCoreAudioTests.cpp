#include "Platform/Audio/AudioBufferList.hpp"
#include "Platform/Audio/AudioTimeStamp.hpp"
#include "Platform/Audio/CoreAudioTapAPI.hpp"
#include "Platform/Sim/Audio/SimulatedAudioHardware.hpp"
#include "Platform/Sim/Audio/SimulatedCoreAudio.hpp"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace velnor::sim {
namespace {

using namespace std::chrono_literals;

// The system-audio tap stops its I/O procedure under its own lock and relies on the stop returning
// only after the callback in flight has finished; this holds the callback open while stop is called.
TEST(SimulatedCoreAudioRealTimeTest, StopReturnsOnlyAfterTheCallbackInFlightHasFinished) {
    auto hardware = SimulatedAudioHardware::typicalMac();
    SimulatedCoreAudio audio(*hardware, SystemClock::instance());
    SystemCoreAudioTapAPI api(audio);
    audio.addProcess(7, AudioSignal::sine());

    std::promise<void> entered;
    std::atomic<bool> stopping{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> stopped{false};
    std::atomic<int> callsAfterStop{0};
    std::atomic<int> calls{0};
    auto description = TapDescription::stereoGlobalTapButExcludeProcesses({});
    description.uuid = "REAL-TIME";
    const AudioObjectID tap = api.createProcessTap(description);
    const AudioObjectID device = api.createAggregateDevice(
        {{"name", {std::string("n")}},
         {"uid", {std::string("com.velnor.app.tap-rt")}},
         {"private", {true}},
         {"stacked", {false}},
         {"tapautostart", {true}},
         {"subdevices", {AudioPlistArray{}}},
         {"taps",
          {AudioPlistArray{
              {AudioPlistDictionary{{"drift", {true}}, {"uid", {std::string("REAL-TIME")}}}}}}}});
    const auto proc = api.createIOProc(device, [&](const AudioBufferList*, const AudioTimeStamp*) {
        if (stopped.load())
            ++callsAfterStop;
        if (calls++ != 0)
            return;
        entered.set_value();
        while (!stopping.load())
            std::this_thread::yield();
        // Keep the callback busy a while after stop was called, so a stop that does not wait returns first.
        const auto until = std::chrono::steady_clock::now() + 50ms;
        while (std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        finished.store(true);
    });
    api.start(device, proc);
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    stopping.store(true);
    api.stop(device, proc);
    stopped.store(true);
    EXPECT_TRUE(finished.load());
    api.destroyIOProc(proc, device);
    EXPECT_EQ(callsAfterStop.load(), 0);
    api.destroyAggregateDevice(device);
    api.destroyProcessTap(tap);
}

TEST(AudioSignalTest, SpeechLikeBurstsAlternateSoundAndExactSilence) {
    auto signal = AudioSignal::speechLike();
    std::vector<float> samples(48000 * 2);
    float* channel = samples.data();
    signal.fill(&channel, 1, std::uint32_t(samples.size()), 48000);
    const auto loud = [](float x) { return std::abs(x) > 0.05f; };
    EXPECT_TRUE(std::any_of(samples.begin(), samples.begin() + 48000, loud));
    // The pause between phrases: 1.4 to 2.0 s.
    EXPECT_TRUE(std::all_of(samples.begin() + 67300, samples.end(), [](float x) { return x == 0.0f; }));
}

} // namespace
} // namespace velnor::sim

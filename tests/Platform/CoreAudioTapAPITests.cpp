/*
 * Tests the wrapper that turns system audio tap calls into exceptions with readable texts,
 * together with the teardown order and the simulated audio service behind it. The usual path is
 * tap, aggregate device, input format, I/O procedure, start; samples then reach the handler as the
 * manual scheduler advances. Failures are injected per operation in the simulation and are
 * expected to surface as a CaptureEngineError that names the failed step. No real time passes, so
 * each delivery happens at a point the test chooses.
 */
#include "Platform/Audio/AudioBufferList.hpp"
#include "Platform/Audio/AudioTimeStamp.hpp"
#include "Platform/Audio/CaptureEngineError.hpp"
#include "Platform/Audio/CoreAudioTapAPI.hpp"
#include "Platform/Sim/Audio/SimulatedAudioHardware.hpp"
#include "Platform/Sim/Audio/SimulatedCoreAudio.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/ManualScheduler.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using Operation = sim::SimulatedCoreAudio::Operation;

// Runs the call and returns the text of its capture error, checking the kind on the way. If
// nothing is thrown, the placeholder makes the comparison fail with a readable message; an
// exception of another type escapes and fails the test.
std::string failureText(const std::function<void()>& call) {
    try {
        call();
    } catch (const CaptureEngineError& error) {
        EXPECT_EQ(error.kind(), CaptureEngineError::Kind::systemAudioUnavailable);
        return error.text();
    }
    return "(no error)";
}

TEST(CoreAudioStatusTest, DescribesStatusesWithTheirCharactersOnlyWhenAllAreReadable) {
    // A status is also shown as four characters when each of its bytes is printable. One bad byte
    // drops the whole quoted part: 0x210D6263 starts with a readable '!', but its second byte is a
    // carriage return.
    const std::vector<std::pair<OSStatus, std::string>> cases{
        {2003329396, "код 2003329396 'what'"}, {-50, "код -50"},               // top byte 255
        {0x6E6F7065, "код 1852797029 'nope'"}, {0x61006263, "код 1627415139"}, // a zero byte
        {0x610A6263, "код 1628070499"},                                        // a line break
        {0x210D6263, "код 554525283"},         {0, "код 0"},
    };
    for (const auto& [status, text] : cases)
        EXPECT_EQ(CoreAudioStatus::describe(status), text) << status;
}

TEST(CoreAudioStatusTest, CheckPassesSuccessAndTurnsFailuresIntoTheLoggedCaptureError) {
    CaptureLogSink sink;
    ScopedDefaultLogSink scoped(sink);
    // A status of 0 neither throws nor logs, so check can wrap each call without filling the log.
    CoreAudioStatus::check(0, "запуск устройства");
    EXPECT_TRUE(sink.texts().empty());

    EXPECT_EQ(failureText([] { CoreAudioStatus::check(2003329396, "запуск устройства"); }),
              "запуск устройства: код 2003329396 'what'");
    ASSERT_EQ(sink.entries().size(), 1u);
    EXPECT_EQ(sink.entries()[0].category, "SystemAudioTap");
    EXPECT_EQ(sink.entries()[0].level, LogLevel::error);
    // The log line and the exception differ: the log adds that the step did not succeed, while the
    // exception text holds just the step and the code.
    EXPECT_TRUE(sink.contains("запуск устройства не удалось: код 2003329396 'what'"));
}

// Records the releasing calls of a teardown.
class RecordingAPI final : public CoreAudioTapAPI {
public:
    // Creating and reading calls return neutral values and record nothing, so the list compared
    // below holds releasing calls alone.
    AudioObjectID createProcessTap(const TapDescription&) override { return 0; }
    void destroyProcessTap(AudioObjectID tap) override {
        calls.push_back("destroyTap " + std::to_string(tap));
    }
    AudioObjectID createAggregateDevice(const AudioPlistDictionary&) override { return 0; }
    void destroyAggregateDevice(AudioObjectID d) override {
        calls.push_back("destroyAggregate " + std::to_string(d));
    }
    AudioStreamDescription inputFormat(AudioObjectID) override { return {}; }
    AudioDeviceIOProcID createIOProc(AudioObjectID, IOHandler) override { return {}; }
    void start(AudioObjectID, AudioDeviceIOProcID) override {}
    void stop(AudioObjectID d, AudioDeviceIOProcID p) override {
        calls.push_back("stop " + std::to_string(d) + "/" + std::to_string(p.value));
    }
    // The parameters are in the opposite order to stop, procedure first, and the recorded text
    // follows suit: "stop 9/3" but "destroyProc 3/9".
    void destroyIOProc(AudioDeviceIOProcID p, AudioObjectID d) override {
        calls.push_back("destroyProc " + std::to_string(p.value) + "/" + std::to_string(d));
    }
    OSStatus rewriteTapDescription(AudioObjectID) override { return 0; }
    std::optional<AudioObjectID> processObject(std::int32_t) override { return std::nullopt; }
    std::vector<std::string> calls;
};

TEST(CoreAudioTapTeardownTest, ReleasesInTheOneSafeOrderAndOnlyWhatExists) {
    struct Case {
        AudioObjectID tap;
        AudioObjectID aggregate;
        std::optional<AudioDeviceIOProcID> proc;
        std::vector<std::string> calls;
    };
    // An identifier of 0 means the object was never made. The order goes from user to used: stop
    // the procedure, destroy it, destroy the aggregate that refers to the tap, then the tap
    // itself.
    const std::vector<Case> cases{
        {0, 0, std::nullopt, {}},
        {7, 0, std::nullopt, {"destroyTap 7"}},
        {7, 0, AudioDeviceIOProcID{3}, {"destroyTap 7"}}, // a procedure without a device is only forgotten
        {7, 9, std::nullopt, {"destroyAggregate 9", "destroyTap 7"}},
        {7, 9, AudioDeviceIOProcID{3}, {"stop 9/3", "destroyProc 3/9", "destroyAggregate 9", "destroyTap 7"}},
    };
    for (const auto& c : cases) {
        RecordingAPI api;
        CoreAudioTapTeardown::run(api, c.tap, c.aggregate, c.proc);
        EXPECT_EQ(api.calls, c.calls) << c.tap << "/" << c.aggregate;
    }
}

// Builds a complete description that the simulation accepts once a tap with this UUID exists. The
// "taps" entry must stay last, because the validation test removes it with pop_back.
AudioPlistDictionary aggregateFor(const std::string& tapUUID,
                                  const std::string& uid = "com.velnor.app.tap-1") {
    return {{"name", {std::string("Velnor System Audio")}},
            {"uid", {uid}},
            {"private", {true}},
            {"stacked", {false}},
            {"tapautostart", {true}},
            {"subdevices", {AudioPlistArray{}}},
            {"taps", {AudioPlistArray{{AudioPlistDictionary{{"drift", {true}}, {"uid", {tapUUID}}}}}}}};
}

// The UUID set here is what an aggregate description uses to refer to the tap, so both helpers
// must be given the same one.
TapDescription describedTap(std::string uuid, std::vector<AudioObjectID> excluded = {}) {
    auto description = TapDescription::stereoGlobalTapButExcludeProcesses(std::move(excluded));
    description.uuid = std::move(uuid);
    description.name = "test";
    description.isPrivate = true;
    return description;
}

class CoreAudioTapAPITest : public ::testing::Test {
protected:
    struct Build {
        AudioObjectID tap = 0;
        AudioObjectID aggregate = 0;
        AudioDeviceIOProcID proc;
    };
    // Runs the whole chain up to a started device. A failing step throws out of the function, and
    // the objects made before it stay in the simulation, since nothing here tears them down. The
    // format result is discarded, but the call is needed so that failures injected into its reads
    // can surface.
    Build build(CoreAudioTapAPI::IOHandler handler, std::vector<AudioObjectID> excluded = {}) {
        Build b;
        // A new number for each build keeps tap UUIDs and device UIDs distinct, as several builds
        // may be alive in one test.
        const std::string uuid = "TAP-" + std::to_string(++serial);
        b.tap = api.createProcessTap(describedTap(uuid, std::move(excluded)));
        b.aggregate = api.createAggregateDevice(aggregateFor(uuid, "com.velnor.app.tap-" + uuid));
        (void)api.inputFormat(b.aggregate);
        b.proc = api.createIOProc(b.aggregate, std::move(handler));
        api.start(b.aggregate, b.proc);
        return b;
    }

    // The order of the members matters. They are initialised from top to bottom: the scope needs
    // the sink, the simulation needs the hardware and the scheduler, and the API needs the
    // simulation.
    CaptureLogSink sink;
    ScopedDefaultLogSink scoped{sink};
    ManualScheduler scheduler;
    std::unique_ptr<sim::SimulatedAudioHardware> hardware = sim::SimulatedAudioHardware::typicalMac();
    sim::SimulatedCoreAudio audio{*hardware, scheduler};
    SystemCoreAudioTapAPI api{audio};
    int serial = 0;
};

TEST_F(CoreAudioTapAPITest, CreatingStepsNameTheStepThatFailed) {
    const OSStatus what = AudioHardwareStatus::unspecified;
    struct Case {
        Operation operation;
        std::string text;
    };
    // The cases follow the order of the steps in build. The three in the middle, from the size of
    // the stream list to the stream format, all belong to the one inputFormat call.
    const std::vector<Case> cases{
        {Operation::createProcessTap, "создание перехвата звука: код 2003329396 'what'"},
        {Operation::createAggregateDevice, "создание агрегатного устройства: код 2003329396 'what'"},
        {Operation::propertyDataSize, "размер списка потоков: код 2003329396 'what'"},
        {Operation::objectList, "список потоков: код 2003329396 'what'"},
        {Operation::streamFormat, "формат потока: код 2003329396 'what'"},
        {Operation::createIOProc, "создание обработчика: код 2003329396 'what'"},
        {Operation::deviceStart, "запуск устройства: код 2003329396 'what'"},
    };
    for (const auto& c : cases) {
        // The failure is armed for a single call, so it is spent by this build and the next case
        // passes this step again.
        audio.failNext(c.operation, 1, what);
        EXPECT_EQ(failureText([&] { build([](auto, auto) {}); }), c.text);
    }
}

TEST_F(CoreAudioTapAPITest, AHandleLeftAbsentAndADeviceWithoutInputAreErrorsOfTheirOwn) {
    // The call reports success but leaves the procedure identifier empty. There is no status to
    // show, so the text names the empty identifier and carries no code.
    audio.leaveNextIOProcAbsent();
    EXPECT_EQ(failureText([&] { build([](auto, auto) {}); }), "создание обработчика: пустой идентификатор");

    // The speakers have no input stream; the stream format is never read.
    audio.failNext(Operation::streamFormat, 1, AudioHardwareStatus::unspecified);
    const AudioObjectID speakers = *hardware->defaultDevice(AudioScope::output);
    EXPECT_EQ(failureText([&] { api.inputFormat(speakers); }), "у устройства нет входных потоков");
    // The failure armed above fires only now, which proves that the query on the speakers stopped
    // before it reached the stream format.
    EXPECT_EQ(failureText([&] { build([](auto, auto) {}); }), "формат потока: код 2003329396 'what'")
        << "the injected failure was still pending";
    // With the armed failure used up, the chain completes and reports the default tap format,
    // planar stereo at 48 kHz.
    EXPECT_EQ(api.inputFormat(build([](auto, auto) {}).aggregate),
              AudioStreamDescription::float32(48000, 2, false));
}

TEST_F(CoreAudioTapAPITest, AggregateDescriptionsAreValidated) {
    const AudioObjectID tap = api.createProcessTap(describedTap("KNOWN"));
    auto missingKey = aggregateFor("KNOWN");
    // This drops "taps", the last key.
    missingKey.pop_back();
    auto extraKey = aggregateFor("KNOWN");
    extraKey.push_back({"clock", {std::string("x")}});
    // The third description is complete and names a tap that does not exist. All three are refused
    // with the same status, so the caller cannot tell from it which rule was broken.
    for (const auto& description : {missingKey, extraKey, aggregateFor("UNKNOWN-TAP")})
        EXPECT_EQ(failureText([&] { api.createAggregateDevice(description); }),
                  "создание агрегатного устройства: код 1852797029 'nope'");
    const AudioObjectID device = api.createAggregateDevice(aggregateFor("KNOWN"));
    EXPECT_EQ(audio.aggregate(device), aggregateFor("KNOWN"));
    // The device is destroyed before the tap it refers to, the same order as in the teardown.
    api.destroyAggregateDevice(device);
    api.destroyProcessTap(tap);
    EXPECT_EQ(audio.liveTaps() + audio.aggregateDevices(), 0);
}

TEST_F(CoreAudioTapAPITest, RewritingTheDescriptionReportsTheStatusOfTheReadOrTheWrite) {
    const AudioObjectID tap = api.createProcessTap(describedTap("T"));
    EXPECT_EQ(api.rewriteTapDescription(tap), AudioStatus::noErr);
    EXPECT_EQ(audio.tap(tap), describedTap("T"));

    // Both the read and the write are armed to fail. The first call ends at the read with -54 and
    // leaves the write failure waiting; the second reads successfully and then meets -50.
    audio.failNext(Operation::tapDescription, 1, -54);
    audio.failNext(Operation::setTapDescription, 1, -50);
    EXPECT_EQ(api.rewriteTapDescription(tap), -54);
    EXPECT_EQ(api.rewriteTapDescription(tap), -50) << "the failed read wrote nothing";
    EXPECT_EQ(api.rewriteTapDescription(999), AudioHardwareStatus::badObject);
}

TEST_F(CoreAudioTapAPITest, ProcessObjectsAreAbsentForProcessesWithoutAudio) {
    // The process number 4242 and the audio object returned for it are different identifiers; taps
    // exclude processes by the object.
    const AudioObjectID object = audio.addProcess(4242, sim::AudioSignal::silence());
    EXPECT_EQ(api.processObject(4242), object);
    EXPECT_EQ(api.processObject(1), std::nullopt);
}

// Planar channel 0 of every delivered list, and its stamps.
struct Received {
    std::vector<float> left;
    std::vector<AudioTimeStamp> stamps;
    std::vector<std::uint32_t> buffers;
    // Copies what it needs from the list and the stamp, so that the test can examine them after
    // the callbacks have returned.
    void add(const AudioBufferList* list, const AudioTimeStamp* time) {
        buffers.push_back(list->count());
        const auto* samples = static_cast<const float*>((*list)[0].data);
        // Interleaved stereo has two channels in the buffer, so a step of 2 picks out the left
        // one; a planar buffer has one, and each sample is taken.
        const std::uint32_t stride = (*list)[0].numberChannels;
        for (std::uint32_t i = 0; i < (*list)[0].dataByteSize / 4; i += stride)
            left.push_back(samples[i]);
        stamps.push_back(*time);
    }
};

TEST_F(CoreAudioTapAPITest, TapsMixEveryProcessButTheExcludedOnes) {
    const AudioObjectID ours = audio.addProcess(1, sim::AudioSignal::sine(440, 0.5f));
    audio.addProcess(2, sim::AudioSignal::silence());
    Received all, others;
    // Both taps run at the same time over the same processes. The second excludes the sole process
    // that makes a sound, so it should hear silence while the first hears the sine.
    build([&](auto list, auto time) { all.add(list, time); });
    build([&](auto list, auto time) { others.add(list, time); }, {ours});
    scheduler.advance(std::chrono::milliseconds(100));
    ASSERT_FALSE(all.left.empty());
    EXPECT_TRUE(std::any_of(all.left.begin(), all.left.end(), [](float x) { return x != 0; }));
    EXPECT_TRUE(std::all_of(others.left.begin(), others.left.end(), [](float x) { return x == 0; }));

    // A denied permission is not reported as an error: the build succeeds and buffers keep coming,
    // but they hold zeros although process 1 is still playing.
    audio.setPermissionDenied(true);
    Received denied;
    build([&](auto list, auto time) { denied.add(list, time); });
    scheduler.advance(std::chrono::milliseconds(100));
    // std::all_of is true for an empty range, so the check for silence means something only once
    // samples are known to have arrived.
    ASSERT_FALSE(denied.left.empty());
    EXPECT_TRUE(std::all_of(denied.left.begin(), denied.left.end(), [](float x) { return x == 0; }));
}

TEST_F(CoreAudioTapAPITest, DeliveryFollowsItsRateLayoutAndStampFaults) {
    audio.addProcess(2, sim::AudioSignal::noise());
    // The delivered rate is set apart from the reported one: the format still says 48 kHz while
    // the samples arrive at 44.1 kHz.
    audio.setDeliveredRate(44100);
    audio.setTapInterleaved(true);
    Received got;
    const auto b = build([&](auto list, auto time) { got.add(list, time); });
    EXPECT_EQ(api.inputFormat(b.aggregate), AudioStreamDescription::float32(48000, 2, true))
        << "reports 48 kHz";
    scheduler.advance(std::chrono::seconds(1));
    // One second should bring about 44100 frames. Delivery comes in blocks of 512, so the count
    // may be off by up to one block.
    EXPECT_NEAR(double(got.left.size()), 44100, 512);
    EXPECT_EQ(got.buffers.front(), 1u);
    ASSERT_GE(got.stamps.size(), 2u);
    EXPECT_TRUE(got.stamps[0].hasHostTime());
    EXPECT_EQ(got.stamps[1].sampleTime - got.stamps[0].sampleTime, 512);
    // Host time follows the delivered rate: 512 frames at 44100 Hz last about 11.61 ms. At the
    // reported 48000 Hz they would last about 10.67 ms, far outside the tolerance of 1000 ns.
    EXPECT_NEAR(double(got.stamps[1].hostTime - got.stamps[0].hostTime), 512 / 44100.0 * 1e9, 1e3);

    // This clears the validity flag but does not empty the field: hostTime is still filled in, and
    // the jump of 3 seconds can be measured in it below.
    audio.setHostTimeValid(false);
    audio.addHostTimeGap(std::chrono::seconds(3));
    // The old count marks the last stamp before the gap. The check that more stamps arrived
    // ensures that back() is a new one and the difference spans the gap.
    const std::size_t before = got.stamps.size();
    scheduler.advance(std::chrono::milliseconds(50));
    ASSERT_GT(got.stamps.size(), before);
    EXPECT_FALSE(got.stamps.back().hasHostTime());
    EXPECT_GT(got.stamps.back().hostTime - got.stamps[before - 1].hostTime, 3'000'000'000u);
}

TEST_F(CoreAudioTapAPITest, AStoppedProcedureNeverCallsBackAndARestartedServiceStopsEveryTap) {
    int calls = 0;
    const auto b = build([&](auto, auto) { ++calls; });
    scheduler.advance(std::chrono::milliseconds(100));
    EXPECT_GT(calls, 0);
    api.stop(b.aggregate, b.proc);
    // The count is taken right after stop, so a single late callback during the following second
    // would be noticed.
    const int atStop = calls;
    scheduler.advance(std::chrono::seconds(1));
    EXPECT_EQ(calls, atStop);

    int second = 0;
    const auto c = build([&](auto, auto) { ++second; });
    // The scheduler has not moved since the build, so nothing has been delivered yet and the count
    // must still be 0 after the restart.
    audio.restartAudioService();
    scheduler.advance(std::chrono::seconds(1));
    EXPECT_EQ(second, 0);
    // The old handles are of no use after the restart: starting them again fails with '!dev', and
    // the whole chain has to be built anew.
    EXPECT_EQ(failureText([&] { api.start(c.aggregate, c.proc); }),
              "запуск устройства: код 560227702 '!dev'");
    // A rebuilt tap delivers again.
    build([&](auto, auto) { ++second; });
    scheduler.advance(std::chrono::milliseconds(100));
    EXPECT_GT(second, 0);
}

TEST_F(CoreAudioTapAPITest, ListenersRunInOrderOnTheirQueueUntilRemoved) {
    Executor& queue = scheduler.makeExecutor("listeners");
    std::vector<std::string> heard;
    AudioListenerToken output, rate;
    const AudioObjectID speakers = *hardware->defaultDevice(AudioScope::output);
    // The listener checks from inside that it runs on the queue it was registered with. This one
    // is registered before the rate listener, which matters for the order checked below.
    ASSERT_EQ(audio.addPropertyListener(
                  kAudioObjectSystemObject, {AudioProperty::defaultOutputDevice}, queue,
                  [&] {
                      EXPECT_TRUE(queue.isCurrent());
                      heard.push_back("dOut");
                  },
                  output),
              AudioStatus::noErr);
    ASSERT_EQ(
        audio.addPropertyListener(
            speakers, {AudioProperty::nominalSampleRate}, queue, [&] { heard.push_back("nsrt"); }, rate),
        AudioStatus::noErr);
    const AudioDeviceID headset = hardware->plug({.uid = "Headset", .name = "Headset", .outputChannels = 2});
    // The rate changes first and the default output second, so "nsrt" is heard before "dOut"
    // although the listeners were registered the other way round.
    hardware->setNominalRate(speakers, 44100);
    hardware->setDefaultOutput(headset);
    EXPECT_TRUE(heard.empty()) << "delivered on the queue, not on the changing thread";
    scheduler.runUntilIdle();
    EXPECT_EQ(heard, (std::vector<std::string>{"nsrt", "dOut"}));

    // The two removals test different moments: this listener goes before the property changes,
    // whereas the other one goes after its change has been queued but before the queue runs.
    EXPECT_EQ(audio.removePropertyListener(speakers, {AudioProperty::nominalSampleRate}, rate),
              AudioStatus::noErr);
    hardware->setNominalRate(speakers, 48000);
    hardware->setDefaultOutput(speakers);
    // Removed before a queued call ran: it does not run either.
    EXPECT_EQ(
        audio.removePropertyListener(kAudioObjectSystemObject, {AudioProperty::defaultOutputDevice}, output),
        AudioStatus::noErr);
    scheduler.runUntilIdle();
    EXPECT_EQ(heard.size(), 2u);
    // A count of zero shows that both registrations are really gone and not merely silent.
    EXPECT_EQ(audio.propertyListeners(), 0);
}

// As on the platform, a device that stops working and a device that is pulled out are both heard by its
// 'livn' listener; reading the property then tells which.
TEST_F(CoreAudioTapAPITest, ADeviceThatDiesOrGoesAwayCallsItsAliveListener) {
    // The headset is plugged in before the listener is added, because the listener is registered
    // on the device object itself.
    Executor& queue = scheduler.makeExecutor("listeners");
    const AudioDeviceID headset = hardware->plug({.uid = "Headset", .name = "Headset", .outputChannels = 2});
    int heard = 0;
    AudioListenerToken token;
    ASSERT_EQ(audio.addPropertyListener(
                  headset, {AudioProperty::deviceIsAlive}, queue, [&] { ++heard; }, token),
              AudioStatus::noErr);
    // Starts at 1 so that the 0 read later must have been written by the query.
    std::uint32_t alive = 1;

    // The device stops working but its object still exists, so the query succeeds and answers 0.
    hardware->setAlive(headset, false);
    scheduler.runUntilIdle();
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(audio.uint32Value(headset, {AudioProperty::deviceIsAlive}, alive), AudioStatus::noErr);
    EXPECT_EQ(alive, 0u);

    // Unplugging removes the object. The listener is still called once more, but the query now
    // fails with badObject, and that status is how the two cases are told apart.
    hardware->unplug(headset);
    scheduler.runUntilIdle();
    EXPECT_EQ(heard, 2);
    EXPECT_EQ(audio.uint32Value(headset, {AudioProperty::deviceIsAlive}, alive),
              AudioHardwareStatus::badObject);
}

} // namespace
} // namespace velnor

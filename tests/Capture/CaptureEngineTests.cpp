/*
 * Runs the capture engine on simulated time against a simulated microphone, a system-audio source
 * scripted by the test and a file service that can fail chosen calls. Checked are the tracks on
 * disk, the engine's state, the log and the messages to its owner. Audio flows when a test
 * advances the scheduler or calls the source's handler. A start that has to be observed halfway is
 * spawned instead of being run to its end. Plain tests beside the fixture cover the failure
 * tracker, the choice of file names and the choice of microphone.
 */
#include "Capture/CaptureConfiguration.hpp"
#include "Capture/CaptureEngine.hpp"
#include "Capture/Fixtures/CaptureRig.hpp"
#include "Capture/RecordingTimeline.hpp"
#include "Capture/WriteFailureTracker.hpp"
#include "Permissions/SystemAudioPermissionChecking.hpp"
#include "Platform/Audio/AudioBufferList.hpp"
#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Audio/HostClock.hpp"
#include "Platform/Audio/SndfileExtAudioFile.hpp"
#include "Platform/Sim/FaultInjectingExtAudioFileService.hpp"
#include "Support/Async.hpp"
#include "Support/Dates.hpp"
#include "Support/Files.hpp"

#include <atomic>
#include <cstdio>
#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using Call = sim::FaultInjectingExtAudioFileService::Call;
using Kind = CaptureEngine::State::Kind;
namespace fs = std::filesystem;

// Keeps the calls in order, since the tests require exactly one true and then one false, for a
// recording as for a failed start: the flag goes up at the start and must come down however it
// ends.
class RecordingPermission final : public SystemAudioPermissionChecking {
public:
    void setRecording(bool recording) override { changes.push_back(recording); }
    void noteObservedSound() override { ++observed; }
    std::vector<bool> changes;
    int observed = 0;
};

// A system-audio source the test drives: it starts or fails as told and hands the test its handler.
struct ScriptedSystemAudio {
    std::optional<std::string> failure;
    AudioStreamDescription format = AudioStreamDescription::float32(48000, 2, true);
    SystemAudioSource::SampleHandler handler;
    int starts = 0;
    int stops = 0;

    // The engine gets its source from a factory, so the test has no hold on the object. What a
    // test needs to see or set lives in the script, which is still there after the source has
    // gone.
    class Source final : public SystemAudioSource {
    public:
        explicit Source(ScriptedSystemAudio& script)
            : s_(script) {}
        std::optional<AudioStreamDescription> format() const override {
            return running_ ? std::optional(s_.format) : std::nullopt;
        }
        bool isRunning() const override { return running_; }
        bool looksLikePermissionDenied() const override { return false; }
        bool hasHeardSound() const override { return true; }
        double secondsCaptured() const override { return 0; }
        void start(SampleHandler onSamples) override {
            ++s_.starts;
            // Thrown before the handler is stored, so after a failed start the script has a
            // counted attempt but nothing to deliver through.
            if (s_.failure)
                throw CaptureEngineError::systemAudioUnavailable(*s_.failure);
            s_.handler = std::move(onSamples);
            running_ = true;
        }
        void stop() override {
            ++s_.stops;
            running_ = false;
            s_.handler = nullptr;
        }

    private:
        ScriptedSystemAudio& s_;
        bool running_ = false;
    };
};

// An executor that counts the work handed to it and runs it on another. It must outlive the scheduler
// of the one it forwards to: work the scheduler ends at its destruction may still post.
class CountingExecutor final : public Executor {
public:
    void forwardTo(Executor& inner) { inner_ = &inner; }
    // Only direct posts count. Timed work passes through uncounted, so a timer set on this
    // executor does not disturb a comparison of counts.
    bool post(Work work) override {
        ++posts;
        return inner_->post(std::move(work));
    }
    TimerHandle postAfter(Duration delay, Work work) override {
        return inner_->postAfter(delay, std::move(work));
    }
    bool isCurrent() const override { return inner_->isCurrent(); }
    Clock& clock() override { return inner_->clock(); }
    const char* label() const override { return inner_->label(); }

    std::atomic<int> posts = 0;

private:
    // Null until forwardTo() is called, and the forwarding calls use it unchecked, so the
    // fixture's constructor sets it before it builds the engine.
    Executor* inner_ = nullptr;
};

class CaptureEngineTest : public ::testing::Test {
protected:
    CaptureEngineTest() {
        engineQueue.forwardTo(rig.scheduler.makeExecutor("com.velnor.app.capture"));
        engine = std::make_shared<CaptureEngine>(rig.engineDependencies(
            engineQueue, timeline, files,
            [this] { return std::make_unique<ScriptedSystemAudio::Source>(systemAudio); }, permission,
            home.path() / "Fallback"));
    }

    template <class T> T run(Task<T> task) { return rig.run(std::move(task)); }
    void start(bool captureSystemAudio, std::optional<fs::path> folder = std::nullopt) {
        run(engine->start(std::nullopt, folder ? folder : std::optional(recordings()), captureSystemAudio));
    }
    fs::path recordings() const { return home.path() / "Recordings"; }
    // Follows the simulated clock in UTC: at 2026-12-17 10:15:00 the folder is 2026/12/17 and
    // base() gives recording_20261217_101500. Take both before the start, as the clock moves on
    // with the recording.
    fs::path dayFolder() const {
        return recordings() / formatDate(rig.scheduler.now(), "yyyy/MM/dd", TimeZone::utc());
    }
    std::string base() const {
        return "recording_" + formatRecordingTimestamp(rig.scheduler.now(), TimeZone::utc());
    }
    double timelineSeconds() const { return timeline->expectedSeconds(timeline->now()); }

    CaptureLogs logs;
    TempHome home;
    // Before the rig: the microphone's delivery chain keeps the track writer, and so its files, alive.
    SndfileExtAudioFileService realFiles;
    sim::FaultInjectingExtAudioFileService files{realFiles};
    CountingExecutor engineQueue;
    MicrophoneRig rig;
    RecordingPermission permission;
    ScriptedSystemAudio systemAudio;
    std::shared_ptr<RecordingTimeline> timeline =
        std::make_shared<RecordingTimeline>([this] { return rig.hostSeconds(); });
    std::shared_ptr<CaptureEngine> engine;
};

// Seconds of audio in a track as sox reads the file.
double soxDuration(const fs::path& file) {
    // A second program's view of the file, independent of the reader used elsewhere here. Errors
    // are folded into the output, so for a file that sox cannot read the line is no number,
    // std::stod throws and the test fails instead of comparing a false length.
    const std::string command = "sox --i -D '" + file.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    char line[256] = {};
    std::string out = std::fgets(line, sizeof line, pipe) ? line : "";
    ::pclose(pipe);
    return std::stod(out);
}

// The recording adds up to 10 + 4 + 5 + 5 = 24 s. The stall counts, because time ran on without
// sound, and is filled once; the pause does not count and leaves nothing to fill, so a single
// padding is logged.
TEST_F(CaptureEngineTest, AMicrophoneOnlyRecordingKeepsItsTrackOnTheTimeline) {
    const fs::path day = dayFolder();
    const std::string name = base();
    start(false);
    EXPECT_EQ(run(engine->state()).kind, Kind::recording);
    rig.scheduler.advance(10s);
    rig.audioEngine.setStalled(true); // four seconds without sound, padded with silence
    rig.scheduler.advance(4s);
    rig.audioEngine.setStalled(false);
    rig.scheduler.advance(5s);
    run(engine->pause());
    rig.scheduler.advance(30s);
    run(engine->resume());
    rig.scheduler.advance(5s);
    const double expected = timelineSeconds();
    const auto [mic, system] = run(engine->stop());

    EXPECT_EQ(mic, day / (name + "_mic.caf"));
    // The stop names a system track even though none was recorded, so a caller has to look at the
    // disk to know whether it exists.
    EXPECT_EQ(system, day / (name + "_system.caf"));
    EXPECT_TRUE(fs::exists(mic.string() + ".done"));
    EXPECT_FALSE(fs::exists(system));
    EXPECT_FALSE(fs::exists(system.string() + ".done"));
    EXPECT_NEAR(expected, 24, 0.5) << "the 30 s pause is not part of the recording";
    EXPECT_NEAR(soxDuration(mic), expected, 0.2);
    EXPECT_EQ(logs.count("systemTapSkipped"), 1u);
    auto started = logs.named("started");
    ASSERT_EQ(started.size(), 1u);
    // The log tells three cases apart: skipped when system audio was not asked for, off when its
    // source failed, on when it runs.
    EXPECT_EQ(started[0].context,
              (VelLog::Context{{"micFile", name + "_mic.caf"}, {"systemAudio", "skipped"}}));
    EXPECT_EQ(logs.named("stopped").at(0).context->at("systemAudio"), "skipped");
    EXPECT_EQ(logs.count("micResumed"), 1u) << "the silent stream was restarted";
    EXPECT_EQ(logs.lines("padded"), 1u);
    EXPECT_EQ(permission.changes, (std::vector<bool>{true, false}));
    EXPECT_EQ(run(engine->state()).kind, Kind::idle);
}

TEST_F(CaptureEngineTest, BothTrackFilesAreCreatedAtStartInTheSourcesFormats) {
    start(true);
    ASSERT_TRUE(systemAudio.handler);
    std::vector<float> stereo(2 * 4800, 0.1f);
    // One buffer with two interleaved channels: 9600 floats, but 4800 frames, and that is the
    // length the track must have. It is stamped with the current host time, so it lands with no
    // gap to fill.
    AudioBufferList list;
    list.push({2, static_cast<std::uint32_t>(stereo.size() * sizeof(float)), stereo.data()});
    systemAudio.handler(list, systemAudio.format,
                        AudioTimeStamp::atHostTime(HostClock::fromSeconds(rig.hostSeconds())));
    const auto [mic, system] = run(engine->stop());
    EXPECT_EQ(systemAudio.stops, 1);
    EXPECT_EQ(permission.observed, 1) << "sound heard from the tap proves the permission";
    for (const fs::path& track : {mic, system}) {
        SCOPED_TRACE(track.filename().string());
        EXPECT_TRUE(fs::exists(track.string() + ".done"));
    }
    EXPECT_EQ(openAudioFile(system)->processingFormat().channelsPerFrame, 2u);
    EXPECT_EQ(openAudioFile(system)->length(), 4800);
    EXPECT_EQ(logs.named("started").at(0).context->at("systemAudio"), "on");
}

TEST_F(CaptureEngineTest, ASystemAudioSourceThatFailsLeavesAMicrophoneOnlyRecording) {
    systemAudio.failure = "нет разрешения";
    start(true);
    // The failure can still be read from the running engine, with a prefix of its own, and is kept
    // apart from a deliberate skip.
    EXPECT_EQ(run(engine->systemAudioFailure()), "Не удалось получить системный звук: нет разрешения");
    EXPECT_FALSE(run(engine->systemAudioSkipped()));
    rig.scheduler.advance(2s);
    const auto [mic, system] = run(engine->stop());
    EXPECT_TRUE(fs::exists(mic.string() + ".done"));
    EXPECT_FALSE(fs::exists(system));
    EXPECT_EQ(logs.count("systemTapFailed"), 1u);
    EXPECT_EQ(logs.named("started").at(0).context->at("systemAudio"), "off");
}

TEST_F(CaptureEngineTest, FailedStartsLeaveNothingBehind) {
    struct Case {
        const char* name;
        std::function<void()> stage;
        std::string error;
    };
    const Case cases[] = {
        {"system file cannot be created",
         [&] {
             // Creations are counted from 0. The microphone's file, number 0, succeeds and the
             // system's, number 1, fails, so the start has an existing file to take away again.
             files.setRule([](Call call, std::uint64_t index) {
                 return call == Call::create && index % 2 == 1 ? -54 : 0;
             });
         },
         "Не удалось создать аудиофайл (код -54)"},
        {"microphone refused",
         [&] {
             rig.hardware->setAuthorization(CaptureAuthorizationStatus::notDetermined);
             rig.hardware->scriptPromptAnswer(false, rig.scheduler);
         },
         "Нет доступа к микрофону. Разрешите его в Системных настройках → Конфиденциальность → Микрофон."},
        {"no microphone", [&] { rig.hardware->unplug(rig.builtIn); },
         "Микрофон недоступен: микрофон не отдаёт формат — возможно, устройство отключено"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the refusal staged by the second row. Nothing plugs the microphone back in, so
        // the row that unplugs it has to stay last.
        rig.hardware->setAuthorization(CaptureAuthorizationStatus::authorized);
        c.stage();
        permission.changes.clear();
        const fs::path day = dayFolder();
        const std::string name = base();
        try {
            start(true);
            ADD_FAILURE() << "the start should fail";
        } catch (const Error& error) {
            EXPECT_EQ(error.description(), c.error);
        }
        EXPECT_EQ(run(engine->state()).kind, Kind::idle);
        EXPECT_EQ(permission.changes, (std::vector<bool>{true, false}));
        EXPECT_FALSE(rig.audioEngine.isRunning());
        EXPECT_EQ(systemAudio.handler, nullptr);
        EXPECT_FALSE(fs::exists(day / (name + "_mic.caf")));
        EXPECT_FALSE(fs::exists(day / (name + "_system.caf")));
        files.setRule(nullptr);
    }
}

TEST_F(CaptureEngineTest, AStopDuringTheFirstBufferWaitIsRefusedAndAPauseThereStillOpensTheGate) {
    rig.audioEngine.setFirstBufferDelay(1500ms);
    // Spawned, not run, so that the test can act while the start still waits for the first buffer,
    // due at 1.5 s.
    auto starting = spawn(rig.scheduler, engine->start(std::nullopt, recordings(), true));
    rig.scheduler.advance(500ms);
    EXPECT_FALSE(starting.isDone());
    auto stopping = spawn(rig.scheduler, engine->stop());
    run(engine->pause());
    rig.scheduler.runUntilIdle();
    ASSERT_TRUE(stopping.isDone());
    // EXPECT_THROW looks at the type alone, so the kind is checked inside and the error thrown on.
    EXPECT_THROW(
        try { stopping.get(); } catch (const CaptureEngineError& error) {
            EXPECT_EQ(error.kind(), CaptureEngineError::Kind::notRecording);
            throw;
        },
        CaptureEngineError);
    // At most 3 s in steps of 10 ms: longer than the 2 s the start waits for a first buffer, and a
    // start that hangs ends in a failed check instead of an endless loop.
    for (int i = 0; i < 300 && !starting.isDone(); ++i)
        rig.scheduler.advance(10ms);
    ASSERT_TRUE(starting.isDone());
    starting.get();
    EXPECT_EQ(logs.count("micFirstBuffer"), 1u) << "the gate fires even while paused";
    EXPECT_EQ(logs.count("micFirstBufferTimeout"), 0u);
    EXPECT_EQ(systemAudio.starts, 1);

    run(engine->resume());
    rig.scheduler.advance(3s);
    const double expected = timelineSeconds();
    const auto [mic, system] = run(engine->stop());
    EXPECT_NEAR(double(openAudioFile(mic)->length()) / 48000, expected, 0.2);
}

TEST_F(CaptureEngineTest, AMicrophoneThatNeverDeliversOnlyDelaysSystemAudio) {
    rig.audioEngine.setStalled(true);
    start(true);
    auto timeout = logs.named("micFirstBufferTimeout");
    ASSERT_EQ(timeout.size(), 1u);
    EXPECT_EQ(timeout[0].context->at("ms"), "2000");
    // After 2000 ms the start gives up the wait but not the recording: system audio is started and
    // the engine counts as recording, still without a sample from the microphone.
    EXPECT_EQ(systemAudio.starts, 1);
    EXPECT_EQ(run(engine->state()).kind, Kind::recording);
}

TEST_F(CaptureEngineTest, ADiskFailureDuringTheStartIsReportedOnceTheEngineRecords) {
    files.failAlways(Call::write, -34);
    // A late first delivery brings its backlog at once: more than the failure limit before the
    // start's wait for the first buffer is over.
    rig.audioEngine.setFirstBufferDelay(1900ms, true);
    // Does not throw although every write fails: the start completes, and the engine is then found
    // in the failed state.
    start(true);
    EXPECT_EQ(run(engine->state()).kind, Kind::failed);
    std::vector<std::string> failures;
    // Set only after the failure and still told of it at once, so the reason is kept until someone
    // listens. The writes that go on failing in the next 5 s add no second report.
    run(engine->setStreamFailedHandler([&](const std::string& reason) { failures.push_back(reason); }));
    EXPECT_EQ(failures, (std::vector<std::string>{
                            "не удаётся записывать на диск (Не удалось записать аудио (код -34))"}));
    rig.scheduler.advance(5s);
    EXPECT_EQ(failures.size(), 1u);
    auto stops = logs.named("writeFailedStop");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].context->at("source"), "mic");
    EXPECT_EQ(run(engine->state()).error()->description(),
              "Запись прервалась: не удаётся записывать на диск (Не удалось записать аудио (код -34))");

    // A failed engine refuses a new start until it is stopped.
    EXPECT_THROW(start(true), CaptureEngineError);
    run(engine->stop());
    files.failAlways(Call::write, 0);
    rig.audioEngine.setFirstBufferDelay(0ms);
    rig.scheduler.advance(1s); // a new second: a new base name
    start(true);
    EXPECT_EQ(run(engine->state()).kind, Kind::recording);
}

TEST_F(CaptureEngineTest, AStartWindowFailureIsReportedEvenWhenWritesRecoverRightAfter) {
    // Exactly the late backlog fails; the writes after the start succeed and would offer no report.
    files.setRule([](Call call, std::uint64_t index) { return call == Call::write && index < 23 ? -34 : 0; });
    rig.audioEngine.setFirstBufferDelay(1900ms, true);
    // The limit of 20 falls within the 23 failing writes, while the start is still waiting. No
    // later write fails and offers the report again, so the failure has to be remembered until the
    // start is over.
    start(true);
    EXPECT_EQ(run(engine->state()).kind, Kind::failed);
    EXPECT_EQ(logs.count("writeFailedStop"), 1u);
}

TEST_F(CaptureEngineTest, AFailedEngineHearsOfTheOtherTracksLostWritesOnceAtMost) {
    start(true);
    ASSERT_TRUE(systemAudio.handler);
    files.failAlways(Call::write, -34);
    rig.scheduler.advance(3s); // the microphone's failures reach the limit first
    ASSERT_EQ(run(engine->state()).kind, Kind::failed);

    // The system track now fails buffer after buffer, each handled before the next arrives.
    std::vector<float> stereo(2 * 512, 0.1f);
    AudioBufferList list;
    list.push({2, static_cast<std::uint32_t>(stereo.size() * sizeof(float)), stereo.data()});
    // Taken after the microphone's own report, so that the difference holds only what the system
    // track causes.
    const int before = engineQueue.posts;
    // The twentieth failure offers a report. If the answer left it open, failures 20 to 60 would
    // each offer it again, 41 posts in all. Running the scheduler after each buffer lets the
    // answer arrive before the next failure.
    for (int i = 0; i < 60; ++i) {
        systemAudio.handler(list, systemAudio.format,
                            AudioTimeStamp::atHostTime(HostClock::fromSeconds(rig.hostSeconds())));
        rig.scheduler.runUntilIdle();
    }
    EXPECT_EQ(engineQueue.posts - before, 1) << "one report, which a failed engine never takes";
    EXPECT_EQ(logs.count("writeFailedStop"), 1u);
    run(engine->stop());
}

// The consecutive failures of one track, and the reports they ask for, as the receiver answers them.
TEST(WriteFailureTrackerTest, ATrackIsGivenUpAfterTwentyFailuresInARowAndReportedOnce) {
    using Answer = WriteFailureTracker::Answer;
    struct Case {
        std::string name;
        std::string writes; // F: a failed write, S: a successful one
        Answer answer;      // what the receiver says to every report
        int reports;
    };
    // One below the limit, so that a single further failure decides a row. A success sets the
    // count back: 38 failures split into two runs of 19 report nothing.
    const std::string nineteen(19, 'F');
    const std::vector<Case> cases{
        {"19 failures, a success, 19 failures", nineteen + "S" + nineteen, Answer::taken, 0},
        {"20 failures", nineteen + "F", Answer::taken, 1},
        {"21 failures", nineteen + "FF", Answer::taken, 1},
        {"a success after the report", nineteen + "FS" + nineteen + "F", Answer::taken, 1},
        {"a report not taken yet is offered again", nineteen + "FFF", Answer::notYet, 3},
        {"a report never to be taken", nineteen + "F" + std::string(40, 'F'), Answer::never, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFailureTracker tracker;
        int reports = 0;
        for (char write : c.writes) {
            if (write == 'S') {
                tracker.recordSuccess();
            } else if (tracker.recordFailure("Не удалось записать аудио (код -34)")) {
                ++reports;
                // The answer decides what later failures do. Both taken and never end the reports
                // for this tracker, and after taken not even a success and 20 new failures bring
                // another. With notYet each further failure asks again, so 22 in a row give
                // reports at 20, 21 and 22.
                tracker.answer(c.answer);
            }
        }
        EXPECT_EQ(reports, c.reports);
        EXPECT_EQ(tracker.reported(), c.answer != Answer::notYet && c.reports > 0);
    }
}

TEST_F(CaptureEngineTest, AMicrophoneLostDuringTheStartFailsTheStart) {
    rig.audioEngine.setFirstBufferDelay(1500ms);
    const fs::path mic = dayFolder() / (base() + "_mic.caf");
    auto starting = spawn(rig.scheduler, engine->start(std::nullopt, recordings(), true));
    rig.scheduler.advance(500ms);
    EXPECT_TRUE(fs::exists(mic)) << "created at start from the announced format";
    rig.hardware->unplug(rig.builtIn);
    for (int i = 0; i < 300 && !starting.isDone(); ++i)
        rig.scheduler.advance(10ms);
    ASSERT_TRUE(starting.isDone());
    // The loss comes before the start is complete, so it ends the start with an error, and the
    // file already created is removed. Once the engine records, the same loss puts it into the
    // failed state and the tracks are kept.
    try {
        starting.get();
        FAIL() << "the start must not commit without its microphone";
    } catch (const CaptureEngineError& error) {
        EXPECT_EQ(error.description(), "Микрофон недоступен: не осталось ни одного микрофона");
    }
    EXPECT_EQ(run(engine->state()).kind, Kind::idle);
    EXPECT_FALSE(fs::exists(mic));
}

TEST_F(CaptureEngineTest, MicrophoneEventsReachTheOwner) {
    start(false);
    std::vector<std::string> switched;
    std::vector<std::string> failed;
    run(engine->setDeviceSwitchedHandler([&](const std::string& name) { switched.push_back(name); }));
    run(engine->setStreamFailedHandler([&](const std::string& reason) { failed.push_back(reason); }));
    // The second microphone must be there before the first is unplugged, or the engine has nothing
    // to switch to and fails at once, as it does further down.
    rig.hardware->plug({.uid = "USB-1", .name = "USB Microphone", .inputChannels = 1, .nominalRate = 44100});
    rig.hardware->unplug(rig.builtIn);
    rig.scheduler.advance(2s);
    EXPECT_EQ(switched, (std::vector<std::string>{"USB Microphone"}));
    rig.hardware->unplug(*InputDevices::audioObjectID(*rig.hardware, "USB-1"));
    rig.scheduler.advance(2s);
    EXPECT_EQ(failed, (std::vector<std::string>{"микрофон пропал (не осталось ни одного микрофона)"}));
    EXPECT_EQ(run(engine->state()).kind, Kind::failed);
    const auto [mic, system] = run(engine->stop());
    EXPECT_TRUE(fs::exists(mic.string() + ".done")) << "a lost capture still closes its tracks";
}

TEST(CaptureEngineNamesTest, ABaseIsTakenByAnyFileOfARecordingButItsJobState) {
    TempHome home;
    const fs::path day = home.path() / "day";
    createDirectories(day);
    struct Case {
        std::vector<std::string> existing;
        std::string expected;
    };
    // A lone job state file leaves the name free, but even a stray marker takes it. In the last
    // row the plain name and the one with -2 are both taken, by different kinds of file, so the
    // count goes on to -3.
    const Case cases[] = {
        {{}, "recording_20261217_101500"},
        {{"recording_20261217_101500.job.json"}, "recording_20261217_101500"},
        {{"recording_20261217_101500_mic.caf.done"}, "recording_20261217_101500-2"},
        {{"recording_20261217_101500_transcript.pending.json", "recording_20261217_101500-2_merged.m4a"},
         "recording_20261217_101500-3"},
    };
    for (const Case& c : cases) {
        fs::remove_all(day);
        createDirectories(day);
        for (const auto& name : c.existing)
            atomicReplace(day / name, "");
        EXPECT_EQ(CaptureEngine::uniqueBaseName(day, "20261217_101500"), c.expected);
    }
}

TEST(CaptureConfigurationTest, APreferredMicrophoneMustExistNow) {
    auto hardware = sim::SimulatedAudioHardware::typicalMac();
    hardware->plug({.uid = "USB-1", .name = "USB", .inputChannels = 1});
    EXPECT_EQ(CaptureConfiguration::resolveMicrophoneID(*hardware, "USB-1"), "USB-1");
    // An unknown ID and an empty one both fall back to the built-in microphone; with no device at
    // all the result is empty.
    EXPECT_EQ(CaptureConfiguration::resolveMicrophoneID(*hardware, "Gone"), "BuiltInMicrophoneDevice");
    EXPECT_EQ(CaptureConfiguration::resolveMicrophoneID(*hardware, ""), "BuiltInMicrophoneDevice");
    sim::SimulatedAudioHardware empty;
    EXPECT_EQ(CaptureConfiguration::resolveMicrophoneID(empty, std::nullopt), std::nullopt);
}

} // namespace
} // namespace velnor

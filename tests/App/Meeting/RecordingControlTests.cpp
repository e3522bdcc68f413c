/*
 * Checks how the coordinator starts, pauses and stops a recording and hands it to the processing
 * queue. Tests call the coordinator, move mock time by hand through rig.scheduler, then compare
 * its state, last failure, logged events, client reports and queued jobs. To look inside a start
 * that is still under way, a test spawns the task and holds back the system audio answer or the
 * first audio buffer. Later tests feed jobs straight into the queue to see how processing failures
 * and stalls reach the state. The last two call static helpers and need no fixture.
 */
#include "App/RecordingControlFixture.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace velnor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Reason = SystemAudioProbeResult::Reason;

// --- Start checks ---

TEST_F(RecordingControl, EachBlockingCheckRefusesTheStartWithItsError) {
    // One obstacle and what it should lead to. An empty error stands for an exception that is not
    // a RecordingError; an empty stateText means that the refusal leaves both the state and the
    // last failure alone.
    struct Case {
        const char* name;
        std::function<void()> stage;
        std::optional<RecordingError::Kind> error; // none: the capture engine's error
        std::optional<std::string> stateText;      // none: the state stays idle
    };
    // The order counts. The unplugged microphone is not plugged back in after its case, so that
    // case has to stay last, and the reports checked after the loop follow the order of the cases.
    const Case cases[] = {
        {"model missing", [&] { modelAvailable = false; }, RecordingError::Kind::modelMissing,
         "Файлы модели GigaAM не найдены — переустановите приложение"},
        {"microphone denied", [&] { rig.hardware->setAuthorization(CaptureAuthorizationStatus::denied); },
         RecordingError::Kind::microphoneDenied, "Нет доступа к микрофону"},
        {"microphone refused at the prompt",
         [&] {
             rig.hardware->setAuthorization(CaptureAuthorizationStatus::notDetermined);
             rig.hardware->scriptPromptAnswer(false, rig.scheduler);
         },
         RecordingError::Kind::microphoneDenied, "Нет доступа к микрофону"},
        {"system audio denied", [&] { systemAudio.verdict = SystemAudioProbeResult::denied(); },
         RecordingError::Kind::systemAudioDenied, std::nullopt},
        {"system audio unanswered",
         [&] { systemAudio.verdict = SystemAudioProbeResult::unknown(Reason::timedOut); },
         RecordingError::Kind::systemAudioDenied, std::nullopt},
        {"no microphone to record", [&] { rig.hardware->unplug(rig.builtIn); }, std::nullopt,
         "Микрофон недоступен: микрофон не отдаёт формат — возможно, устройство отключено"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Seeds an old failure so that a refusal which writes its own text can be told from one
        // which leaves the old text in place.
        coordinator->noteFailure("прежняя ошибка");
        // The count runs on across cases, so the difference is what matters. A status of denied
        // asks nothing; only the undecided status leads to a prompt.
        const int prompts = rig.hardware->promptCount();
        c.stage();

        const auto error = startFailure();

        ASSERT_NE(error, nullptr);
        EXPECT_EQ(recordingErrorKind(error), c.error);
        if (c.stateText) {
            EXPECT_EQ(state(), State::error(*c.stateText));
            EXPECT_EQ(coordinator->lastFailure().get(), *c.stateText);
        } else {
            // The first system audio case follows one that ended in the error state, so idle here
            // also shows that the earlier error does not linger.
            EXPECT_EQ(state(), State::idle());
            EXPECT_EQ(coordinator->lastFailure().get(), "прежняя ошибка");
        }
        EXPECT_FALSE(coordinator->isStartingRecording());
        EXPECT_FALSE(coordinator->currentMeeting());
        EXPECT_TRUE(powerAssertions.held().empty());
        EXPECT_EQ(rig.hardware->promptCount() - prompts,
                  std::string(c.name) == "microphone refused at the prompt" ? 1 : 0)
            << "the model is checked before the microphone is asked for";

        // Undoes the obstacles of the cases above, so that the next one meets a single obstacle of
        // its own.
        modelAvailable = true;
        rig.hardware->setAuthorization(CaptureAuthorizationStatus::authorized);
        systemAudio.verdict = SystemAudioProbeResult::granted();
    }
    // Counted over all six cases. Denied and unanswered system audio are logged under separate
    // names although the caller gets the same error kind for both, and startFailed stands for the
    // capture engine's error alone.
    EXPECT_EQ(events("systemAudioDenied").size(), 1u);
    EXPECT_EQ(events("systemAudioUnanswered").size(), 1u);
    const auto failed = events("startFailed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].context->at("error"), "CaptureEngineError");

    const auto sent = reports();
    // Three of the six refusals are reported: the two microphone ones at 0 and 1, then the
    // engine's failure. The missing model and the system audio refusals send nothing.
    ASSERT_EQ(sent.size(), 3u);
    for (int i : {0, 1}) {
        EXPECT_EQ(sent[i].code, ClientErrorCode::permissionMissing);
        EXPECT_EQ(sent[i].message, "microphone not authorized");
        EXPECT_EQ(sent[i].context,
                  (ClientDiagnostics::Context{{"permission", "microphone"}, {"for", "recording"}}));
    }
    EXPECT_EQ(sent[2].code, ClientErrorCode::recordingStartFailed);
    EXPECT_NE(sent[2].message.find("CaptureEngineError"), std::string::npos) << sent[2].message;
    EXPECT_NE(sent[2].message.find(" — Микрофон недоступен"), std::string::npos) << sent[2].message;
    EXPECT_TRUE(jobs().empty());
}

TEST_F(RecordingControl, AnUndecidedSystemAudioCheckOrTheMicrophoneOnlyModeLetsTheStartGoOn) {
    // `logged` is the reason expected in the event log. A null one marks the microphone-only case,
    // where no check is expected.
    struct Case {
        SystemAudioStartMode mode;
        SystemAudioProbeResult verdict;
        const char* logged;
    };
    // These three unknown results let the recording begin, unlike the timed-out one, which refuses
    // the start in the test above. The last case pairs microphone-only with a denied verdict,
    // which would block the start if it were consulted.
    const Case cases[] = {
        {SystemAudioStartMode::withSystemAudio, SystemAudioProbeResult::unknown(Reason::failed), "failed"},
        {SystemAudioStartMode::withSystemAudio, SystemAudioProbeResult::unknown(Reason::unsupported),
         "unsupported"},
        {SystemAudioStartMode::withSystemAudio, SystemAudioProbeResult::unknown(Reason::recording),
         "recording"},
        {SystemAudioStartMode::microphoneOnly, SystemAudioProbeResult::denied(), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged ? c.logged : "microphone only");
        systemAudio.verdict = c.verdict;
        // Taken before the start because the counter runs on across cases; the microphone-only
        // start has to leave it unchanged.
        const int checks = systemAudio.checks;

        EXPECT_TRUE(run(coordinator->startRecording(c.mode)));

        EXPECT_TRUE(state().isRecording());
        EXPECT_EQ(systemAudio.checks - checks, c.logged ? 1 : 0);
        EXPECT_EQ(run(engine->systemAudioSkipped()), c.mode == SystemAudioStartMode::microphoneOnly);
        // Ends the recording so that the next case can start; a start while one is running returns
        // false.
        run(coordinator->stopRecording("manual"));
    }
    const auto inconclusive = events("systemAudioCheckInconclusive");
    // One entry for each undecided case, in the order of the table, so index 1 is the unsupported
    // one.
    ASSERT_EQ(inconclusive.size(), 3u);
    EXPECT_EQ(inconclusive[1].context->at("reason"), "unsupported");
    EXPECT_EQ(events("systemAudioMicrophoneOnly").size(), 1u);
}

TEST_F(RecordingControl, AStartRecordsUntilTheStopAndThePipelineDeliversTheJob) {
    coordinator->noteFailure("прежняя ошибка");
    EXPECT_TRUE(run(coordinator->startRecording(SystemAudioStartMode::withSystemAudio)));

    ASSERT_TRUE(coordinator->currentMeeting());
    // A copy, since currentMeeting() is empty after the stop while the job's id and date are still
    // to be compared with it.
    const Meeting meeting = *coordinator->currentMeeting();
    EXPECT_EQ(state(), State::recording(meeting.date));
    EXPECT_EQ(coordinator->lastFailure().get(), std::nullopt) << "a successful start clears the failure";
    EXPECT_TRUE(assertionHeld());
    EXPECT_EQ(notedTargets.size(), 1u);
    reports();
    EXPECT_EQ(
        std::count(reporter->counts.begin(), reporter->counts.end(), std::pair(ClientCounter::recordings, 1)),
        1);
    EXPECT_EQ(run(coordinator->activeRecordingBases()).size(), 1u);
    // The refused start returns false rather than throwing, and the running recording goes on.
    EXPECT_FALSE(run(coordinator->startRecording(SystemAudioStartMode::withSystemAudio)))
        << "one recording at a time";
    rig.scheduler.advance(5s);
    EXPECT_NEAR(coordinator->recordedSeconds(), 5, 0.5);

    run(coordinator->stopRecording("manual"));

    EXPECT_EQ(state(), State::idle());
    EXPECT_FALSE(coordinator->currentMeeting());
    EXPECT_FALSE(assertionHeld());
    EXPECT_EQ(coordinator->recordedSeconds(), 0);
    // Read straight after the stop, while the job is still queued; further down the pipeline takes
    // it off.
    const auto queued = jobs();
    ASSERT_EQ(queued.size(), 1u);
    const ProcessingJob& job = queued[0];
    EXPECT_EQ(job.id, meeting.id);
    EXPECT_EQ(job.createdAt, meeting.date);
    // The added slash keeps a neighbouring folder whose name merely begins the same from passing.
    EXPECT_TRUE(job.micURL.string().starts_with(recordings.string() + "/")) << job.micURL;
    EXPECT_TRUE(job.micURL.filename().string().ends_with("_mic.caf")) << job.micURL;
    EXPECT_EQ(job.systemURL,
              job.micURL.parent_path() / (TranscriptPersistence::baseName(job.micURL) + "_system.caf"));
    EXPECT_NEAR(job.duration, 5, 0.5);
    EXPECT_EQ(job.pauseCount, 0);
    // The marker's name is the whole track name with .done added, so it ends in _mic.caf.done.
    EXPECT_TRUE(fs::exists(job.micURL.string() + ".done"));
    EXPECT_EQ(events("stopRequested").at(0).context->at("reason"), "manual");
    EXPECT_EQ(events("recordingStarted").size(), 1u);

    // Waits for both signs, as the transcript's arrival and the job's removal are separate steps
    // and either alone could be seen too early.
    ASSERT_TRUE(rig.scheduler.runUntil([&] { return !server.transcripts().empty() && jobs().empty(); },
                                       serverCallBound));
    const auto transcripts = server.transcripts();
    ASSERT_EQ(transcripts.size(), 1u);
    EXPECT_NE(transcripts[0].body.find("Анна:"), std::string::npos) << transcripts[0].body;
    EXPECT_NE(transcripts[0].body.find("добрый день"), std::string::npos) << transcripts[0].body;
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(coordinator->lastFailure().get(), std::nullopt);
}

TEST_F(RecordingControl, AStopDuringTheStartIsAppliedOnceTheRecordingRuns) {
    // With hold set, the check parks in systemAudio.waiting until the test calls answer(), which
    // keeps the start open for as long as needed.
    systemAudio.hold = true;
    // Spawned rather than run to its end, since the start cannot finish before the answer given
    // further down.
    auto starting = spawn(rig.scheduler, coordinator->startRecording(SystemAudioStartMode::withSystemAudio));
    rig.scheduler.runUntilIdle();
    ASSERT_EQ(systemAudio.waiting.size(), 1u);
    EXPECT_TRUE(coordinator->isStartingRecording());
    EXPECT_FALSE(runNow(coordinator->startRecording(SystemAudioStartMode::withSystemAudio)))
        << "a second start while one is under way";

    // No recording exists yet, so the request is noted and the call returns. Each request is
    // logged, but a later one replaces the reason of the earlier.
    runNow(coordinator->stopRecording("callEnded"));
    runNow(coordinator->stopRecording("quit")); // the last request wins
    EXPECT_EQ(events("stopDeferredWhileStarting").size(), 2u);
    EXPECT_EQ(state(), State::idle());

    systemAudio.answer(SystemAudioProbeResult::granted());
    // Moves mock time in 10 ms steps, 20 s at most, so that timers set along the way get their
    // turn. The bound turns a start that hangs into a failed assertion instead of an endless loop.
    for (int i = 0; i < 2000 && !starting.isDone(); ++i)
        rig.scheduler.advance(10ms);
    ASSERT_TRUE(starting.isDone());
    // The start still counts as successful although the deferred stop has ended the recording by
    // the time the task is done. That is why the state is idle and one job is queued.
    EXPECT_TRUE(starting.get());

    EXPECT_EQ(state(), State::idle());
    EXPECT_FALSE(coordinator->isStartingRecording());
    EXPECT_EQ(jobs().size(), 1u);
    EXPECT_FALSE(assertionHeld());
    EXPECT_EQ(events("deferredStopApplied").at(0).context->at("reason"), "quit");
    EXPECT_EQ(events("stopRequested").at(0).context->at("reason"), "quit");
}

// A deferred stop belongs to the start it arrived in. If it outlived a failed start, it would end
// the user's next recording at once.
TEST_F(RecordingControl, AStopDeferredToAStartThatFailsIsDropped) {
    systemAudio.hold = true;
    auto starting = spawn(rig.scheduler, coordinator->startRecording(SystemAudioStartMode::withSystemAudio));
    rig.scheduler.runUntilIdle();
    runNow(coordinator->stopRecording("manual"));
    systemAudio.answer(SystemAudioProbeResult::denied());
    rig.scheduler.runUntilIdle();
    ASSERT_TRUE(starting.isDone());
    EXPECT_EQ(recordingErrorKind(starting.error()), RecordingError::Kind::systemAudioDenied);

    systemAudio.hold = false;
    EXPECT_TRUE(run(coordinator->startRecording(SystemAudioStartMode::withSystemAudio)));
    // Gives a leftover stop the time to show itself before the state is checked.
    rig.scheduler.advance(1s);
    EXPECT_TRUE(state().isRecording()) << "the next start begins clean";
    EXPECT_TRUE(events("deferredStopApplied").empty());
}

TEST_F(RecordingControl, TheStartNamesTheRecordingForHousekeepingBeforeItEnds) {
    // The delay opens a window in which the engine has already named its file but the start has
    // not finished.
    rig.audioEngine.setFirstBufferDelay(1500ms);
    auto starting = spawn(rig.scheduler, coordinator->startRecording(SystemAudioStartMode::withSystemAudio));
    std::optional<fs::path> micURL;
    // Looks every 10 ms for up to 2 s, until the engine has a track path.
    for (int i = 0; i < 200 && !micURL; ++i) {
        rig.scheduler.advance(10ms);
        micURL = runNow(engine->currentMicURL());
    }
    ASSERT_TRUE(micURL);
    ASSERT_TRUE(coordinator->isStartingRecording());
    // The base name is listed while the start is still under way, so housekeeping can tell from
    // the first moment that these files are in use. After the stop the set is empty again.
    EXPECT_EQ(runNow(coordinator->activeRecordingBases()),
              (std::set<std::string>{TranscriptPersistence::baseName(*micURL)}));
    for (int i = 0; i < 2000 && !starting.isDone(); ++i)
        rig.scheduler.advance(10ms);
    EXPECT_TRUE(starting.get());
    run(coordinator->stopRecording("manual"));
    EXPECT_TRUE(runNow(coordinator->activeRecordingBases()).empty());
}

TEST_F(RecordingControl, WaitingForTheStartToSettleEndsWithTheStartOrTheTimeOut) {
    // With no start to wait for, the task ends without mock time moving.
    auto settled = spawn(rig.scheduler, coordinator->waitUntilStartSettles(5s));
    rig.scheduler.runUntilIdle();
    EXPECT_TRUE(settled.isDone()) << "no start under way";

    systemAudio.hold = true;
    auto starting = spawn(rig.scheduler, coordinator->startRecording(SystemAudioStartMode::withSystemAudio));
    rig.scheduler.runUntilIdle();
    // The wait gives up after 2 s. The advances of 1 s and 1.1 s check it just before and just
    // after that limit, and the start itself stays under way.
    auto waiting = spawn(rig.scheduler, coordinator->waitUntilStartSettles(2s));
    waiting.cancel(); // a cancelled wait keeps looking
    rig.scheduler.advance(1s);
    EXPECT_FALSE(waiting.isDone());
    rig.scheduler.advance(1100ms);
    EXPECT_TRUE(waiting.isDone());
    EXPECT_TRUE(coordinator->isStartingRecording());

    // 60 s is far more than the 20 s the loop below can use up, so this wait can end only because
    // the start did.
    auto untilStarted = spawn(rig.scheduler, coordinator->waitUntilStartSettles(60s));
    systemAudio.answer(SystemAudioProbeResult::granted());
    for (int i = 0; i < 2000 && !starting.isDone(); ++i)
        rig.scheduler.advance(10ms);
    // The waiter may notice the finished start a moment late, so it gets a little more time.
    rig.scheduler.advance(100ms);
    EXPECT_TRUE(untilStarted.isDone());
    EXPECT_TRUE(state().isRecording());
}

// --- Stop and pause ---

TEST_F(RecordingControl, PausesAreCountedInWholeSecondsAndLeftOutOfTheDuration) {
    // Three pauses of 2.5, 1.4 and 2.7 s count as 3, 1 and 3, which gives totals of 3, 4 and 7
    // whole seconds.
    run(coordinator->startRecording(SystemAudioStartMode::withSystemAudio));
    // Kept now, because after the stop the state is idle and the start time is needed for the
    // expected duration.
    const Date startedAt = state().startedAt;
    rig.scheduler.advance(10s);

    runNow(coordinator->togglePause());
    EXPECT_TRUE(coordinator->isPaused().get());
    const double before = coordinator->recordedSeconds();
    rig.scheduler.advance(2500ms);
    EXPECT_DOUBLE_EQ(coordinator->recordedSeconds(), before) << "the time stands still while paused";
    runNow(coordinator->togglePause());
    EXPECT_FALSE(coordinator->isPaused().get());
    EXPECT_EQ(coordinator->pausedSeconds(), 3) << "2.5 s round away from zero";

    rig.scheduler.advance(5s);
    runNow(coordinator->togglePause());
    rig.scheduler.advance(1400ms);
    runNow(coordinator->togglePause());
    EXPECT_EQ(coordinator->pausedSeconds(), 4);

    rig.scheduler.advance(3s);
    runNow(coordinator->togglePause());
    // The stop closes this pause itself: it is counted in pauseCount and pausedSeconds, but there
    // is no third resumed event.
    rig.scheduler.advance(2700ms); // still open at the stop
    const Date stopRequested = rig.scheduler.now();
    run(coordinator->stopRecording("manual"));

    EXPECT_FALSE(coordinator->isPaused().get());
    const auto queued = jobs();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].pauseCount, 3);
    EXPECT_EQ(queued[0].pausedSeconds, 7);
    // The advances add up to 24.6 s, so about 17.6 s are left once the 7 counted seconds are taken
    // off. The recorded stretches alone make 18 s, which the tolerance of 0.3 keeps apart from
    // that.
    EXPECT_NEAR(queued[0].duration, toSeconds(stopRequested - startedAt) - 7, 0.3);
    const auto paused = events("paused");
    ASSERT_EQ(paused.size(), 3u);
    EXPECT_EQ(paused[2].context->at("pauseNumber"), "3");
    const auto resumed = events("resumed");
    ASSERT_EQ(resumed.size(), 2u);
    EXPECT_EQ(*resumed[1].context, (VelLog::Context{{"pauses", "2"}, {"pausedSeconds", "4"}}));
}

// The duration comes from the wall clock less the pauses. Here about 4 - 30 = -26 s have passed,
// and the pause takes off 4 more; the negative result is held at 0.
TEST_F(RecordingControl, ARecordingShorterThanItsPausesLastsNothing) {
    run(coordinator->startRecording(SystemAudioStartMode::withSystemAudio));
    runNow(coordinator->togglePause());
    rig.scheduler.advance(4s);
    runNow(coordinator->togglePause());
    rig.scheduler.setNow(rig.scheduler.now() - std::chrono::seconds(30)); // the wall clock went back
    run(coordinator->stopRecording("manual"));
    ASSERT_EQ(jobs().size(), 1u);
    EXPECT_EQ(jobs()[0].duration, 0);
}

TEST_F(RecordingControl, StopsWithoutARecordingOrTwiceAtOnceQueueNothingMore) {
    // Without a recording both calls do nothing, and not even a stop request is logged.
    runNow(coordinator->stopRecording("manual"));
    runNow(coordinator->togglePause());
    EXPECT_EQ(state(), State::idle());
    EXPECT_TRUE(events("stopRequested").empty());

    run(coordinator->startRecording(SystemAudioStartMode::withSystemAudio));
    rig.scheduler.advance(2s);
    // Both stops are spawned before time moves, so the second arrives while the first is still at
    // work. It has to finish too, without a second job or a second logged request.
    auto first = spawn(rig.scheduler, coordinator->stopRecording("manual"));
    auto second = spawn(rig.scheduler, coordinator->stopRecording("callEnded"));
    for (int i = 0; i < 2000 && !(first.isDone() && second.isDone()); ++i)
        rig.scheduler.advance(10ms);
    first.get();
    second.get();
    EXPECT_EQ(jobs().size(), 1u);
    EXPECT_EQ(events("stopRequested").size(), 1u);
}

TEST_F(RecordingControl, AStopThatFailsQueuesNothingAndShowsTheFailure) {
    run(coordinator->startRecording(SystemAudioStartMode::withSystemAudio));
    rig.scheduler.advance(2s);
    // Stops the engine behind the coordinator's back, so the coordinator still believes it is
    // recording when its own stop is refused.
    run(engine->stop()); // the engine no longer records: its stop will refuse

    // The exception is kept instead of ending the test, because the state left behind is what the
    // rest examines.
    std::exception_ptr error;
    try {
        run(coordinator->stopRecording("manual"));
    } catch (...) {
        error = std::current_exception();
    }

    ASSERT_NE(error, nullptr) << "the caller learns that the stop failed";
    // Taken from the engine's own error, so the test follows the wording if it changes.
    const std::string text = CaptureEngineError::notRecording().description();
    EXPECT_EQ(state(), State::error(text));
    EXPECT_EQ(coordinator->lastFailure().get(), text);
    EXPECT_TRUE(jobs().empty());
    EXPECT_FALSE(assertionHeld());
    EXPECT_TRUE(coordinator->currentMeeting()) << "kept until the next start";

    EXPECT_TRUE(run(coordinator->startRecording(SystemAudioStartMode::withSystemAudio)))
        << "the next start begins from the error state";
    run(coordinator->stopRecording("manual"));
    EXPECT_EQ(jobs().size(), 1u);
}

// --- Processing failures ---

TEST_F(RecordingControl, ProcessingFailuresMarkTheStateOnlyWhileNoRecordingRuns) {
    // Scripts go by track path, so this failure hits the fixture's own job and not the recording
    // started on the next line, which has paths of its own.
    recogniser.scripts[mic].failure = std::make_exception_ptr(Error("сбой модели", "Test", 1));
    run(coordinator->startRecording(SystemAudioStartMode::withSystemAudio));
    coordinator->processingQueue().enqueue(job);
    ASSERT_TRUE(rig.scheduler.runUntil([&] { return jobs().empty(); }, serverCallBound));
    EXPECT_TRUE(state().isRecording()) << "a running recording is never put into the error state";
    // The failure is still noted while the recording runs; it is the state alone that stays
    // untouched.
    ASSERT_TRUE(coordinator->lastFailure().get());
    EXPECT_TRUE(coordinator->lastFailure().get()->starts_with("Транскрипция не обработана"))
        << *coordinator->lastFailure().get();

    run(coordinator->stopRecording("manual"));
    // The recording's own job goes through, and the earlier failure does not turn the state into
    // an error afterwards.
    ASSERT_TRUE(rig.scheduler.runUntil([&] { return jobs().empty(); }, serverCallBound));
    EXPECT_EQ(state(), State::idle());
    ProcessingJob again = job;
    // A new id makes this a separate job for the same tracks, which fail again, this time with no
    // recording running.
    again.id = Uuid::random();
    coordinator->processingQueue().enqueue(again);
    coordinator->clearErrorIfQueueDrained();
    ASSERT_TRUE(rig.scheduler.runUntil([&] { return jobs().empty(); }, serverCallBound));
    EXPECT_TRUE(state().isError());
    EXPECT_EQ(state().message, *coordinator->lastFailure().get());

    // Two separate steps: acknowledging empties the last failure, and the call below brings the
    // state back to idle once no job is left.
    coordinator->acknowledgeLastFailure();
    EXPECT_EQ(coordinator->lastFailure().get(), std::nullopt);
    coordinator->clearErrorIfQueueDrained();
    EXPECT_EQ(state(), State::idle()) << "cleared once the queue is empty; the failure stays acknowledged";
}

TEST_F(RecordingControl, AStalledJobIsGivenUpWithItsTimeLimitInMinutes) {
    struct Case {
        double duration;
        Duration until;
        std::string minutes;
    };
    // The limit is twice the recording's length in both cases: 1800 s allow 3600 s, or 60 minutes,
    // and 600 s allow 1200 s, or 20 minutes. Each `until` goes 30 s past it.
    const Case cases[] = {{1800, 3630s, "60"}, {600, 1230s, "20"}};
    // Stalls without a progress report, as reportSeconds is 0, so the job shows no movement from
    // the beginning.
    recogniser.scripts[mic] = {{}, nullptr, true, 0};
    recogniser.scripts[system] = {{}, nullptr, true, 0};
    // Events pile up over the cases, so the expected number of cancellations grows by one in each.
    std::size_t cancelled = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minutes);
        // The case before left the error state behind; it is cleared so that the one checked below
        // comes from this job.
        coordinator->clearErrorIfQueueDrained();
        ProcessingJob stalling = job;
        stalling.id = Uuid::random();
        stalling.duration = c.duration;
        stateWith(1);
        coordinator->processingQueue().enqueue(stalling);
        // Both recognitions reached their stall before mock time moves on.
        for (int track = 0; track < 2; ++track)
            ASSERT_TRUE(
                rig.scheduler.runUntil([&] { return recogniser.stalled.try_acquire(); }, serverCallBound));
        rig.scheduler.advance(c.until);
        ASSERT_TRUE(rig.scheduler.runUntil([&] { return jobs().empty(); }, serverCallBound));

        const std::string reason = "нет движения больше " + c.minutes + " мин — обработка остановлена";
        // Fatal, since back() on an empty list is undefined.
        ASSERT_FALSE(notifications.transcriptionFailures.empty());
        EXPECT_EQ(notifications.transcriptionFailures.back().reason, reason);
        EXPECT_EQ(notifications.transcriptionFailures.back().jobId, stalling.id);
        EXPECT_EQ(coordinator->lastFailure().get(), "Обработка записи зависла: " + reason);
        EXPECT_EQ(state(), State::error("Обработка записи зависла"));
        // The cancelled pipeline has ended too; the recording is free for housekeeping again and keeps
        // the stall's reason for the give-up banner.
        rig.scheduler.runUntilIdle();
        EXPECT_EQ(events("processingCancelled").size(), ++cancelled);
        const auto jobState = RecordingJobState::load(mic, files);
        EXPECT_FALSE(jobState.inFlight);
        EXPECT_EQ(jobState.lastFailure, reason);
    }
    const auto sent = reports();
    // One report for each stalled job, with the same message and context whatever the time limit
    // was.
    const auto stalled = std::count_if(sent.begin(), sent.end(), [](const auto& r) {
        return r.code == ClientErrorCode::recognitionFailed && r.message == "processing stalled" &&
               r.context == ClientDiagnostics::Context{{"source", "recording"}};
    });
    EXPECT_EQ(stalled, 2);
}

// A trailing _mic is dropped from the name before _merged.m4a is added, and a name without it
// keeps its whole stem. The folder stays the same, and the track's own extension is not carried
// over.
TEST(MeetingCoordinatorNames, TheMergedFileSitsBesideTheMicrophoneTrack) {
    EXPECT_EQ(MeetingCoordinator::mergedOutputURL("/r/2025-01-01/recording_20250101_120000_mic.caf"),
              fs::path("/r/2025-01-01/recording_20250101_120000_merged.m4a"));
    EXPECT_EQ(MeetingCoordinator::mergedOutputURL("/r/x.wav"), fs::path("/r/x_merged.m4a"));
}

// Goes through all eight combinations, one bit per flag: 1 for starting, 2 for recording, 4 for
// stopping. Only the value 1 defers the stop; 5, for example, is a start with a stop already
// running and does not. The value is printed when a check fails.
TEST(MeetingCoordinatorStops, AStopIsDeferredOnlyWhileAStartIsUnderWayAndNothingRecordsOrStops) {
    for (int bits = 0; bits < 8; ++bits) {
        const bool starting = bits & 1, recording = bits & 2, stopping = bits & 4;
        EXPECT_EQ(MeetingCoordinator::shouldDeferStop(starting, recording, stopping),
                  starting && !recording && !stopping)
            << bits;
    }
}

} // namespace
} // namespace velnor

/*
 * Drives retention passes on a hand-advanced clock, from the first checks to the log record that
 * sums up a pass. A pass checks the setting, the grace period and whether the app is busy, then
 * deletes in slices, asking who owns the recordings before each slice, and clears empty date
 * folders last. The fixture supplies those answers through callbacks that read its own members, so
 * a test can steer a pass while it runs. make() has to come before a pass or start(), because it
 * creates the scheduler under test. Results are read from the returned outcome, the files on disk
 * and the structured log.
 */
#include "Services/Housekeeping/AudioRetentionScheduler.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Support/Async.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/ExecutorFileWatch.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/LogTestHelpers.hpp"
#include "Support/Fixtures/StorageLayoutFixture.hpp"
#include "Support/SerialQueue.hpp"

#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Scheduler = AudioRetentionScheduler;
using Report = AudioRetentionCleaner::Report;

// Holds one scheduler under test together with the answers its callbacks give. The default answers
// let a pass run: a limit of 30 days, the grace period over and nothing busy.
class AudioRetentionSchedulerTest : public StorageLayoutFixture {
protected:
    // Sends the structured log to a file in the test's home folder, which records() reads back.
    // The writer works on the manual scheduler, so nothing is certain to be in the file until that
    // has run.
    AudioRetentionSchedulerTest() {
        VelLogWriter::Options options;
        options.file = logFile;
        options.systemLogSink = &mirror;
        velLog = std::make_unique<VelLogWriter>(std::move(options), scheduler, logQueue);
        installed.emplace(*velLog);
    }
    // The order matters. The scheduler under test goes first because its callbacks use this
    // fixture, then the writer is uninstalled, and the work still queued runs while the writer
    // object exists.
    ~AudioRetentionSchedulerTest() override {
        retention.reset();
        installed.reset();
        scheduler.runUntilIdle();
    }

    // A delivered recording `age` before the test's start, in its day folder of the current folder.
    std::string delivered(Date at) {
        // Formatted in the same zone as the calendar given to the scheduler, so the day folder and
        // the name agree with how a pass dates the recording.
        const std::string stamp = formatRecordingTimestamp(at, zone);
        const std::string base = "recording_" + stamp;
        const fs::path day = root / stamp.substr(0, 4) / stamp.substr(4, 2) / stamp.substr(6, 2);
        // Two files of three bytes each, so a deleted recording adds 2 files and 6 bytes to a
        // report.
        put(day / (base + "_mic.caf"), "mic");
        put(day / (base + "_system.caf"), "sys");
        put(day / (base + "_transcript.json"), "{}");
        return base;
    }
    fs::path mic(const std::string& base) const {
        // "recording_" is ten characters long, so the eight after it are the year, month and day:
        // 20240105 leads to 2024/01/05.
        const std::string stamp = base.substr(10, 8);
        return root / stamp.substr(0, 4) / stamp.substr(4, 2) / stamp.substr(6, 2) / (base + "_mic.caf");
    }
    bool audioKept(const std::string& base) { return fs::exists(mic(base)); }

    // The callbacks read the fixture's members on each call, so changing busy or setting takes
    // effect even in the middle of a pass. queuedOwnership is the exception: it is copied here and
    // must be set before this call. Without a background executor, one of the manual scheduler is
    // used, and time and file work both advance only when the test says so.
    Scheduler& make(int batchSize = 20, Executor* background = nullptr) {
        retention = std::make_unique<Scheduler>(Scheduler::Configuration{
            .retention = [this] { return setting; },
            .mayStart =
                [this](Date) {
                    ++graceChecks;
                    return graceOver;
                },
            .busyReason = [this] { return busy; },
            .ownership = [this]() -> Task<OrphanRecordingSweeper::Ownership> {
                ++ownershipReads;
                // Once true it stays true, so a test can tell after the pass that isRunning() held
                // during it.
                runningSeen = runningSeen || retention->isRunning();
                // Runs after the count has gone up and before the answer is copied, so a hook can
                // pick a slice by its number and still change what this read returns.
                if (onOwnership)
                    onOwnership();
                co_return owned;
            },
            .queuedOwnership = queuedOwnership,
            .locations = &locations,
            .now = [this] { return scheduler.now(); },
            .calendar = Calendar(zone),
            .batchSize = batchSize,
            .mainQueue = &scheduler,
            .background = background ? background : &scheduler.makeExecutor("com.velnor.app.audio-retention"),
        });
        return *retention;
    }

    // Runs one pass to its end on the manual scheduler. It suits only a pass that can finish
    // without waiting for a real thread, as get() needs a finished task.
    Scheduler::Outcome pass(std::string reason = "daily") {
        auto handle = spawn(scheduler, retention->runPass(std::move(reason)));
        scheduler.runUntilIdle();
        EXPECT_TRUE(handle.isDone());
        return handle.get();
    }

    // Lets pending log writes finish, then returns each cleanup record as its level and its
    // context in JSON. The JSON object sorts its keys, so whole lines can be compared.
    std::vector<std::string> records() {
        scheduler.runUntilIdle();
        std::vector<std::string> found;
        for (const auto& event : readLogEvents(logFile))
            if (event.event == "audioRetentionCleanup")
                found.push_back(std::string(event.level == VelLog::Level::warn ? "warn " : "info ") +
                                nlohmann::json(*event.context).dump());
        return found;
    }

    const TimeZone zone = *TimeZone::named("Europe/Moscow");
    const fs::path root = locations.recordingsDirectory();
    // Taken once, so the ages of recordings made from it do not shift when a test advances the
    // clock.
    const Date start = scheduler.now();
    Executor& logQueue = scheduler.makeExecutor("com.velnor.app.vellog");
    const fs::path logFile = home.root() / "logs" / "velnor.log";
    CaptureLogSink mirror;
    std::unique_ptr<VelLogWriter> velLog;
    // Declared after the writer, so that it is also destroyed before it.
    std::optional<VelLog::ScopedWriter> installed;

    AudioRetention setting = AudioRetention::days30;
    bool graceOver = true;
    std::optional<std::string> busy;
    OrphanRecordingSweeper::Ownership owned;
    std::function<std::shared_ptr<const OwnershipIndex>()> queuedOwnership;
    std::function<void()> onOwnership;
    int graceChecks = 0;
    int ownershipReads = 0;
    bool runningSeen = false;
    std::unique_ptr<Scheduler> retention;
};

TEST_F(AudioRetentionSchedulerTest, APassDeletesOnlyOldDeliveredAudioThatNothingHolds) {
    make();
    const std::string old = delivered(start - 40 * 24h);
    const std::string recent = delivered(start - 20 * 24h);
    const std::string queued = delivered(start - 41 * 24h);
    const std::string uploading = delivered(start - 42 * 24h);
    const std::string pendingOne = delivered(start - 43 * 24h);
    const std::string stamp = pendingOne.substr(10, 8);
    // The only one of the kept recordings that is held by a file beside its audio; the others are
    // held through the ownership answer or by their age.
    put(root / stamp.substr(0, 4) / stamp.substr(4, 2) / stamp.substr(6, 2) /
            (pendingOne + "_transcript.pending.json"),
        "{}");
    owned.bases.insert(queued);
    // The entry names the file in a folder "x" where it does not lie, yet the recording is kept:
    // the match goes by its name, not by its full path.
    owned.audioEntries.push_back(
        PendingAudioUploadEntry(Uuid::random(), FileURL::fromPath(root / "x" / (uploading + "_mic.caf")),
                                std::nullopt, 1, "id", std::nullopt, 0, start, start));
    // An empty day, month and year folder, which make up the three folders in the report below.
    // The day folder of the deleted audio stays, as it still holds the transcript.
    fs::create_directories(root / "2020" / "01" / "01");

    const Scheduler::Outcome outcome = pass("launch");
    EXPECT_EQ(outcome, Scheduler::Outcome::finished(Report{1, 2, 6, 0, 3}, false));
    EXPECT_FALSE(audioKept(old));
    for (const auto& kept : {recent, queued, uploading, pendingOne})
        EXPECT_TRUE(audioKept(kept)) << kept;
    EXPECT_TRUE(runningSeen);
    EXPECT_FALSE(retention->isRunning());
    EXPECT_EQ(
        records(),
        (std::vector<std::string>{
            R"(info {"bytes":"6","failures":"0","files":"2","foldersRemoved":"3","interrupted":"false","reason":"launch","recordings":"1","retention":"days30"})"}));

    // Nothing left to do: no record.
    EXPECT_EQ(pass(), Scheduler::Outcome::finished(Report{}, false));
    // A pass that removed nothing and failed at nothing writes no record, so the log still has
    // just the first one.
    EXPECT_EQ(records().size(), 1u);
}

// Each case also trips checks that come later, which proves the order. With "forever" the grace
// period is not over and the app is busy, yet the missing age limit is the reason given; in the
// "grace" case the app is busy as well.
TEST_F(AudioRetentionSchedulerTest, TheChecksComeInOrderAndSkipWithoutTouchingFiles) {
    make();
    const std::string old = delivered(start - 100 * 24h);
    struct Case {
        const char* name;
        AudioRetention setting;
        bool graceOver;
        std::optional<std::string> busy;
        Scheduler::Outcome expected;
    };
    const Case cases[] = {
        {"forever", AudioRetention::forever, false, "идёт запись встречи",
         Scheduler::Outcome::skip(Scheduler::Skip::noAgeLimit(AudioRetention::forever))},
        {"after processing", AudioRetention::deleteAfterProcessing, true, std::nullopt,
         Scheduler::Outcome::skip(Scheduler::Skip::noAgeLimit(AudioRetention::deleteAfterProcessing))},
        {"grace", AudioRetention::days7, false, "идёт запись встречи",
         Scheduler::Outcome::skip(Scheduler::Skip::graceNotOver())},
        {"busy", AudioRetention::days7, true, "идёт запись встречи",
         Scheduler::Outcome::skip(Scheduler::Skip::busy("идёт запись встречи"))},
    };
    for (const Case& c : cases) {
        setting = c.setting;
        graceOver = c.graceOver;
        busy = c.busy;
        EXPECT_EQ(pass(), c.expected) << c.name;
    }
    EXPECT_TRUE(audioKept(old));
    // The skip is decided before the delivery queues are asked for anything.
    EXPECT_EQ(ownershipReads, 0);
    EXPECT_TRUE(records().empty());
}

TEST_F(AudioRetentionSchedulerTest, ABusyLaunchPassIsRetriedUnderItsLabelThenDaily) {
    make();
    busy = "идёт запись встречи";
    retention->start();
    // A second start must not add a second loop; the counts below would double if it did.
    retention->start();
    scheduler.advance(19s);
    EXPECT_EQ(graceChecks, 0);
    // The first look comes 20 seconds after the start, not at once.
    scheduler.advance(1s);
    EXPECT_EQ(graceChecks, 1);
    scheduler.advance(600s);
    EXPECT_EQ(graceChecks, 2); // one loop, every 600 s while busy

    busy.reset();
    // One day past the limit of 30 days, so the next attempt has something to delete and therefore
    // writes a record.
    const std::string old = delivered(scheduler.now() - 31 * 24h);
    scheduler.advance(600s);
    EXPECT_FALSE(audioKept(old));
    ASSERT_EQ(records().size(), 1u);
    // The retry still carries the launch label, because no launch pass had got through until now.
    EXPECT_NE(records()[0].find(R"("reason":"launch")"), std::string::npos);

    // One second short of a day after the pass that ran, so the count must not have moved.
    scheduler.advance(86'399s);
    EXPECT_EQ(graceChecks, 3);
    const std::string later = delivered(scheduler.now() - 31 * 24h);
    scheduler.advance(1s);
    EXPECT_EQ(graceChecks, 4);
    EXPECT_FALSE(audioKept(later));
    EXPECT_NE(records()[1].find(R"("reason":"daily")"), std::string::npos);

    // Without an age limit the next look is a day later, whatever changes meanwhile.
    setting = AudioRetention::forever;
    scheduler.advance(86'400s);
    setting = AudioRetention::days7;
    const std::string newest = delivered(scheduler.now() - 8 * 24h);
    // As long as the retry interval of a busy app. A skip for lack of an age limit is not retried
    // that way, so the recording stays although the setting now covers it.
    scheduler.advance(600s);
    EXPECT_TRUE(audioKept(newest));
    // Together with the 600 seconds above this makes exactly one day since the last look.
    scheduler.advance(86'400s - 600s);
    EXPECT_FALSE(audioKept(newest));
}

// With slices of two, the seven recordings form the groups 0-1, 2-3, 4-5 and 6. The app turns busy
// as ownership is read for the second group; that group is still finished, which gives four
// deleted recordings and leaves 4 to 6.
TEST_F(AudioRetentionSchedulerTest, AppBusyBetweenSlicesEndsThePassAfterTheSliceUnderWay) {
    make(2);
    std::vector<std::string> bases;
    for (int i = 0; i < 7; ++i)
        bases.push_back(delivered(start - (100 - i) * 24h));
    fs::create_directories(root / "2020" / "02" / "02");
    // A recording starts while the second slice is being deleted.
    onOwnership = [this] {
        if (ownershipReads == 2)
            busy = "идёт запись встречи";
    };

    const auto outcome = pass();
    EXPECT_TRUE(outcome.interrupted);
    EXPECT_EQ(outcome.report.recordings, 4);
    // An interrupted pass does not go on to the folder clean-up, so the empty 2020/02/02 made
    // above stays.
    EXPECT_EQ(outcome.report.foldersRemoved, 0);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(audioKept(bases[i]), i >= 4) << i;
    EXPECT_TRUE(fs::exists(root / "2020" / "02" / "02"));
    ASSERT_EQ(records().size(), 1u);
    EXPECT_NE(records()[0].find(R"("interrupted":"true")"), std::string::npos);

    // A change of the setting stops it the same way.
    busy.reset();
    // The setting changes during the first read of this pass. Three recordings are left, so the
    // slice under way takes 4 and 5, and 6 remains.
    onOwnership = [this] { setting = AudioRetention::forever; };
    EXPECT_EQ(pass().report.recordings, 2);
    EXPECT_TRUE(audioKept(bases[6]));
}

// Runs real delivery queues against a pass with slices of two. Ownership is decided slice by slice
// from what the queues hold at that moment, so an upload queued midway still protects its
// recording.
TEST_F(AudioRetentionSchedulerTest, TheDeliveryQueuesAreReadOffTheMainQueueAndAgainOnlyWhenTheyChange) {
    Executor& fileWork = scheduler.makeExecutor("com.velnor.app.audio-retention");
    // The watches are chained: a call from a queue goes through inBackground, then onMain, then to
    // the files. Each notes the calls made on its own executor, so one call can be checked against
    // both.
    ExecutorFileWatch onMain(files, scheduler);
    ExecutorFileWatch inBackground(onMain, fileWork);
    PendingTranscriptQueue transcripts{locations.queueFileURL(PendingTranscriptQueue::fileName), inBackground,
                                       scheduler};
    PendingAudioUploadQueue uploads{locations.queueFileURL(PendingAudioUploadQueue::fileName), inBackground,
                                    scheduler};
    DeadLetterQueue deadLetters{locations.queueFileURL(DeadLetterQueue::fileName), inBackground, scheduler};
    QueuedOwnership queued(transcripts, uploads, deadLetters, inBackground);
    // Has to be set before make(), which copies it into the configuration.
    queuedOwnership = [&] { return queued.current(); };
    // The pass gets the same executor that inBackground watches, or its queue reads would not show
    // up there.
    make(2, &fileWork);

    std::vector<std::string> bases;
    for (int i = 0; i < 7; ++i)
        bases.push_back(delivered(start - (100 - i) * 24h));
    // Holds recording 0 as a waiting transcript, while the dead letter below holds recording 1.
    // The first slice therefore deletes nothing.
    transcripts.enqueueOrThrow(Uuid::random(), StoredTranscriptRequest(), FileURL::fromPath(mic(bases[0])),
                               0);
    deadLetters.append(PendingTranscriptEntry(Uuid::random(), StoredTranscriptRequest(),
                                              FileURL::fromPath(mic(bases[1])), 3, start),
                       "gave up");
    // Before the third slice, an upload of a recording of that slice is queued from another queue.
    onOwnership = [&] {
        // The third slice holds recordings 4 and 5. Recording 5 is queued just as that slice asks
        // for ownership, so an answer kept from the earlier slices would let it be deleted.
        if (ownershipReads == 3)
            fileWork.post([&] {
                uploads.enqueueOrThrow(Uuid::random(), FileURL::fromPath(mic(bases[5])), std::nullopt, 60,
                                       "client", "ru");
            });
    };
    // Filling the queues above may already have touched files, so both logs are measured from here
    // and not from zero.
    const auto mainCalls = onMain.callsOnWatched();
    const auto readsBefore = inBackground.callsOnWatched().size();

    const auto outcome = pass();
    // Seven recordings in slices of two take four reads. The held ones are part of the slices too
    // and are dropped only when their slice is checked.
    EXPECT_EQ(ownershipReads, 4);
    // Seven less the three held ones: 0, 1 and 5.
    EXPECT_EQ(outcome.report.recordings, 4);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(audioKept(bases[i]), i == 0 || i == 1 || i == 5) << i;
    EXPECT_EQ(onMain.callsOnWatched(), mainCalls) << "the main queue touched no file";
    std::map<std::string, int> queueReads;
    const auto background = inBackground.callsOnWatched();
    // Skips the calls made before the pass, then counts reads of JSON files by file name;
    // substr(5) cuts off the leading "read ".
    for (auto call = background.begin() + static_cast<std::ptrdiff_t>(readsBefore); call != background.end();
         ++call)
        if (call->starts_with("read ") && call->ends_with(".json"))
            ++queueReads[fs::path(call->substr(5)).filename().string()];
    // Four slices: each queue read once, the upload queue again after its change (and by the enqueue).
    EXPECT_EQ(queueReads, (std::map<std::string, int>{{std::string(PendingTranscriptQueue::fileName), 1},
                                                      {std::string(DeadLetterQueue::fileName), 1},
                                                      {std::string(PendingAudioUploadQueue::fileName), 3}}));
}

TEST_F(AudioRetentionSchedulerTest, AFailedDeletionRaisesTheRecordToWarn) {
    make();
    const std::string old = delivered(start - 40 * 24h);
    files.fail(sim::FileOperation::remove, root / "2020", EACCES); // nothing there: unaffected
    const std::string stamp = old.substr(10, 8);
    files.fail(sim::FileOperation::remove,
               root / stamp.substr(0, 4) / stamp.substr(4, 2) / stamp.substr(6, 2) / (old + "_mic.caf"),
               EACCES);
    // One of the two files went, with 3 bytes, and the other is the one failure. The pass still
    // finishes and is not marked as interrupted.
    EXPECT_EQ(pass(), Scheduler::Outcome::finished(Report{1, 1, 3, 1, 0}, false));
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].substr(0, 5), "warn ");
}

TEST_F(AudioRetentionSchedulerTest, FileWorkOnAHungFolderLeavesTheMainQueueServing) {
    // Unlike the manual executors, this queue can block without stopping the test's own thread,
    // which the hang below requires.
    SerialQueue fileWork("com.velnor.app.audio-retention");
    make(20, &fileWork);
    const std::string old = delivered(start - 40 * 24h);
    // Listing the root is part of the search for candidates, so the pass stalls before it has
    // deleted anything.
    files.hang(sim::FileOperation::list, root);

    auto handle = spawn(scheduler, retention->runPass("launch"));
    // The main queue runs the pass's steps between the file work until the listing hangs.
    ASSERT_TRUE(scheduler.runUntil([&] { return files.hungCalls() >= 1; }, 30s));
    EXPECT_TRUE(retention->isRunning());
    bool fired = false;
    // A timer on the main queue shows that it keeps serving while the file work is stuck.
    scheduler.postAfter(1s, [&] { fired = true; });
    scheduler.advance(1s);
    EXPECT_TRUE(fired);
    // A second pass meanwhile does nothing.
    EXPECT_EQ(pass(), Scheduler::Outcome::skip(Scheduler::Skip::alreadyRunning()));

    // Lets the stuck listing go on. The pass then completes from where it stood, and the refused
    // second pass has not disturbed it.
    files.releaseHung();
    // The file work runs apart from the manual scheduler, so the test waits for the handle with a
    // time limit instead of running until idle.
    ASSERT_TRUE(scheduler.runUntil([&] { return handle.isDone(); }, 30s));
    EXPECT_EQ(handle.get().report.files, 2);
    EXPECT_FALSE(retention->isRunning());
    EXPECT_FALSE(audioKept(old));
}

} // namespace
} // namespace velnor

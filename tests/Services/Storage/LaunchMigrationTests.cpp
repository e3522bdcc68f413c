/*
 * Checks when the launch migration starts, what it reports to its host and when the launch
 * completion runs. The fixture plays the host: its callbacks flip a relocating flag and append to
 * one event list, so that order can be compared as well as counts. Work waits on a manual
 * scheduler until a test drains it, which leaves room to look at the state between start and end.
 * Two further groups cover the notice texts and the note shown while recordings go to the default
 * folder. The last test carries a whole older installation across, from recordings and queue files
 * to the following launch.
 */
#include "Platform/Sim/FakeFileSystem.hpp"
#include "Platform/Sim/FakeVolumeRoots.hpp"
#include "Services/Delivery/DeadLetterQueue.hpp"
#include "Services/Delivery/PendingAudioUploadQueue.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Services/Storage/LaunchMigration.hpp"
#include "Services/Storage/LegacyStorageMigration.hpp"
#include "Services/Storage/RelocationGate.hpp"
#include "Services/Storage/StorageLocations.hpp"
#include "Support/FileURL.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/StorageLayoutFixture.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/Json.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SystemLog.hpp"
#include "Support/UserDefaults.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sim::FakeFileSystem;
using sim::FakeVolumeRoots;
using sim::FileOperation;
using Outcome = LegacyStorageMigration::Outcome;
using Summary = LegacyStorageMigration::Summary;
using Notice = LaunchMigration::Notice;

std::string url(const fs::path& path) {
    return FileURL::encode(path);
}

// The number must be a single digit. The last group holds eleven zeros, so jobId(2) ends in the
// twelve digits 000000000002 and keeps the UUID shape, while 10 would make thirteen.
std::string jobId(int n) {
    return "00000000-0000-0000-0000-00000000000" + std::to_string(n);
}

// Used both for legacy input and for the expected result after adoption. Comparing whole entries
// therefore shows that the audio path changed and the other members did not.
Json transcriptEntry(int job, const fs::path& audio) {
    return {{"jobId", jobId(job)},
            {"request", {{"title", "Планёрка"}, {"segments", Json::array()}}},
            {"audioURLString", url(audio)},
            {"enqueuedAt", 790000000},
            {"retryCount", 0},
            {"nextAttemptAt", 790000000}};
}

// The storage controller as the launch migration sees it: busy and relocating on demand, and a log of
// what it was told, in order.
class LaunchMigrationTest : public StorageQueuesFixture {
protected:
    // The host callbacks capture the fixture, not the migration, so they stay valid when a test
    // destroys the migration early. The same scheduler is passed in twice and also made the
    // utility executor, so draining it runs the whole migration within the test.
    std::unique_ptr<LaunchMigration> make() {
        LaunchMigration::Host host;
        host.busyReason = [this] { return busy; };
        host.isRelocating = [this] { return relocating; };
        host.beginRelocation = [this](std::string_view title) {
            // The flag is raised here and lowered in endRelocation, so isRelocating answers true
            // during the migration itself as well as during a folder move set up by a test.
            relocating = true;
            ++starts;
            events.push_back("begin " + std::string(title));
        };
        host.endRelocation = [this] {
            relocating = false;
            events.push_back("end");
        };
        host.setProgress = [this](const RecordingsRelocator::Progress& value) {
            events.push_back("progress " + std::to_string(value.filesDone));
        };
        host.refreshRecordingsDirectory = [this] { events.push_back("refresh"); };
        host.showNotice = [this](std::string text, bool isProblem) {
            notices.push_back(Notice{std::move(text), isProblem});
            events.push_back("notice");
        };
        return std::make_unique<LaunchMigration>(locations, transcripts, audio, deadLetters, std::move(host),
                                                 scheduler, utility, scheduler, files, gate);
    }
    // Counts the calls and also logs an event: the count shows that it ran once, the event shows
    // where it fell among the host calls.
    LaunchMigration::Completion completion() {
        return [this] {
            ++completions;
            events.push_back("completion");
        };
    }
    void putRecording(const std::string& name) { put(legacyRecordings / day / name, name); }

    Executor& utility = scheduler.makeExecutor("com.velnor.app.utility");

    std::optional<std::string> busy;
    bool relocating = false;
    int starts = 0;
    int completions = 0;
    std::vector<std::string> events;
    std::vector<Notice> notices;

    // These paths are read from the base fixture's locations, which are constructed before the
    // members of this class.
    const fs::path legacy = locations.legacyDirectory();
    const fs::path legacyRecordings = locations.legacyRecordingsDirectory();
    const fs::path target = locations.defaultRecordingsDirectory();
    const fs::path day = "2025-03-01";
    // Built the same way as the event in beginRelocation, so the two strings compare equal.
    const std::string beginTitle = "begin " + std::string(LaunchMigration::relocationTitle);
};

TEST_F(LaunchMigrationTest, AFreshInstallationIsMarkedDoneWithoutLookingAtDocuments) {
    putRecording("a_mic.caf");
    auto launch = make();
    // Counted after make(), so that calls made while constructing the migration do not enter the
    // comparison.
    const auto calls = files.callCount(FileOperation::any);

    // The first argument says whether the installation looks used. With false the migration is
    // marked done although a recording lies in the legacy folder, and that recording stays where
    // it is.
    launch->runLaunchMigration(false, completion());

    EXPECT_EQ(completions, 1); // at once
    EXPECT_EQ(starts, 0);
    EXPECT_FALSE(scheduler.hasReadyWork());
    EXPECT_EQ(files.callCount(FileOperation::any), calls);
    EXPECT_TRUE(locations.legacyMigrationDone());
    EXPECT_TRUE(fs::exists(legacyRecordings / day / "a_mic.caf"));

    // Done now: later launches and idle moments leave it alone.
    auto next = make();
    // This time the argument is true, so it is the stored done flag that holds the migration back.
    // The completion still runs, which brings the count to two.
    next->runLaunchMigration(true, completion());
    next->retryMigrationIfIdle(scheduler.now() + 1h);
    EXPECT_EQ(completions, 2);
    EXPECT_EQ(starts, 0);
    EXPECT_FALSE(scheduler.hasReadyWork());
}

TEST_F(LaunchMigrationTest, PutOffWhileBusyAndStartedAtTheFirstIdleMoment) {
    putRecording("a_mic.caf");
    // Any reason text counts as busy; the wording plays no part in this test.
    busy = "идёт запись встречи";
    auto launch = make();

    launch->runLaunchMigration(true, completion());

    EXPECT_EQ(completions, 1); // the sweep need not wait for a migration that has not started
    EXPECT_TRUE(launch->migrationDeferred());
    EXPECT_FALSE(scheduler.hasReadyWork());

    // Still busy, or a folder move running: nothing yet.
    launch->retryMigrationIfIdle(scheduler.now() + 5s);
    // The two obstacles are tried one at a time: first the busy reason alone, then a running
    // relocation alone. Either is enough to hold the start back.
    busy.reset();
    relocating = true;
    launch->retryMigrationIfIdle(scheduler.now() + 6s);
    EXPECT_EQ(starts, 0);

    // The first idle moment starts it, however soon.
    relocating = false;
    launch->retryMigrationIfIdle(scheduler.now() + 10s);
    EXPECT_EQ(starts, 1);
    EXPECT_FALSE(launch->migrationDeferred());
    scheduler.runUntilIdle();
    // Still one: the completion ran when the migration was put off, and the later start must not
    // run it again.
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(fs::exists(target / day / "a_mic.caf"));
    EXPECT_TRUE(locations.legacyMigrationDone());
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_FALSE(notices[0].isProblem);
}

TEST_F(LaunchMigrationTest, ALaunchMigrationReportsInOrderAndCompletesAfterItsEnd) {
    putRecording("a_mic.caf");
    putRecording("a_system.caf");
    auto launch = make();

    launch->runLaunchMigration(true, completion());

    // Only the beginning has been reported, because the work itself is still waiting on the
    // scheduler.
    EXPECT_EQ(events, std::vector<std::string>{beginTitle});
    EXPECT_EQ(completions, 0);
    // A second start while it runs is refused.
    launch->retryMigrationIfIdle(scheduler.now() + 2h);
    EXPECT_EQ(starts, 1);

    scheduler.runUntilIdle();

    // Seven is the least possible here: the beginning, two progress reports (0 and 2 files) and
    // the four closing events. Stopping below that keeps the iterator arithmetic that follows
    // within the vector.
    ASSERT_GE(events.size(), 7u);
    EXPECT_EQ(events.front(), beginTitle);
    // The relocation ends before the folder is refreshed and the notice shown, and the completion
    // comes last, so whatever waits for it finds the migration over.
    const std::vector<std::string> tail(events.end() - 4, events.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"end", "refresh", "notice", "completion"}));
    const std::vector<std::string> middle(events.begin() + 1, events.end() - 4);
    EXPECT_EQ(middle.front(), "progress 0");
    EXPECT_EQ(middle.back(), "progress 2");
    // The events are compared as text, which matches numeric order here because the counts have
    // one digit. With ten files "progress 10" would sort before "progress 2".
    EXPECT_TRUE(std::ranges::is_sorted(middle)); // in the order produced
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(
        notices[0],
        (Notice{"Записи Velnor перенесены из «Документов» в ~/.local/share/Velnor/recordings.", false}));
    // The relocation gate must be released by the end of the run.
    EXPECT_FALSE(gate.isActive());
}

TEST_F(LaunchMigrationTest, AnIncompleteMigrationIsRetriedNoSoonerThanHalfAnHourAfterItsStart) {
    putRecording("a_mic.caf");
    // Failing the very first look at the legacy folder makes the run incomplete without moving
    // anything, so the retry has the whole job left.
    files.fail(FileOperation::lstat, legacy, EACCES);
    auto launch = make();
    // The wait is counted from the start of the attempt, so the time is taken before the run and
    // the offsets below are added to it.
    const Date start = scheduler.now();

    launch->runLaunchMigration(true, completion());
    scheduler.runUntilIdle();

    EXPECT_EQ(completions, 1);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0].isProblem);
    EXPECT_TRUE(
        notices[0].text.starts_with("Перенос записей из «Документов» не закончен: нет доступа к старой "
                                    "папке ("));
    EXPECT_TRUE(notices[0].text.ends_with("Velnor попробует снова при следующем запуске. Данные на месте, "
                                          "ничего не потеряно."));

    // 1799 seconds is one short of the half hour and is still refused; the call below with exactly
    // 1800 is accepted.
    for (const auto offset : {10s, 1799s}) {
        launch->retryMigrationIfIdle(start + offset);
        EXPECT_EQ(starts, 1) << offset.count();
    }
    files.clearFaults();
    launch->retryMigrationIfIdle(start + 1800s);
    EXPECT_EQ(starts, 2);
    scheduler.runUntilIdle();
    EXPECT_EQ(completions, 1); // the launch completion ran once
    EXPECT_TRUE(locations.legacyMigrationDone());
    EXPECT_TRUE(fs::exists(target / day / "a_mic.caf"));

    // Far beyond the wait, but the migration is done by now, so no third start follows.
    launch->retryMigrationIfIdle(start + 10h);
    EXPECT_EQ(starts, 2);
}

TEST_F(LaunchMigrationTest, WhenTheControllerIsGoneTheOutcomeIsDroppedButTheCompletionRuns) {
    putRecording("a_mic.caf");
    auto launch = make();
    launch->runLaunchMigration(true, completion());
    // Destroyed after the start but before the scheduler has run, so the queued work has to manage
    // without its owner. The files still move and the gate is released, but progress, end, refresh
    // and notice never reach the host. The completion runs because it does not depend on the
    // migration object.
    launch.reset();

    scheduler.runUntilIdle();

    EXPECT_EQ(events, (std::vector<std::string>{beginTitle, "completion"}));
    EXPECT_TRUE(fs::exists(target / day / "a_mic.caf"));
    EXPECT_FALSE(gate.isActive());
}

TEST(LaunchMigrationNotices, ByOutcome) {
    const fs::path home = "/Users/me";
    const fs::path folder = home / "Music" / "Velnor";
    struct Case {
        Outcome outcome;
        std::optional<Notice> notice;
    };
    // The summary holds files moved, queue entries adopted, whether the old folder was removed,
    // and the new folder. Nothing moved and nothing adopted gives no notice, even if the old
    // folder went; a single adopted entry is enough for one. A folder below the home is shortened
    // to "~", another is shown in full. Problems are joined with "; " and followed by the
    // reassurance that the data is intact, and the notice is flagged as a problem.
    const Case cases[] = {
        {Outcome::notNeeded(), std::nullopt},
        {Outcome::completed(Summary{0, 0, true, folder}), std::nullopt},
        {Outcome::completed(Summary{0, 1, false, folder}),
         Notice{"Записи Velnor перенесены из «Документов» в ~/Music/Velnor.", false}},
        {Outcome::completed(Summary{3, 0, true, "/Volumes/Disk/Rec"}),
         Notice{"Записи Velnor перенесены из «Документов» в /Volumes/Disk/Rec.", false}},
        {Outcome::incomplete({"первое", "второе"}),
         Notice{"Перенос записей из «Документов» не закончен: первое; второе Данные на месте, ничего не "
                "потеряно.",
                true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toString(c.outcome.kind));
        EXPECT_EQ(LaunchMigration::noticeFor(c.outcome, home), c.notice);
    }
}

TEST(LaunchMigrationFallbackNotes, ShownWhileTheDefaultFolderStandsInAndLoggedOncePerReason) {
    ManualScheduler logClock;
    Executor& logQueue = logClock.makeExecutor("com.velnor.app.vellog");
    CaptureLogSink mirror;
    VelLogWriter::Options options;
    // The sink receives a copy of what the writer logs, so the test can count messages in memory.
    options.systemLogSink = &mirror;
    VelLogWriter writer(std::move(options), logClock, logQueue);
    VelLog::ScopedWriter installed(writer);
    // The writer works on its own queue, so that queue must be drained before counting. The count
    // is a running total: it goes from 1 to 2 when a second message is logged.
    const auto logged = [&] {
        logClock.runUntilIdle();
        return std::ranges::count_if(mirror.texts(), [](const std::string& text) {
            return text.find("recordingsFolderFallback") != std::string::npos;
        });
    };
    using Target = StorageLocations::RecordingTarget;
    // The first two targets differ only in the reason, so a new message for the second one is due
    // to the reason and not to the folder.
    const Target unplugged{"/default", Target::Fallback{"/Volumes/Disk/Rec", "диск не подключён"}};
    const Target readOnly{"/default", Target::Fallback{"/Volumes/Disk/Rec", "нет прав на запись"}};
    const Target chosen{"/Volumes/Disk/Rec", std::nullopt};

    auto note = LaunchMigration::noteRecordingTarget(unplugged, std::nullopt);
    EXPECT_EQ(note, "Папка записей недоступна (диск не подключён) — запись идёт в папку по умолчанию");
    // The note returned last time is passed back in. The same reason gives the same note and no
    // second message, and the caller is the one who keeps it between calls.
    note = LaunchMigration::noteRecordingTarget(unplugged, note);
    EXPECT_EQ(logged(), 1);
    note = LaunchMigration::noteRecordingTarget(readOnly, note);
    EXPECT_EQ(note, "Папка записей недоступна (нет прав на запись) — запись идёт в папку по умолчанию");
    EXPECT_EQ(logged(), 2);
    // A target without a fallback clears the note and logs nothing, so the count stays at 2.
    EXPECT_EQ(LaunchMigration::noteRecordingTarget(chosen, note), std::nullopt);
    EXPECT_EQ(logged(), 2);
}

// An installation of an earlier version: recordings in per-day folders of the legacy folder and the three
// queue files beside them, one holding an entry of an older format.
TEST_F(LaunchMigrationTest, AnOlderInstallationIsCarriedOverAtLaunchAndOnlyOnce) {
    const fs::path dayOne = legacyRecordings / "2025-03-01";
    const fs::path dayTwo = legacyRecordings / "2025-03-02";
    const std::vector<std::string> recordingFiles = {
        "2025-03-01/recording_20250301_101500_mic.caf", "2025-03-01/recording_20250301_101500_system.caf",
        "2025-03-01/recording_20250301_101500_transcript.json",
        "2025-03-02/recording_20250302_093000_mic.caf", "2025-03-02/recording_20250302_093000_system.caf"};
    // Each file contains its own relative path, so reading it back in the new folder shows that
    // the right file reached the right place.
    for (const auto& file : recordingFiles)
        put(legacyRecordings / file, file);
    const fs::path firstMic = dayOne / "recording_20250301_101500_mic.caf";
    const fs::path secondMic = dayTwo / "recording_20250302_093000_mic.caf";
    const fs::path secondSystem = dayTwo / "recording_20250302_093000_system.caf";
    // Without its request the entry cannot be adopted. It shares a file with a complete entry, to
    // show that one bad entry does not hold back the good one.
    Json olderFormat = transcriptEntry(5, firstMic);
    olderFormat.erase("request");
    const Json legacyTranscripts = Json::array({transcriptEntry(1, secondMic), olderFormat});
    putJson(locations.legacyQueueFileURL(PendingTranscriptQueue::fileName), legacyTranscripts);
    // The retry count is not zero, so a loss or a reset of it during adoption would show.
    putJson(locations.legacyQueueFileURL(PendingAudioUploadQueue::fileName),
            Json::array({{{"jobId", jobId(2)},
                          {"micURLString", url(secondMic)},
                          {"systemURLString", url(secondSystem)},
                          {"clientJobID", "mac-20250302_093000"},
                          {"retryCount", 3}}}));
    putJson(locations.legacyQueueFileURL(DeadLetterQueue::fileName),
            Json::array({{{"originalEntry", transcriptEntry(3, firstMic)},
                          {"lastError", "HTTP 422"},
                          {"droppedAt", 790000000}}}));
    // Finder metadata must not keep the old folder alive; the test expects that folder to be gone
    // afterwards.
    put(legacy / ".DS_Store");

    auto launch = make();
    // The name alone makes the installation look used, with both other signs false, so the
    // migration goes ahead.
    launch->runLaunchMigration(LegacyStorageMigration::installLooksUsed("Аня", false, false), completion());
    scheduler.runUntilIdle();

    // Recordings in the new folder, the legacy folder gone, the done flag set.
    for (const auto& file : recordingFiles)
        EXPECT_EQ(readFile(target / file), file);
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_TRUE(locations.legacyMigrationDone());
    EXPECT_EQ(locations.recordingsDirectory(), target);

    // Queue entries adopted with their paths following the recordings.
    const fs::path newDayOne = target / "2025-03-01";
    const fs::path newDayTwo = target / "2025-03-02";
    // Job 1 alone is in the queue, now with its path in the new folder; job 5, the older format,
    // is left out.
    EXPECT_EQ(jsonOf(transcripts.fileURL()),
              Json::array({transcriptEntry(1, newDayTwo / "recording_20250302_093000_mic.caf")}));
    const Json upload = jsonOf(audio.fileURL()).at(0);
    EXPECT_EQ(upload.at("micURLString"), url(newDayTwo / "recording_20250302_093000_mic.caf"));
    EXPECT_EQ(upload.at("systemURLString"), url(newDayTwo / "recording_20250302_093000_system.caf"));
    EXPECT_EQ(upload.at("retryCount"), 3);
    EXPECT_EQ(
        jsonOf(deadLetters.fileURL()),
        Json::array({{{"originalEntry", transcriptEntry(3, newDayOne / "recording_20250301_101500_mic.caf")},
                      {"lastError", "HTTP 422"},
                      {"droppedAt", 790000000}}}));
    // The file with the unreadable entry is kept whole beside the current queue.
    std::vector<fs::path> setAside;
    // Found by prefix, since the rest of the name is not fixed by this test.
    for (const auto& entry : fs::directory_iterator(locations.internalDirectory()))
        if (entry.path().filename().string().starts_with("pending_transcripts.json.unreadable-"))
            setAside.push_back(entry.path());
    ASSERT_EQ(setAside.size(), 1u);
    // The copy equals the legacy file as written, with both entries and the old paths, so nothing
    // of the unreadable entry is lost.
    EXPECT_EQ(jsonOf(setAside[0]), legacyTranscripts);

    EXPECT_EQ(completions, 1);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].text,
              "Записи Velnor перенесены из «Документов» в ~/.local/share/Velnor/recordings.");

    // The next launch does nothing.
    const auto calls = files.callCount(FileOperation::any);
    auto next = make();
    next->runLaunchMigration(true, completion());
    EXPECT_EQ(completions, 2);
    EXPECT_EQ(starts, 1);
    EXPECT_FALSE(scheduler.hasReadyWork());
    // An unchanged count means that the done flag is enough to stop the next launch before it
    // touches the file system.
    EXPECT_EQ(files.callCount(FileOperation::any), calls);
}

} // namespace
} // namespace velnor

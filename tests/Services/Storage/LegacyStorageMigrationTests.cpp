/*
 * Checks a single migration run from the legacy folder to the current one: moving recordings,
 * adopting queue entries with their paths rewritten, and removing the old folder. The results are
 * compared at three levels, namely the returned outcome, the files and stored flags, and the log
 * records. Two flags carry the state between runs: whether the migration is done, and whether the
 * legacy recordings folder is still the current one. Faults, name clashes and a space limit make
 * runs stop short, and some tests then run again to see that the rest is finished. The last test
 * covers the signs by which an installation counts as used.
 */
#include "Platform/Sim/FakeFileSystem.hpp"
#include "Platform/Sim/FakeVolumeRoots.hpp"
#include "Services/Delivery/DeadLetterQueue.hpp"
#include "Services/Delivery/PendingAudioUploadQueue.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Services/Storage/LegacyStorageMigration.hpp"
#include "Services/Storage/RelocationGate.hpp"
#include "Services/Storage/StorageLocations.hpp"
#include "Support/FileURL.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/StorageLayoutFixture.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/Fixtures/TokenTestSupport.hpp"
#include "Support/Json.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/UserDefaults.hpp"

#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using sim::FakeFileSystem;
using sim::FakeVolumeRoots;
using sim::FileOperation;
using Outcome = LegacyStorageMigration::Outcome;
using Kind = LegacyStorageMigration::Outcome::Kind;
using Summary = LegacyStorageMigration::Summary;
using Progress = RecordingsRelocator::Progress;

// Takes a single digit: it fills the twelfth place of the last group.
std::string jobId(int n) {
    return "00000000-0000-0000-0000-00000000000" + std::to_string(n);
}

// Serves as queue input and as expected output. Where only the audio argument differs between the
// two, the comparison checks the path rewriting and that the rest is unchanged.
Json transcriptEntry(int job, const fs::path& audio) {
    return {{"jobId", jobId(job)},
            {"request", {{"title", "Планёрка"}, {"segments", Json::array()}}},
            {"audioURLString", FileURL::encode(audio)},
            {"enqueuedAt", 790000000},
            {"retryCount", 0},
            {"nextAttemptAt", 790000000}};
}

class LegacyStorageMigrationTest : public StorageQueuesFixture {
protected:
    // A new migration is built for each call, so nothing is remembered in the object. What a
    // second run knows comes from the stored flags, the queues and the files on disk, as it would
    // at the next launch.
    Outcome run(bool forceCopy = false, const RecordingsRelocator::ProgressCallback& progress = {}) {
        LegacyStorageMigration migration(locations, transcripts, audio, deadLetters, files, gate);
        return migration.run(forceCopy, progress);
    }

    // The latest record of that name, `count` of them written so far: its level, category and context.
    void expectRecord(std::string_view name, VelLog::Level level, VelLog::Category category,
                      const std::optional<VelLog::Context>& context, std::size_t count = 1) {
        // The log collects records over the whole test, so count is the total so far and not the
        // number from the last run. A mismatch leaves this helper before back() is reached, but
        // the calling test goes on.
        const auto records = log.events(name);
        ASSERT_EQ(records.size(), count) << name;
        EXPECT_EQ(records.back().level, level) << name;
        EXPECT_EQ(records.back().category, category) << name;
        EXPECT_EQ(records.back().context, context) << name;
    }

    tokentest::LogCapture log{home.path() / "logs" / "velnor.log"};
    const fs::path legacy = locations.legacyDirectory();
    const fs::path legacyRecordings = locations.legacyRecordingsDirectory();
    const fs::path target = locations.defaultRecordingsDirectory();
    const fs::path day = "2025-03-01";
    const std::string base = "recording_20250301_101500";
};

TEST_F(LegacyStorageMigrationTest, NothingToMigrate) {
    // Done before: the file system is not touched.
    locations.setLegacyMigrationDone();
    // The count before the run is compared with the count after it, so even a harmless look at the
    // legacy folder would fail the test.
    const auto calls = files.callCount(FileOperation::any);
    EXPECT_EQ(run(), Outcome::notNeeded());
    EXPECT_EQ(files.callCount(FileOperation::any), calls);

    // No legacy folder, or a plain file of its name: marked done, the file left alone.
    for (const bool plainFile : {false, true}) {
        SCOPED_TRACE(plainFile);
        // The earlier run set the done flag. Unless it is removed, the next run would return at
        // once without looking at the folder, and the outcome would be the same notNeeded.
        defaults.remove(std::string(StorageLocations::legacyMigrationDoneKey));
        // Set to true beforehand, so that the check below shows the run clearing it rather than
        // finding it clear.
        locations.setLegacyRecordingsInUse(true);
        if (plainFile)
            put(legacy, "notes");
        EXPECT_EQ(run(), Outcome::notNeeded());
        EXPECT_TRUE(locations.legacyMigrationDone());
        EXPECT_FALSE(locations.legacyRecordingsInUse());
        // Covers both passes: in the first no folder may be created, in the second the plain file
        // must survive.
        EXPECT_EQ(fs::exists(legacy), plainFile);
    }
}

TEST_F(LegacyStorageMigrationTest, AFolderThatCannotBeExaminedStaysCurrentAndUntouched) {
    // Kept outside the loop because the log is not emptied between passes: one unreadable record
    // is expected after the first and two after the second.
    std::size_t runs = 0;
    // Access can fail at two points, on examining the folder itself and on listing what it holds.
    // Both must end the same way.
    for (const auto operation : {FileOperation::lstat, FileOperation::list}) {
        SCOPED_TRACE(static_cast<int>(operation));
        put(legacyRecordings / day / (base + "_mic.caf"));
        files.fail(operation, legacy, EACCES);
        int progressCalls = 0;

        const Outcome outcome = run(false, [&](const Progress&) { ++progressCalls; });

        // Cleared within each pass; otherwise the lstat fault would still be active in the second
        // one and hide the list fault.
        files.clearFaults();
        ASSERT_EQ(outcome.kind, Kind::incomplete);
        ASSERT_EQ(outcome.problems.size(), 1u);
        EXPECT_TRUE(outcome.problems[0].starts_with("нет доступа к старой папке ("));
        EXPECT_TRUE(outcome.problems[0].ends_with("). Записи в ней остались на месте; Velnor попробует снова "
                                                  "при следующем запуске."));
        EXPECT_EQ(progressCalls, 0);
        EXPECT_TRUE(locations.legacyRecordingsInUse());
        EXPECT_FALSE(locations.legacyMigrationDone());
        // With the legacy folder marked as in use, the current recordings folder is the old one,
        // so recordings that were not moved can still be found.
        EXPECT_EQ(locations.recordingsDirectory(), legacyRecordings);
        EXPECT_TRUE(fs::exists(legacyRecordings / day / (base + "_mic.caf")));
        EXPECT_FALSE(fs::exists(target));
        expectRecord("legacyMigrationUnreadable", VelLog::Level::warn, VelLog::Category::system, std::nullopt,
                     ++runs);
        // This early stop logs its own record and not the general one for incomplete runs,
        // although the outcome is incomplete.
        EXPECT_TRUE(log.events("legacyMigrationIncomplete").empty());
    }
}

TEST_F(LegacyStorageMigrationTest, TheLegacyFolderGoesOnlyWhenNothingOfTheUsersIsLeft) {
    // An empty recordings folder and Finder's metadata are nothing worth keeping.
    put(legacy / ".DS_Store");
    // An empty day folder has no file to move, so zero files are counted and the folder still
    // goes.
    fs::create_directories(legacyRecordings / day);
    put(legacyRecordings / ".DS_Store");
    EXPECT_EQ(run(), Outcome::completed(Summary{0, 0, true, target}));
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_TRUE(locations.legacyMigrationDone());
    expectRecord("legacyMigrationDone", VelLog::Level::info, VelLog::Category::system,
                 VelLog::Context{{"files", "0"}, {"queueEntries", "0"}, {"removedOldFolder", "true"}});

    // A file of the user's keeps the folder, and the file itself.
    defaults.remove(std::string(StorageLocations::legacyMigrationDoneKey));
    put(legacy / "заметки.txt", "мои заметки");
    put(legacyRecordings / day / (base + "_mic.caf"));
    // One recording moved, nothing adopted, and the old folder kept because of the user's note.
    EXPECT_EQ(run(), Outcome::completed(Summary{1, 0, false, target}));
    EXPECT_EQ(readFile(legacy / "заметки.txt"), "мои заметки");
    expectRecord("legacyMigrationDone", VelLog::Level::info, VelLog::Category::system,
                 VelLog::Context{{"files", "1"}, {"queueEntries", "0"}, {"removedOldFolder", "false"}}, 2);
    // The recordings subfolder goes once it is empty, even though the folder above it stays.
    EXPECT_FALSE(fs::exists(legacyRecordings));
    EXPECT_TRUE(fs::exists(target / day / (base + "_mic.caf")));
}

TEST_F(LegacyStorageMigrationTest, MovesRecordingsWithProgressAndAdoptsEachJobOnce) {
    const fs::path mic = legacyRecordings / day / (base + "_mic.caf");
    const fs::path system = legacyRecordings / day / (base + "_system.caf");
    put(mic, "mic-track");
    put(system, "system-track");
    // Job 2 is queued already in the current queue; the legacy copy must not add it again.
    putJson(transcripts.fileURL(), Json::array({transcriptEntry(2, target / "x_mic.caf")}));
    // The legacy copy of job 2 names another audio file than the queued one, so the result shows
    // which of the two was kept.
    putJson(locations.legacyQueueFileURL(PendingTranscriptQueue::fileName),
            Json::array({transcriptEntry(1, mic), transcriptEntry(2, mic)}));
    std::vector<Progress> progress;

    const Outcome outcome = run(false, [&](const Progress& value) { progress.push_back(value); });

    // Two files moved but one entry adopted: of the two legacy jobs, job 2 was already queued and
    // is not counted.
    EXPECT_EQ(outcome, Outcome::completed(Summary{2, 1, true, target}));
    EXPECT_EQ(readFile(target / day / (base + "_mic.caf")), "mic-track");
    EXPECT_EQ(readFile(target / day / (base + "_system.caf")), "system-track");
    // The entry already queued keeps its place and its path. Job 1 is added after it, with its
    // path following the recording to the new folder.
    EXPECT_EQ(jsonOf(transcripts.fileURL()),
              Json::array({transcriptEntry(2, target / "x_mic.caf"),
                           transcriptEntry(1, target / day / (base + "_mic.caf"))}));
    // At least a first and a last report are needed, since both ends are looked at below. The
    // first comes before any file has moved, but already knows the total.
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front().filesDone, 0);
    EXPECT_EQ(progress.front().filesTotal, 2);
    EXPECT_EQ(progress.back().filesDone, 2);
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_TRUE(locations.legacyMigrationDone());
    EXPECT_FALSE(gate.isActive());
}

TEST_F(LegacyStorageMigrationTest, EveryFileOfTheLegacyRecordingsFolderMoves) {
    // The folder was the application's own: what is not taken for a recording goes along all the same.
    put(legacyRecordings / day / (base + "_mic.caf"), "mic");
    put(legacyRecordings / day / "заметка.txt", "note");
    put(legacyRecordings / "старое" / "export.wav", "wav");
    std::vector<Progress> progress;

    const Outcome outcome = run(false, [&](const Progress& value) { progress.push_back(value); });

    EXPECT_EQ(outcome, Outcome::completed(Summary{3, 0, true, target}));
    EXPECT_EQ(readFile(target / day / (base + "_mic.caf")), "mic");
    EXPECT_EQ(readFile(target / day / "заметка.txt"), "note");
    EXPECT_EQ(readFile(target / "старое" / "export.wav"), "wav");
    EXPECT_FALSE(fs::exists(legacy));
    ASSERT_FALSE(progress.empty());
    // Files done and total, then bytes done and total. The contents "mic", "note" and "wav" have
    // 3, 4 and 3 bytes, which makes 10.
    EXPECT_EQ(progress.front(), (Progress{0, 3, 0, 10}));
    EXPECT_EQ(progress.back(), (Progress{3, 3, 10, 10}));
}

TEST_F(LegacyStorageMigrationTest, AFileThatCannotFollowIsReportedAndKeepsTheLegacyFolderCurrent) {
    put(legacyRecordings / day / (base + "_mic.caf"), "mic");
    put(legacyRecordings / "заметка.txt", "мои заметки");
    // Same name, different content: the move may neither overwrite this file nor drop the one it
    // came to replace.
    put(target / "заметка.txt", "другая заметка");

    // The clash does not stop the other file, so one is moved and one is reported. Because a file
    // stays behind, the old folder remains current and the migration is not marked done.
    EXPECT_EQ(run(), Outcome::incomplete({"не удалось перенести файлов записей: 1 (в новой папке уже есть "
                                          "другой файл с таким именем)"}));
    EXPECT_EQ(readFile(legacyRecordings / "заметка.txt"), "мои заметки");
    EXPECT_EQ(readFile(target / "заметка.txt"), "другая заметка");
    EXPECT_TRUE(fs::exists(target / day / (base + "_mic.caf")));
    EXPECT_TRUE(locations.legacyRecordingsInUse());
    EXPECT_FALSE(locations.legacyMigrationDone());
    expectRecord("legacyMigrationFilesFailed", VelLog::Level::error, VelLog::Category::system,
                 VelLog::Context{{"failed", "1"}, {"moved", "1"}});
    expectRecord("legacyMigrationIncomplete", VelLog::Level::warn, VelLog::Category::system,
                 VelLog::Context{{"problems", "1"}});
}

TEST_F(LegacyStorageMigrationTest, ACustomFolderNestedWithTheLegacyRecordingsIsRefused) {
    // Nesting is tried both ways: a target inside the legacy recordings, and a target that
    // contains them.
    for (const fs::path& custom : {legacyRecordings / "inner", legacy}) {
        SCOPED_TRACE(custom);
        put(legacyRecordings / day / (base + "_mic.caf"));
        locations.setRecordingsDirectory(custom);

        const Outcome outcome = run();

        // The refusal counts the one recording as not moved and leaves it in place, which is why
        // the second pass finds the same starting point.
        EXPECT_EQ(outcome, Outcome::incomplete({"не удалось перенести файлов записей: 1 (одна из папок лежит "
                                                "внутри другой)"}));
        EXPECT_TRUE(locations.legacyRecordingsInUse());
        EXPECT_FALSE(locations.legacyMigrationDone());
        EXPECT_TRUE(fs::exists(legacyRecordings / day / (base + "_mic.caf")));
    }
}

TEST_F(LegacyStorageMigrationTest, ACustomFolderThatIsTheLegacyRecordingsFolderKeepsThemThere) {
    const fs::path mic = legacyRecordings / day / (base + "_mic.caf");
    put(mic);
    putJson(locations.legacyQueueFileURL(PendingTranscriptQueue::fileName),
            Json::array({transcriptEntry(1, mic)}));
    // Another spelling of the same folder.
    locations.setRecordingsDirectory(legacy / "." / "recordings");

    // Source and target are the same folder, so no file counts as moved. The queue entry is still
    // adopted, with its path unchanged, and the old folder stays because the recordings live in
    // it. The migration is complete all the same.
    EXPECT_EQ(run(), Outcome::completed(Summary{0, 1, false, locations.migrationTargetDirectory()}));
    EXPECT_TRUE(fs::exists(mic));
    EXPECT_EQ(jsonOf(transcripts.fileURL()), Json::array({transcriptEntry(1, mic)}));
    EXPECT_TRUE(locations.legacyMigrationDone());
}

TEST_F(LegacyStorageMigrationTest, AFullDiskStopsTheMoveNotTheQueuesAndTheNextRunFinishes) {
    const std::string bytes(100, 'a');
    for (const char* name : {"a_mic.caf", "b_mic.caf", "c_mic.caf"})
        put(legacyRecordings / day / name, bytes);
    putJson(locations.legacyQueueFileURL(DeadLetterQueue::fileName),
            Json::array({{{"originalEntry", transcriptEntry(4, legacyRecordings / day / "c_mic.caf")}}}));
    // Room for 150 bytes and files of 100: a_mic.caf fits and leaves 50, so b_mic.caf does not.
    files.limitSpace(target, 150);

    // Copying is forced because a rename within one volume would take no new space, and the limit
    // would not be met.
    const Outcome first = run(true);

    ASSERT_EQ(first.kind, Kind::incomplete);
    ASSERT_EQ(first.problems.size(), 1u);
    // The text is checked at both ends; the number of failed files is checked through the log
    // record further down.
    EXPECT_TRUE(first.problems[0].starts_with("не удалось перенести файлов записей: "));
    EXPECT_TRUE(first.problems[0].ends_with(" (не хватает места на диске)"));
    EXPECT_TRUE(fs::exists(target / day / "a_mic.caf"));
    EXPECT_TRUE(fs::exists(legacyRecordings / day / "b_mic.caf"));
    EXPECT_TRUE(fs::exists(legacyRecordings / day / "c_mic.caf"));
    EXPECT_EQ(jsonOf(deadLetters.fileURL()).size(), 1u); // adopted all the same
    // The legacy queue file is removed once its entries are adopted, so the next run cannot adopt
    // them again.
    EXPECT_FALSE(fs::exists(locations.legacyQueueFileURL(DeadLetterQueue::fileName)));
    EXPECT_TRUE(locations.legacyRecordingsInUse());
    EXPECT_FALSE(locations.legacyMigrationDone());
    EXPECT_FALSE(gate.isActive());
    // One failure is counted although two files stay behind: the move stops at b_mic.caf and does
    // not try c_mic.caf.
    expectRecord("legacyMigrationFilesFailed", VelLog::Level::error, VelLog::Category::system,
                 VelLog::Context{{"failed", "1"}, {"moved", "1"}});
    expectRecord("legacyMigrationIncomplete", VelLog::Level::warn, VelLog::Category::system,
                 VelLog::Context{{"problems", "1"}});
    EXPECT_TRUE(log.events("legacyMigrationDone").empty());

    // With room again the second run does only what the first could not.
    files.clearFaults();
    // The two files left over, b and c, are moved. No queue entry is counted, because the dead
    // letter was adopted by the first run.
    EXPECT_EQ(run(true), Outcome::completed(Summary{2, 0, true, target}));
    for (const char* name : {"a_mic.caf", "b_mic.caf", "c_mic.caf"})
        EXPECT_EQ(readFile(target / day / name), bytes);
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_FALSE(locations.legacyRecordingsInUse());
    expectRecord("legacyMigrationDone", VelLog::Level::info, VelLog::Category::system,
                 VelLog::Context{{"files", "2"}, {"queueEntries", "0"}, {"removedOldFolder", "true"}});
}

TEST_F(LegacyStorageMigrationTest, AnUnreadableCurrentQueueKeepsItsLegacyFileForTheNextRun) {
    const fs::path mic = legacyRecordings / day / (base + "_mic.caf");
    put(mic);
    // The current queue already holds a job, so a run that took the unreadable file for an empty
    // queue would lose job 3.
    putJson(transcripts.fileURL(), Json::array({transcriptEntry(3, target / "x_mic.caf")}));
    const fs::path legacyTranscripts = locations.legacyQueueFileURL(PendingTranscriptQueue::fileName);
    putJson(legacyTranscripts, Json::array({transcriptEntry(1, mic)}));
    putJson(locations.legacyQueueFileURL(PendingAudioUploadQueue::fileName),
            Json::array(
                {{{"jobId", jobId(2)}, {"micURLString", FileURL::encode(mic)}, {"clientJobID", "mac-1"}}}));
    // Only reading this one queue file fails. The recordings and the upload queue are unaffected
    // and should get through.
    files.fail(FileOperation::read, transcripts.fileURL(), EACCES);

    const Outcome outcome = run();

    files.clearFaults();
    EXPECT_EQ(outcome,
              Outcome::incomplete({"не удалось перенести очередь «отправка расшифровок» (текущая "
                                   "очередь pending_transcripts.json не читается — перенос отложен)"}));
    EXPECT_TRUE(fs::exists(legacyTranscripts));
    EXPECT_TRUE(fs::exists(target / day / (base + "_mic.caf")));
    // The queues are adopted independently: the upload entry has arrived, with its path rewritten,
    // although the transcript queue was put off.
    EXPECT_EQ(jsonOf(audio.fileURL()).at(0).at("micURLString"),
              FileURL::encode(target / day / (base + "_mic.caf")));
    // Every recording moved, so the legacy folder is no longer current.
    EXPECT_FALSE(locations.legacyRecordingsInUse());
    EXPECT_FALSE(locations.legacyMigrationDone());
    const auto adoptFailed = log.only("legacyQueueAdoptFailed");
    ASSERT_TRUE(adoptFailed);
    EXPECT_EQ(adoptFailed->level, VelLog::Level::error);
    EXPECT_EQ(adoptFailed->category, VelLog::Category::queue);
    ASSERT_TRUE(adoptFailed->context);
    EXPECT_EQ(adoptFailed->context->at("queue"), "pending_transcripts.json");
    // The error text is only required to be present, while the size check below shows that the
    // record holds nothing besides the queue and the error.
    EXPECT_FALSE(adoptFailed->context->at("error").empty());
    EXPECT_EQ(adoptFailed->context->size(), 2u);
    EXPECT_TRUE(log.events("legacyMigrationFilesFailed").empty()); // the recordings went fine
    expectRecord("legacyMigrationIncomplete", VelLog::Level::warn, VelLog::Category::system,
                 VelLog::Context{{"problems", "1"}});

    // The recording moved in the first run, so no file is counted now. The entry left behind is
    // adopted, and the old folder can finally go.
    EXPECT_EQ(run(), Outcome::completed(Summary{0, 1, true, target}));
    // Job 3, which was there before, and the newly adopted job 1.
    EXPECT_EQ(jsonOf(transcripts.fileURL()).size(), 2u);
}

TEST(LegacyStorageMigrationInstall, LooksUsed) {
    struct Case {
        const char* userName;
        bool setupCompleted;
        bool dataFolder;
        bool used;
    };
    // A name made up of spaces, tabs and line breaks counts as no name. After that each sign is
    // tried alone, and any one of the three is enough.
    const Case cases[] = {
        {" \t\n ", false, false, false}, {"", false, false, false}, {" Аня ", false, false, true},
        {"", true, false, true},         {"", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.userName);
        EXPECT_EQ(LegacyStorageMigration::installLooksUsed(c.userName, c.setupCompleted, c.dataFolder),
                  c.used);
    }
}

} // namespace
} // namespace velnor

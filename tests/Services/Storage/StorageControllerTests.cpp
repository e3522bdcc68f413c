/*
 * Exercises StorageController: planning a change of the recordings folder, carrying it out,
 * migrating at launch, checking the folder's state and revealing it. Most tests stage files under
 * oldRoot, the default folder, get a plan from prepareChange, hand it to apply, and then compare
 * the disk, the queue files, the notice and the gate. Calls that act on the controller go through
 * onMain, and background work advances as the test runs the scheduler, so a test can inspect the
 * state between starting a move and its end. The temporary home, locations, defaults, file faults
 * and busy reason are shared by the helpers and the controller within a test.
 */
#include "Platform/Sim/RecordingWorkspace.hpp"
#include "Support/Async.hpp"
#include "Support/FileURL.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/StorageControllerFixture.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sim::FileOperation;
using Plan = StorageController::ChangePlan;
using Refusal = Plan::Refusal;
using Notice = StorageController::Notice;
using Progress = StorageController::Progress;
using FolderState = StorageController::FolderState;

// Returns paths relative to the root, so one expected list fits any temporary home. Directory
// iteration has no fixed order, hence the sort before lists are compared. Directories are left
// out, so an emptied folder that still exists has to be checked separately. A missing root gives
// an empty list instead of the exception the iterator would throw.
std::vector<std::string> filesBelow(const fs::path& root) {
    std::vector<std::string> found;
    if (!fs::exists(root))
        return found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            found.push_back(entry.path().lexically_relative(root).string());
    std::ranges::sort(found);
    return found;
}

// Builds a repeatable identifier by writing n into the last byte and leaving the rest zero. The
// cast keeps the low eight bits, so numbers from 0 to 255 give distinct identifiers; 256 would
// equal 0.
Uuid id(int n) {
    Uuid::Bytes bytes{};
    bytes[15] = static_cast<std::uint8_t>(n);
    return Uuid(bytes);
}

// One entry of the transcript queue, also used as the original entry inside a dead letter. The
// retry count is nonzero so that a rewrite which rebuilt the entry, rather than changing just its
// audio address, would show up.
nlohmann::json transcriptElement(int job, const fs::path& audio) {
    return {{"jobId", id(job).toString()},
            {"request", {{"title", "Планёрка"}, {"segments", Json::array()}}},
            {"audioURLString", FileURL::encode(audio)},
            {"retryCount", 2}};
}

class StorageControllerTest : public StorageControllerFixture {
protected:
    // Starts prepareChange on the main executor, then runs the scheduler from the test until the
    // answer is there. It stops as soon as the plan is done rather than at idle, so it can also be
    // called while a move is still pending.
    Plan plan(const fs::path& folder) {
        auto handle = onMain([&] { return spawn(scheduler, controller.prepareChange(folder)); });
        EXPECT_TRUE(scheduler.runUntil([&] { return handle.isDone(); }, 30s));
        return handle.get();
    }

    // Returns after the scheduler has gone idle, so the move, the queue updates and the final
    // notice can be checked straight away. Tests that need the state in the middle of a move call
    // the controller's apply themselves.
    void apply(const Plan& plan, bool moveExisting) {
        onMain([&] { controller.apply(plan, moveExisting); });
        scheduler.runUntilIdle();
    }

    // Runs pending work before reading, so that log lines still waiting to be written are
    // included. The file holds one JSON object per line; no file yet means no events.
    std::vector<VelLog::Event> events() {
        scheduler.runUntilIdle();
        std::vector<VelLog::Event> result;
        if (!fs::exists(*writer->file()))
            return result;
        std::istringstream in(readFile(*writer->file()));
        for (std::string line; std::getline(in, line);)
            result.push_back(VelLog::Event::fromJson(nlohmann::json::parse(line)));
        return result;
    }

    // Two finished recordings and an unfinished one (three files), with a file of the user's own in
    // the root and one in a day folder.
    void stageMixedFolder(const fs::path& root) {
        // Sizes matter to the tests: the seven recording files hold 4 + 2 + 6 + 2 + 2 + 3 + 2 = 21
        // bytes, and the user's two files add 5 and 4. With those two the folder has nine files.
        put(root / "2025/03/01/recording_A_mic.caf", "aaaa");
        put(root / "2025/03/01/recording_A_transcript.json", "{}");
        put(root / "2025/03/02/recording_B_merged.m4a", "bbbbbb");
        put(root / "2025/03/02/recording_B_transcript.json", "{}");
        put(root / "2025/03/03/recording_C_mic.caf", "cc");
        put(root / "2025/03/03/recording_C_system.caf", "ccc");
        put(root / "2025/03/03/recording_C.job.json", "{}");
        put(root / "song.mp3", "la-la");
        put(root / "2025/03/02/note.txt", "mine");
    }
};

// The last two digits decide first: 11, 12, 14 and 111 take "файлов" although they end in 1, 2 or
// 4. Otherwise the last digit decides, so 21 and 1001 take "файл", 22 takes "файла", and 0 and 5
// take "файлов".
TEST(StorageControllerFilesText, RussianPluralForms) {
    const std::pair<int, const char*> cases[] = {
        {0, "0 файлов"}, {1, "1 файл"},     {2, "2 файла"},      {4, "4 файла"},
        {5, "5 файлов"}, {11, "11 файлов"}, {12, "12 файлов"},   {14, "14 файлов"},
        {21, "21 файл"}, {22, "22 файла"},  {111, "111 файлов"}, {1001, "1001 файл"},
    };
    for (const auto& [count, text] : cases)
        EXPECT_EQ(StorageController::filesText(count), text) << count;
}

// Runs prepareChange against one folder after another that must be refused, and checks that the
// plan then carries the refusal and the old directory but no counts, warnings or file lists. The
// table is ordered by precedence: its first two rows offer the current folder, which would be
// refused as the same folder if being busy did not come first.
TEST_F(StorageControllerTest, RefusalsComeInOrderWithNothingElseInThePlan) {
    stageMixedFolder(oldRoot);
    const fs::path fileInTheWay = home.path() / "Music" / "file";
    put(fileInTheWay);
    fs::create_directories(home.path() / "links");
    fs::create_symlink(oldRoot, home.path() / "links" / "recordings");
    const std::string waitForMove = "Идёт перенос записей — подождите, пока он закончится.";
    // The shell supplies just the middle of the sentence, "идёт запись встречи"; the controller
    // puts "Сейчас" before it and adds when the change will be possible.
    const std::string recordingNow =
        "Сейчас идёт запись встречи. Сменить папку можно, когда запись и обработка закончатся.";

    struct Case {
        const char* name;
        fs::path folder;
        std::optional<std::string> busyReason;
        bool relocating;
        Refusal expected;
    };
    // Nesting is refused in both directions. The row for song.mp3 names a regular file, which
    // would be unusable as a folder too, so it also shows that nesting is reported ahead of that.
    // The last row takes its text from writeProblem, so the refusal must pass that explanation on
    // unchanged.
    const Case cases[] = {
        // A move running wins over the shell's reason, and both over every check of the folder.
        {"moving and recording", oldRoot, "идёт запись встречи", true, {Refusal::Kind::busy, waitForMove}},
        {"recording", oldRoot, "идёт запись встречи", false, {Refusal::Kind::busy, recordingNow}},
        {"the current folder", oldRoot, {}, false, {Refusal::Kind::sameFolder, ""}},
        {"the current folder spelled otherwise",
         oldRoot / "2025" / "..",
         {},
         false,
         {Refusal::Kind::sameFolder, ""}},
        {"the current folder through a link",
         home.path() / "links" / "recordings",
         {},
         false,
         {Refusal::Kind::sameFolder, ""}},
        {"inside the current folder", oldRoot / "2025" / "03", {}, false, {Refusal::Kind::nested, ""}},
        {"a file inside the current folder", oldRoot / "song.mp3", {}, false, {Refusal::Kind::nested, ""}},
        {"around the current folder", oldRoot.parent_path(), {}, false, {Refusal::Kind::nested, ""}},
        {"a file in the way",
         fileInTheWay,
         {},
         false,
         {Refusal::Kind::unusable, *locations.writeProblem(fileInTheWay)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        busy = c.busyReason;
        if (c.relocating)
            onMain([&] { controller.beginRelocation("Переносим записи…"); });
        // Being busy is known without looking at a folder, so changeBlockedReason gives the same
        // text as the plan's refusal. For a refusal that concerns the chosen folder it must be
        // empty.
        onMain([&] {
            EXPECT_EQ(controller.changeBlockedReason(),
                      c.expected.kind == Refusal::Kind::busy ? std::optional(c.expected.text) : std::nullopt);
        });

        const Plan result = plan(c.folder);
        ASSERT_TRUE(result.refusal);
        EXPECT_EQ(*result.refusal, c.expected);
        EXPECT_EQ(result.oldDirectory, oldRoot);
        EXPECT_TRUE(result.warnings.empty());
        EXPECT_EQ(result.existingFiles, 0);
        EXPECT_EQ(result.existingBytes, 0);
        EXPECT_EQ(result.unfinishedRecordings, 0);
        EXPECT_TRUE(result.otherFiles.empty());

        // A refused plan is never carried out.
        busy.reset();
        // Both reasons for being busy are lifted first; otherwise apply could be stopped by them,
        // and the test would not show that the refusal stored in the plan is enough. Ending the
        // relocation also gives the next row a clean start.
        if (c.relocating)
            onMain([&] { controller.endRelocation(); });
        apply(result, true);
        EXPECT_FALSE(controller.notice().get());
        EXPECT_EQ(locations.recordingsDirectory(), oldRoot);
    }
    // After all rows the gate is free and the nine staged files are still in place, although apply
    // was asked to move them each time.
    EXPECT_FALSE(gate.isActive());
    EXPECT_EQ(filesBelow(oldRoot).size(), 9u);
}

// Planning must recognise what belongs to the application and leave the user's own files out of
// the totals, because the totals describe what a move would take along.
TEST_F(StorageControllerTest, PlanCountsRecordingsAndListsOtherFilesApart) {
    stageMixedFolder(oldRoot);
    put(oldRoot / "Расшифровки" / "Встреча.md", "md"); // the application's own item
    const fs::path inDocuments = home.folders().documents() / "Записи";

    // The extra "." and the trailing separator must not survive into newDirectory, or later
    // comparisons of paths would see a different folder.
    const Plan result = plan(inDocuments / "." / "");
    EXPECT_FALSE(result.refusal);
    EXPECT_EQ(result.newDirectory, inDocuments);
    EXPECT_TRUE(fs::is_directory(inDocuments)); // the write check made it
    EXPECT_EQ(result.warnings, std::vector{RecordingsFolderWarning::documentsOrDesktop});
    // The seven staged recording files plus the Markdown transcript make eight, and its two bytes
    // bring the sum from 21 to 23. Recording C counts once as unfinished although it consists of
    // three files.
    EXPECT_EQ(result.existingFiles, 8);
    EXPECT_EQ(result.existingBytes, 4 + 2 + 6 + 2 + 2 + 3 + 2 + 2);
    EXPECT_EQ(result.unfinishedRecordings, 1);
    // Paths are relative to the old folder and in sorted order; the sizes are those of "mine" and
    // "la-la".
    EXPECT_EQ(result.otherFiles,
              (std::vector<RecordingInventory::Item>{{"2025/03/02/note.txt", 4}, {"song.mp3", 5}}));
}

// Follows one full move from apply to the end, through three stages: the state right after apply
// returns, a second plan made during the move, and the final state of disk, observables and queue
// files.
TEST_F(StorageControllerTest, MoveReportsProgressInOrderOnTheMainExecutorAndQueuesFollow) {
    stageMixedFolder(oldRoot);
    const fs::path elsewhere = home.path() / "elsewhere.m4a";
    const fs::path movedAudio = oldRoot / "2025/03/03/recording_C_mic.caf";
    const fs::path systemTrack = oldRoot / "2025/03/03/recording_C_system.caf";
    // The three queues keep audio addresses in different places: at the top level, in separate
    // microphone and system fields, and nested in originalEntry. The entry for elsewhere.m4a lies
    // outside the old folder and must come through untouched.
    put(locations.queueFileURL(PendingTranscriptQueue::fileName),
        nlohmann::json::array({transcriptElement(1, movedAudio), transcriptElement(2, elsewhere)}).dump());
    put(locations.queueFileURL(PendingAudioUploadQueue::fileName),
        nlohmann::json::array({{{"jobId", id(3).toString()},
                                {"micURLString", FileURL::encode(movedAudio)},
                                {"systemURLString", FileURL::encode(systemTrack)},
                                {"clientJobID", "mac-1"}}})
            .dump());
    put(locations.queueFileURL(DeadLetterQueue::fileName),
        nlohmann::json::array(
            {{{"originalEntry", transcriptElement(4, movedAudio)}, {"lastError", "HTTP 422"}}})
            .dump());

    const Plan result = plan(newRoot);
    ASSERT_FALSE(result.refusal);

    std::vector<Progress> seen;
    std::vector<bool> seenOnMain;
    // The observer notes its executor on every call, including the one that clears the progress;
    // the empty value is kept out of the list so that seen.back() is the last real report.
    auto watch = controller.progress().observe([&](const std::optional<Progress>& progress) {
        seenOnMain.push_back(scheduler.isCurrent());
        if (progress)
            seen.push_back(*progress);
    });
    // Calls the controller directly instead of the apply helper, which would run the scheduler
    // until the move was over and hide the state checked next.
    onMain([&] { controller.apply(result, true); });

    // The folder is stored at once; the move waits for the utility pool.
    EXPECT_EQ(locations.recordingsDirectory(), newRoot);
    EXPECT_EQ(controller.recordingsDirectory().get(), newRoot);
    EXPECT_TRUE(controller.isRelocating().get());
    EXPECT_EQ(controller.relocationTitle().get(), "Переносим записи…");
    EXPECT_TRUE(gate.isActive());
    onMain(
        [&] { EXPECT_EQ(controller.changeBlockedReason(), std::string(StorageController::relocatingText)); });
    // The first move is still pending here, so a plan for an unrelated folder must come back as
    // busy. The plan helper stops at the plan's own answer and does not wait for the move.
    const Plan duringMove = plan(home.path() / "Other");
    ASSERT_TRUE(duringMove.refusal);
    EXPECT_EQ(duringMove.refusal->kind, Refusal::Kind::busy);

    scheduler.runUntilIdle();
    std::vector<int> done;
    for (const auto& progress : seen) {
        done.push_back(progress.filesDone);
        EXPECT_EQ(progress.filesTotal, 7);
        EXPECT_EQ(progress.bytesTotal, 21);
    }
    // There is a report before the first file and one after each of the seven, so the counts run
    // from 0 to 7 without gaps or repeats. The totals stay at 7 files and 21 bytes throughout; the
    // two files of the user are not part of them.
    EXPECT_EQ(done, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(seen.back().bytesDone, 21);
    EXPECT_TRUE(std::ranges::all_of(seenOnMain, [](bool onMain) { return onMain; }));

    // The end of the move has to undo all that its start set: the flag, the title, the progress
    // and the gate. A gate left active would go on reporting a move that is over.
    EXPECT_FALSE(controller.isRelocating().get());
    EXPECT_EQ(controller.relocationTitle().get(), "");
    EXPECT_FALSE(controller.progress().get());
    EXPECT_FALSE(gate.isActive());
    EXPECT_EQ(controller.notice().get(), (Notice{"Записи перенесены в ~/Music/Записи: 7 файлов.", false}));
    EXPECT_TRUE(locations.leftoverFolders().empty());

    // Other files stay; so do the folders holding them; emptied day folders go; the root stays.
    EXPECT_EQ(filesBelow(oldRoot), (std::vector<std::string>{"2025/03/02/note.txt", "song.mp3"}));
    EXPECT_FALSE(fs::exists(oldRoot / "2025/03/01"));
    EXPECT_FALSE(fs::exists(oldRoot / "2025/03/03"));
    EXPECT_EQ(filesBelow(newRoot).size(), 7u);

    const auto newAudio = FileURL::encode(newRoot / "2025/03/03/recording_C_mic.caf");
    const auto pending =
        nlohmann::json::parse(readFile(locations.queueFileURL(PendingTranscriptQueue::fileName)));
    // Entries must point to the new place of their audio, or the queues would later look for files
    // that have left the old folder.
    EXPECT_EQ(pending[0]["audioURLString"], newAudio);
    EXPECT_EQ(pending[0]["retryCount"], 2); // the rest of the entry as it was
    EXPECT_EQ(pending[1]["audioURLString"], FileURL::encode(elsewhere));
    const auto uploads =
        nlohmann::json::parse(readFile(locations.queueFileURL(PendingAudioUploadQueue::fileName)));
    EXPECT_EQ(uploads[0]["micURLString"], newAudio);
    EXPECT_EQ(uploads[0]["systemURLString"], FileURL::encode(newRoot / "2025/03/03/recording_C_system.caf"));
    const auto dead = nlohmann::json::parse(readFile(locations.queueFileURL(DeadLetterQueue::fileName)));
    EXPECT_EQ(dead[0]["originalEntry"]["audioURLString"], newAudio);
}

// With moveExisting false, finished recordings stay, but unfinished ones still go along to the new
// folder. Of the nine staged files the three of recording C move and six remain.
TEST_F(StorageControllerTest, KeepingInPlaceMovesOnlyUnfinishedRecordings) {
    stageMixedFolder(oldRoot);
    apply(plan(newRoot), false);

    EXPECT_EQ(filesBelow(newRoot),
              (std::vector<std::string>{"2025/03/03/recording_C.job.json", "2025/03/03/recording_C_mic.caf",
                                        "2025/03/03/recording_C_system.caf"}));
    EXPECT_EQ(filesBelow(oldRoot).size(), 6u);
    EXPECT_TRUE(fs::exists(oldRoot / "2025/03/03")); // nothing is tidied when recordings stay
    EXPECT_EQ(controller.notice().get(),
              (Notice{"Готовые записи остались в " + shown(oldRoot) +
                          ". Необработанные (3 файла) перенесены в ~/Music/Записи.",
                      false}));

    // Back again, keeping in place: nothing unfinished is left to take along.
    fs::remove_all(newRoot / "2025/03/03");
    put(newRoot / "2025/04/01/recording_D_merged.m4a");
    put(newRoot / "2025/04/01/recording_D_transcript.json");
    // The folder left behind now holds just finished recording D, so the notice has no count of
    // moved files and names the old and the new place instead.
    apply(plan(oldRoot), false);
    EXPECT_EQ(controller.notice().get(),
              (Notice{"Записи остались в ~/Music/Записи. Новые — в " + shown(oldRoot) + ".", false}));
    EXPECT_TRUE(controller.isDefaultRecordingsDirectory());
    // The default folder is stored as the absence of the key, not as a path, so going back to it
    // must remove the value.
    EXPECT_FALSE(defaults.object(std::string(StorageLocations::recordingsFolderPathKey)));
}

// Nothing is staged, so there is nothing to move even though moveExisting is true. The change must
// still be stored, announced and logged, without a relocation being left open.
TEST_F(StorageControllerTest, EmptyFolderChangesAtOnceWithoutAMove) {
    const Plan result = plan(newRoot);
    EXPECT_EQ(result.existingFiles, 0);
    apply(result, true);

    EXPECT_EQ(controller.notice().get(), (Notice{"Папка записей: ~/Music/Записи.", false}));
    EXPECT_FALSE(controller.isRelocating().get());
    EXPECT_EQ(controller.recordingsDirectory().get(), newRoot);
    onMain([&] { EXPECT_EQ(controller.recordingsDirectoryDisplay(), "~/Music/Записи"); });
    EXPECT_FALSE(controller.isDefaultRecordingsDirectory());

    const auto logged = events();
    const auto changed =
        std::ranges::find_if(logged, [](const auto& e) { return e.event == "recordingsFolderChanged"; });
    ASSERT_NE(changed, logged.end());
    // The context records the request as made: moveExisting stays true although the number of
    // files is 0.
    EXPECT_EQ(changed->context,
              (VelLog::Context{{"files", "0"}, {"isDefault", "false"}, {"moveExisting", "true"}}));

    // The notice stays until it is acknowledged, which leaves it empty.
    onMain([&] { controller.acknowledgeNotice(); });
    EXPECT_FALSE(controller.notice().get());
}

// Checks a move that ends halfway: what arrived is used from the new place, what did not arrive
// stays whole in the old one, and the old folder is remembered as a leftover.
TEST_F(StorageControllerTest, FullDiskStopsTheMoveAndKeepsWatchingTheOldFolder) {
    for (const char* name : {"A", "B", "C", "D", "E"})
        put(oldRoot / "2025/03/01" / (std::string("recording_") + name + "_mic.caf"), std::string(100, 'x'));
    const fs::path firstAudio = oldRoot / "2025/03/01/recording_A_mic.caf";
    const fs::path lastAudio = oldRoot / "2025/03/01/recording_E_mic.caf";
    put(locations.queueFileURL(PendingTranscriptQueue::fileName),
        nlohmann::json::array({transcriptElement(1, firstAudio), transcriptElement(2, lastAudio)}).dump());
    const Plan result = plan(newRoot);
    ASSERT_FALSE(result.refusal);

    // Another disk, with room for two of the five files.
    files.fail(FileOperation::moveNoReplace, oldRoot, EXDEV);
    files.limitSpace(newRoot, 250);
    apply(result, true);

    // A and B are moved and C fails. D and E are not tried once the disk is full, so the notice
    // says two moved and one failed, while three files remain in the old folder.
    EXPECT_EQ(
        controller.notice().get(),
        (Notice{
            "Перенесено: 2 файла, не удалось: 1. Например: не хватает места на диске. Остальное лежит в " +
                shown(oldRoot) + " — Velnor продолжит следить за этой папкой.",
            true}));
    EXPECT_EQ(locations.leftoverFolders(), std::vector{oldRoot});
    EXPECT_EQ(filesBelow(oldRoot).size(), 3u); // whole, where they were
    EXPECT_EQ(filesBelow(newRoot).size(), 2u);
    EXPECT_FALSE(gate.isActive());

    const auto pending =
        nlohmann::json::parse(readFile(locations.queueFileURL(PendingTranscriptQueue::fileName)));
    // Addresses change file by file, not for the folder as a whole: recording A has moved and its
    // entry follows, while E is still in the old folder and its entry must keep the old address.
    EXPECT_EQ(pending[0]["audioURLString"], FileURL::encode(newRoot / "2025/03/01/recording_A_mic.caf"));
    EXPECT_EQ(pending[1]["audioURLString"], FileURL::encode(lastAudio));

    const auto logged = events();
    const auto finished =
        std::ranges::find_if(logged, [](const auto& e) { return e.event == "recordingsMoveFinished"; });
    ASSERT_NE(finished, logged.end());
    EXPECT_EQ(finished->context, (VelLog::Context{{"failed", "1"}, {"moved", "2"}}));

    // Once everything has come back and left that folder completely, it is no longer watched.
    files.clearFaults();
    // The first change brings the two moved files back to the three that stayed. The second takes
    // all five to another folder, after which the old one must be gone from the leftovers.
    apply(plan(oldRoot), true);
    EXPECT_FALSE(controller.notice().get()->isProblem);
    apply(plan(home.path() / "Third"), true);
    EXPECT_FALSE(controller.notice().get()->isProblem);
    EXPECT_EQ(filesBelow(home.path() / "Third").size(), 5u);
    EXPECT_EQ(std::ranges::count(locations.leftoverFolders(), oldRoot), 0);
}

// A plan can grow stale between being made and being applied. Here the shell becomes busy after a
// good plan, so apply has to ask again; it reports a problem and leaves the stored folder, the
// observables and all nine files as they were.
TEST_F(StorageControllerTest, AChangeThatBecameBlockedChangesNothing) {
    stageMixedFolder(oldRoot);
    const Plan result = plan(newRoot);
    ASSERT_FALSE(result.refusal);

    busy = "идёт обработка записей";
    apply(result, true);
    EXPECT_EQ(
        controller.notice().get(),
        (Notice{"Сейчас идёт обработка записей. Сменить папку можно, когда запись и обработка закончатся.",
                true}));
    EXPECT_EQ(locations.recordingsDirectory(), oldRoot);
    EXPECT_EQ(controller.recordingsDirectory().get(), oldRoot);
    EXPECT_FALSE(controller.isRelocating().get());
    EXPECT_EQ(filesBelow(oldRoot).size(), 9u);
}

// The controller is destroyed at the end of the inner block while its move is pending. The move
// must still finish and leave the gate by itself, because no controller remains to do it.
TEST_F(StorageControllerTest, AMoveOutlivingTheControllerLeavesTheGate) {
    stageMixedFolder(oldRoot);
    {
        auto shortLived = controllerCheckingOn(checkQueue);
        auto handle = onMain([&] { return spawn(scheduler, shortLived->prepareChange(newRoot)); });
        ASSERT_TRUE(scheduler.runUntil([&] { return handle.isDone(); }, 30s));
        // Started without running the scheduler, so that the move is still waiting when the
        // controller goes out of scope.
        onMain([&] { shortLived->apply(handle.get(), true); });
        EXPECT_TRUE(gate.isActive());
    }
    scheduler.runUntilIdle();
    EXPECT_FALSE(gate.isActive());
    EXPECT_EQ(filesBelow(newRoot).size(), 7u);
}

// runLaunchMigration takes two paths: for a fresh installation it finishes within the call, for a
// used one it runs in the background under the same title, flag and gate as a folder change.
TEST_F(StorageControllerTest, LaunchMigrationRunsUnderTheControllersRelocationState) {
    // A fresh installation is marked done without a migration; the completion runs at once.
    int fresh = 0;
    onMain([&] { controller.runLaunchMigration(false, [&] { ++fresh; }); });
    EXPECT_EQ(fresh, 1);
    EXPECT_TRUE(locations.legacyMigrationDone());
    EXPECT_FALSE(controller.isRelocating().get());

    // A used installation with nothing to migrate: the move is shown while it runs, then ends.
    defaults.remove(std::string(StorageLocations::legacyMigrationDoneKey));
    // The fresh case above has set the done mark; unless it is removed, the second case would not
    // start from an installation whose migration is still to come.
    ASSERT_FALSE(locations.legacyMigrationDone());
    int used = 0;
    std::vector<std::string> titles;
    auto watch =
        controller.relocationTitle().observe([&](const std::string& title) { titles.push_back(title); });
    onMain([&] { controller.runLaunchMigration(true, [&] { ++used; }); });
    // The completion must not run inside the call this time: the flag and the gate are already
    // set, while the count is still 0.
    EXPECT_EQ(used, 0);
    EXPECT_TRUE(controller.isRelocating().get());
    EXPECT_TRUE(gate.isActive());
    ASSERT_TRUE(scheduler.runUntil([&] { return used == 1; }, 30s));
    // Running on to idle after the first completion gives a second one the chance to appear, so
    // the count of 1 means exactly once.
    scheduler.runUntilIdle();
    EXPECT_EQ(used, 1);
    // The observer is not called with the value present when it subscribes, so the list holds just
    // the title set at the start and the empty one at the end.
    EXPECT_EQ(titles, (std::vector<std::string>{"Переносим записи из «Документов»…", ""}));
    EXPECT_FALSE(controller.isRelocating().get());
    EXPECT_FALSE(gate.isActive());
    EXPECT_TRUE(controller.lastMigrationAttempt().has_value());
}

// Work that waits for the migration depends on the completion, so it must run once even though the
// controller was destroyed before the migration ended, and the gate must be free afterwards.
TEST_F(StorageControllerTest, ALaunchMigrationOutlivingTheControllerLeavesTheGate) {
    int completions = 0;
    {
        auto shortLived = controllerCheckingOn(checkQueue);
        onMain([&] { shortLived->runLaunchMigration(true, [&] { ++completions; }); });
        EXPECT_TRUE(gate.isActive());
    }
    scheduler.runUntilIdle();
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(gate.isActive());
}

// The notice is derived from the latest target: a target with a fallback puts its reason into the
// text, and the next one without a fallback clears it.
TEST_F(StorageControllerTest, FallbackNoticeFollowsTheRecordingTarget) {
    StorageLocations::RecordingTarget fallback{
        oldRoot, StorageLocations::RecordingTarget::Fallback{newRoot, "диск не подключён"}};
    onMain([&] { controller.noteRecordingTarget(fallback); });
    EXPECT_EQ(controller.fallbackNotice().get(),
              "Папка записей недоступна (диск не подключён) — запись идёт в папку по умолчанию");
    onMain([&] { controller.noteRecordingTarget({newRoot, std::nullopt}); });
    EXPECT_EQ(controller.fallbackNotice().get(), std::nullopt);
}

// The folder is set directly on the locations, with no refresh of the controller, and reveal must
// still open the one stored at that moment.
TEST_F(StorageControllerTest, RevealOpensTheFolderOrFallsBackToTheDefault) {
    fs::create_directories(newRoot);
    locations.setRecordingsDirectory(newRoot);
    onMain([&] { return controller.revealRecordingsFolder(); });
    scheduler.runUntilIdle();
    EXPECT_EQ(opened, std::vector{newRoot});

    // A disk that is not plugged in: the default folder, made for the occasion.
    opened.clear();
    locations.setRecordingsDirectory(fs::path("/Volumes/Gone/Записи"));
    // The default folder must not exist yet, or the last check could not show that reveal created
    // it.
    ASSERT_FALSE(fs::exists(oldRoot));
    auto handle = onMain([&] { return controller.revealRecordingsFolder(); });
    ASSERT_TRUE(scheduler.runUntil([&] { return handle.isDone(); }, 30s));
    EXPECT_EQ(opened, std::vector{oldRoot});
    EXPECT_TRUE(fs::is_directory(oldRoot));
}

// The recording is asked for by its old path under oldRoot, where no such file exists. The search
// must find it under the current recordings folder at the same relative path, 2025/03/01.
TEST_F(StorageControllerTest, FinderShowsARecordingWhereverItNowLies) {
    sim::RecordingWorkspace workspace;
    const fs::path file = oldRoot / "2025/03/01/recording_A_mic.caf";
    put(home.path() / "Moved" / "2025/03/01/recording_A_mic.caf");
    locations.setRecordingsDirectory(home.path() / "Moved");

    auto shown = spawn(scheduler, RecordingsFinder::reveal(file, locations, workspace, checkQueue));
    ASSERT_TRUE(scheduler.runUntil([&] { return shown.isDone(); }, 30s));
    EXPECT_EQ(workspace.revealedFiles(),
              std::vector{home.path() / "Moved" / "2025/03/01/recording_A_mic.caf"});

    // Nowhere to be found: its folder is opened when that exists, else the recordings folder.
    auto missing = spawn(scheduler, RecordingsFinder::reveal(home.path() / "gone/x_mic.caf", locations,
                                                             workspace, checkQueue));
    ASSERT_TRUE(scheduler.runUntil([&] { return missing.isDone(); }, 30s));
    // The folder "gone" does not exist either, so the recordings folder is opened. A single opened
    // address also shows that the first request revealed its file without opening a folder.
    ASSERT_EQ(workspace.openedURLs().size(), 1u);
    EXPECT_EQ(workspace.openedURLs()[0].toString(), FileURL::encode(home.path() / "Moved", true));
}

// A folder state holds the path, whether it is the default folder, and whether it is there. Until
// a check answers, the controller publishes an assumption; the answer then replaces it, provided
// it belongs to the latest check.
TEST_F(StorageControllerTest, FolderStateComesFromChecksAndOnlyTheLatestAnswerCounts) {
    fs::create_directories(oldRoot);
    const fs::path link = home.path() / "links" / "recordings";
    fs::create_directories(link.parent_path());
    fs::create_symlink(oldRoot, link);
    scheduler.runUntilIdle(); // the check the controller started when it was built
    EXPECT_EQ(controller.folderState().get(), (FolderState{oldRoot, true, true}));

    std::vector<FolderState> seen;
    auto subscription =
        controller.folderState().observe([&](const FolderState& state) { seen.push_back(state); });
    // A check of the default folder is under way when the folder turns into the link to it: until its
    // own check answers, the link is taken for another folder, and the older answer is dropped.
    onMain([&] { controller.recheckFolder(); });
    defaults.set(std::string(StorageLocations::recordingsFolderPathKey), link.string());
    onMain([&] { controller.refreshRecordingsDirectory(); });
    EXPECT_FALSE(controller.isDefaultRecordingsDirectory());
    scheduler.runUntilIdle();
    // Two states are expected: the link is first taken for a folder other than the default, then
    // its check finds that it leads there. An answer from the older check would add a state for
    // oldRoot.
    EXPECT_EQ(seen, (std::vector<FolderState>{{link, false, true}, {link, true, true}}));
    EXPECT_TRUE(controller.isDefaultRecordingsDirectory());

    // A folder that is not there.
    seen.clear();
    defaults.set(std::string(StorageLocations::recordingsFolderPathKey), newRoot.string());
    onMain([&] { controller.refreshRecordingsDirectory(); });
    scheduler.runUntilIdle();
    // The folder is assumed to be there until the check says otherwise, so the last field goes
    // from true to false.
    EXPECT_EQ(seen, (std::vector<FolderState>{{newRoot, false, true}, {newRoot, false, false}}));

    // A change takes what the plan's checks found: the link is stored as the default folder.
    seen.clear();
    apply(plan(link), false);
    EXPECT_FALSE(defaults.object(std::string(StorageLocations::recordingsFolderPathKey)));
    // There is one state and no assumption before it, because the plan has already resolved the
    // link; the path shown is the default folder itself, not the link.
    EXPECT_EQ(seen, (std::vector<FolderState>{{oldRoot, true, true}}));

    // Answers for a controller that is gone find nobody.
    {
        auto shortLived = controllerCheckingOn(checkQueue);
        onMain([&] { shortLived->recheckFolder(); });
    }
    scheduler.runUntilIdle();
}

// Uses a check queue that runs outside the scheduler, so a file call can really block while the
// test goes on driving the main executor.
TEST_F(StorageControllerTest, AHungVolumeLeavesTheMainExecutorFree) {
    const fs::path onVolume = defaultFolderBehindAHungVolume();
    RealCheckQueue checks(files);
    // Declared before the controller that uses it, so it is destroyed after that controller.
    auto window =
        controllerCheckingOn(checks.queue, [this](const fs::path& folder) { opened.push_back(folder); });
    // Going idle does not mean the check is done: the scheduler does not wait for the separate
    // queue, so the test has to wait for the hung call explicitly.
    scheduler.runUntilIdle();               // the first check leaves for its queue
    ASSERT_TRUE(files.waitForHungCalls(1)); // and is stuck in the volume

    // The main executor goes on: it shows what it knows, and the reveal waits on the check queue.
    bool otherWorkRan = false;
    // These steps would never return if the state or the reveal touched the volume on the main
    // executor. The posted work shows that the executor also takes on new tasks while the reveal
    // is waiting.
    onMain([&] {
        EXPECT_EQ(window->folderState().get(), (FolderState{onVolume, false, true}));
        window->revealRecordingsFolder();
        scheduler.post([&] { otherWorkRan = true; });
    });
    scheduler.runUntilIdle();
    EXPECT_TRUE(otherWorkRan);
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(window->folderState().get(), (FolderState{onVolume, false, true}));

    // The volume answers again: the check's answer and the reveal arrive on the main executor.
    files.releaseHung();
    // The answers come from outside the scheduler at a moment the test can't know, so it runs
    // until both effects are visible; running to idle could return before they arrive.
    ASSERT_TRUE(scheduler.runUntil(
        [&] { return opened.size() == 1 && window->isDefaultRecordingsDirectory(); }, 30s));
    EXPECT_EQ(window->folderState().get(), (FolderState{onVolume, true, true}));
    EXPECT_EQ(opened, std::vector{onVolume});
}

} // namespace
} // namespace velnor

/*
 * Checks how recordings move from one folder to another without losing or overwriting a file.
 * moveFile handles one file: it tries a rename that refuses to replace, and otherwise copies to a
 * hidden partial name, verifies and flushes the copy, gives it its final name and deletes the
 * source last. relocate runs this over an inventory, reports progress and failures, and clears the
 * folders it emptied. The tests drive these steps through a fake file system that can fail, block
 * or run out of space at a chosen operation and path, then compare both trees. RelocationGate and
 * RecordingPathRebase, which deal with a running move and with paths from before it, are covered
 * as well.
 */
#include "Platform/Sim/FakeFileSystem.hpp"
#include "Services/Storage/RecordingFileName.hpp"
#include "Services/Storage/RecordingPathRebase.hpp"
#include "Services/Storage/RecordingsRelocator.hpp"
#include "Services/Storage/RelocationGate.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/TempHome.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using sim::FileOperation;
using Outcome = RecordingsRelocator::FileOutcome;
using Progress = RecordingsRelocator::Progress;
using Scope = RecordingsRelocator::Scope;

// Reads in binary so that every byte counts. A missing file also gives an empty string, so tests
// check existence separately where that difference matters.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Every file below a folder, relative, sorted; links and folders left out.
std::vector<std::string> filesBelow(const fs::path& root) {
    std::vector<std::string> files;
    // The directory iterator throws on a missing root, and tests ask about the new folder even
    // when a failed move did not create it.
    if (!fs::exists(root))
        return files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files.push_back(entry.path().lexically_relative(root).string());
    std::ranges::sort(files);
    return files;
}

// Looks at every depth, because a partial copy lies in the same day folder as its destination.
bool anyPartialBelow(const fs::path& root) {
    return std::ranges::any_of(filesBelow(root), [](const std::string& file) {
        return RecordingFileName::isPartial(fs::path(file).filename().string());
    });
}

// An empty result means that nothing was thrown. Exceptions not derived from std::exception pass
// through and fail the test.
std::string thrownText(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

class RecordingsRelocatorTest : public ::testing::Test {
protected:
    TempHome home;
    fs::path oldRoot = home.path() / "old";
    fs::path newRoot = home.path() / "new";
    sim::FakeFileSystem files;
    const fs::path day = "2025/03/01";
    const fs::path source = oldRoot / day / "recording_A_mic.caf";
    const fs::path destination = newRoot / day / "recording_A_mic.caf";
    // The copy is written beside its destination under a leading dot and an extra suffix, so the
    // last step is a rename within one folder and no half-written file carries a recording's name.
    const fs::path partial = newRoot / day / ".recording_A_mic.caf.velnor-partial";

    // Makes every move out of the old folder look like one to another device.
    void acrossDevices() { files.fail(FileOperation::moveNoReplace, oldRoot, EXDEV); }
};

TEST_F(RecordingsRelocatorTest, MovesWithinADeviceByRename) {
    put(source, "track");
    // The inode tells a rename from a copy: a renamed file keeps it, a copied one would get
    // another.
    const auto inode = files.stat(source).inode;

    EXPECT_EQ(RecordingsRelocator::moveFile(source, destination, false, files), Outcome::moved);
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(files.stat(destination).inode, inode);
    EXPECT_EQ(files.callCount(FileOperation::copy), 0u);
    EXPECT_EQ(files.callCount(FileOperation::rename), 0u); // never a rename that could replace
}

TEST_F(RecordingsRelocatorTest, CopiesVerifiesAndKeepsTheDateWhenItCannotRename) {
    struct Case {
        const char* name;
        bool forceCopy;
        // Any refusal leads to the copy, not only EXDEV; the third row shows this with EIO.
        int renameErrno; // 0: the rename would work
    };
    const Case cases[] = {
        {"another device", false, EXDEV},
        {"copy forced on the same device", true, 0},
        {"rename refused on the same device", false, EIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        files.clearFaults();
        // The previous case left an identical destination, which would turn this move into
        // alreadyThere.
        fs::remove_all(newRoot);
        put(source, std::string(100'000, 'a') + "end");
        // Forty days back, so a copy that merely got the current time cannot pass for one that
        // kept the date.
        const auto date = fs::file_time_type::clock::now() - std::chrono::hours(24 * 40);
        fs::last_write_time(source, date);
        if (c.renameErrno)
            files.fail(FileOperation::moveNoReplace, oldRoot, c.renameErrno);
        // Compared as a difference, so calls counted in earlier cases do not matter.
        const auto copiesBefore = files.callCount(FileOperation::copy);

        EXPECT_EQ(RecordingsRelocator::moveFile(source, destination, c.forceCopy, files), Outcome::moved);
        EXPECT_EQ(files.callCount(FileOperation::copy), copiesBefore + 1);
        EXPECT_FALSE(fs::exists(source));
        EXPECT_EQ(contents(destination), std::string(100'000, 'a') + "end");
        EXPECT_EQ(fs::last_write_time(destination), date);
        EXPECT_FALSE(anyPartialBelow(newRoot));
    }
}

TEST_F(RecordingsRelocatorTest, ReplacesAStalePartialCopy) {
    put(source, "short");
    // The leftover is longer than the new content: writing over it without truncating would leave
    // its tail behind the word "short".
    put(partial, "a much longer leftover of an interrupted move");
    acrossDevices();

    EXPECT_EQ(RecordingsRelocator::moveFile(source, destination, false, files), Outcome::moved);
    EXPECT_EQ(contents(destination), "short");
    EXPECT_FALSE(fs::exists(partial));
}

TEST_F(RecordingsRelocatorTest, NeverOverwritesTheDestination) {
    // An identical file: the source is redundant.
    put(source, "same");
    // With equal contents the move is already done, so only the source remains to be deleted.
    put(destination, "same");
    EXPECT_EQ(RecordingsRelocator::moveFile(source, destination, false, files), Outcome::alreadyThere);
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(contents(destination), "same");

    // A different file, of another size or of the same size: both stay as they are.
    for (const std::string other : {"other bytes", "SAME"}) {
        // "SAME" has the same four bytes of length as "same", so a comparison by size alone would
        // take it for a finished move and delete the source.
        SCOPED_TRACE(other);
        put(source, "same");
        put(destination, other);
        EXPECT_EQ(thrownText([&] { RecordingsRelocator::moveFile(source, destination, false, files); }),
                  RelocationError::differentFileThere);
        EXPECT_EQ(contents(source), "same");
        EXPECT_EQ(contents(destination), other);
    }
}

TEST_F(RecordingsRelocatorTest, AFileThatAppearsAtTheDestinationMidMoveIsKept) {
    // The two passes block at different points: the rename stops while moving the source itself,
    // the copy while giving the finished partial file its final name.
    for (bool copy : {false, true}) {
        SCOPED_TRACE(copy ? "copy" : "rename");
        files.clearFaults();
        fs::remove_all(newRoot);
        put(source, "recording");
        // Hold the placement until someone else has put a file at the destination.
        files.hang(FileOperation::moveNoReplace, newRoot);
        // Runs on another thread, because the blocked call would otherwise stop the test before it
        // could put the rival file there.
        auto move = std::async(std::launch::async, [&] {
            return thrownText([&] { RecordingsRelocator::moveFile(source, destination, copy, files); });
        });
        ASSERT_TRUE(files.waitForHungCalls(1));
        put(destination, "someone else's");
        files.releaseHung();

        // The destination was still free when the move began, so only a placement that refuses to
        // replace can notice the new file. The copy pass must also clear away its partial file.
        EXPECT_EQ(move.get(), RelocationError::differentFileThere);
        EXPECT_EQ(contents(destination), "someone else's");
        EXPECT_EQ(contents(source), "recording");
        EXPECT_FALSE(anyPartialBelow(newRoot));
    }
}

TEST_F(RecordingsRelocatorTest, MovingAFileOntoItselfChangesNothing) {
    put(source, "track");
    fs::create_directory_symlink(oldRoot, home.path() / "alias");

    // The two paths differ as text but name one file. Without this refusal the destination would
    // look like an identical copy, and deleting the source would destroy the only one.
    EXPECT_EQ(thrownText([&] {
                  RecordingsRelocator::moveFile(source, home.path() / "alias" / day / "recording_A_mic.caf",
                                                false, files);
              }),
              RelocationError::sameFile);
    EXPECT_EQ(contents(source), "track");
}

TEST_F(RecordingsRelocatorTest, EachFailureLeavesOneCompleteCopy) {
    struct Case {
        const char* name;
        FileOperation operation;
        fs::path where;
        int errnoValue;
        // The three flags describe the state after the move: whether it threw, whether the source
        // is still there, and whether the destination holds all the bytes.
        bool thrown;
        bool sourceStays;
        bool destinationComplete;
    };
    // The rows follow the steps of a copy. Up to the final rename, a failure leaves the source
    // alone; once the name is taken, the destination is complete and is kept even if a later step
    // throws. Flushing fails once at the partial path and once at the final one, because both are
    // flushed. A date that cannot be set is tolerated, and the move still deletes the source.
    const Case cases[] = {
        {"folder cannot be created", FileOperation::createDirectory, newRoot, EACCES, true, true, false},
        {"copy fails", FileOperation::copy, newRoot, EIO, true, true, false},
        {"copy cannot be read back", FileOperation::sha256, partial, EIO, true, true, false},
        {"copy cannot be flushed to disk", FileOperation::syncFile, partial, EIO, true, true, false},
        {"copy cannot take its name", FileOperation::moveNoReplace, newRoot, EIO, true, true, false},
        {"new name cannot be flushed to disk", FileOperation::syncFile, destination, EIO, true, true, true},
        {"date cannot be set", FileOperation::setModificationDate, newRoot, EPERM, false, false, true},
        {"source cannot be deleted", FileOperation::remove, source, EACCES, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        files.clearFaults();
        fs::remove_all(newRoot);
        put(source, "track bytes");
        // Forces the copy path, where all of these steps happen. It comes after clearFaults, which
        // would undo it.
        acrossDevices();
        files.fail(c.operation, c.where, c.errnoValue);

        const std::string error =
            thrownText([&] { RecordingsRelocator::moveFile(source, destination, false, files); });
        EXPECT_EQ(!error.empty(), c.thrown) << error;
        EXPECT_EQ(fs::exists(source), c.sourceStays);
        // A destination may be complete or absent, but not present with other bytes; the next line
        // checks the absent case.
        EXPECT_EQ(fs::exists(destination) && contents(destination) == "track bytes", c.destinationComplete);
        EXPECT_EQ(fs::exists(destination), c.destinationComplete);
        EXPECT_FALSE(anyPartialBelow(newRoot));
    }

    // A copy that is read back different is refused as such.
    files.clearFaults();
    // The source needs no new put: the last case above could not delete it.
    fs::remove_all(newRoot);
    acrossDevices();
    // A checksum that cannot be taken counts as a copy that does not match, so the source is kept.
    files.fail(FileOperation::sha256, partial, EIO);
    EXPECT_EQ(thrownText([&] { RecordingsRelocator::moveFile(source, destination, false, files); }),
              RelocationError::copyMismatch);

    // A source left behind after a complete copy counts as already there next time.
    files.clearFaults();
    fs::remove_all(newRoot);
    acrossDevices();
    // Fails one removal only, so the second call below can delete the source and finish the job.
    files.fail(FileOperation::remove, source, EACCES, 1);
    EXPECT_FALSE(
        thrownText([&] { RecordingsRelocator::moveFile(source, destination, false, files); }).empty());
    // The source is compared with the copy from the first call, found equal and deleted without
    // being copied again.
    EXPECT_EQ(RecordingsRelocator::moveFile(source, destination, false, files), Outcome::alreadyThere);
    EXPECT_FALSE(fs::exists(source));
}

TEST_F(RecordingsRelocatorTest, AFullDiskStopsTheMoveAtTheFileThatDoesNotFit) {
    const std::vector<std::string> names = {
        "2025/03/01/recording_A_mic.caf", "2025/03/01/recording_A_system.caf",
        "2025/03/02/recording_B_mic.caf", "2025/03/02/recording_B_system.caf",
        "2025/03/03/recording_C_mic.caf"};
    for (const auto& name : names)
        put(oldRoot / name, std::string(1000, name.back()));
    acrossDevices();
    // Two files take 2000 bytes and leave 500, so the third file of 1000 does not fit.
    files.limitSpace(newRoot, 2500); // room for two and a half

    std::vector<Progress> reports;
    const auto report = RecordingsRelocator::relocate(oldRoot, newRoot, Scope::everything, false, files,
                                                      [&](const Progress& p) { reports.push_back(p); });

    EXPECT_EQ(report.moved, 2);
    EXPECT_EQ(report.alreadyThere, 0);
    EXPECT_EQ(report.bytes, 2000);
    // One failure although three files stayed behind: after a full disk the remaining files are
    // not tried, and they are not reported as failed.
    EXPECT_EQ(report.failures,
              (std::vector<RecordingsRelocator::Failure>{{names[2], "не хватает места на диске"}}));
    // The fields are files done, files in all, bytes done and bytes in all. The first report comes
    // before any file is touched, and the file that did not fit adds none.
    EXPECT_EQ(reports, (std::vector<Progress>{{0, 5, 0, 5000}, {1, 5, 1000, 5000}, {2, 5, 2000, 5000}}));
    EXPECT_EQ(filesBelow(newRoot), (std::vector<std::string>{names[0], names[1]}));
    EXPECT_EQ(filesBelow(oldRoot), (std::vector<std::string>{names[2], names[3], names[4]}));
    EXPECT_EQ(contents(oldRoot / names[2]), std::string(1000, names[2].back()));
    EXPECT_FALSE(anyPartialBelow(newRoot));
    // The day folder the move emptied is gone; the ones still holding files stay.
    EXPECT_FALSE(fs::exists(oldRoot / "2025/03/01"));
    EXPECT_TRUE(fs::exists(oldRoot / "2025/03/02"));
}

TEST_F(RecordingsRelocatorTest, RelocationCountsWhatWasThereAndGoesOnAfterAFailure) {
    // a is already at the destination with equal contents, b clashes with a different file there,
    // and c is free to move. The run must pass the failure at b to reach c.
    put(oldRoot / "a/recording_A_mic.caf", "aaaa");
    put(newRoot / "a/recording_A_mic.caf", "aaaa");
    put(oldRoot / "b/recording_B_mic.caf", "bb");
    put(newRoot / "b/recording_B_mic.caf", "other");
    put(oldRoot / "c/recording_C_mic.caf", "c");

    std::vector<Progress> reports;
    const auto report = RecordingsRelocator::relocate(oldRoot, newRoot, Scope::everything, false, files,
                                                      [&](const Progress& p) { reports.push_back(p); });

    EXPECT_EQ(report.moved, 1);
    EXPECT_EQ(report.alreadyThere, 1);
    EXPECT_EQ(report.handled(), 2);
    // 4 bytes already there plus 1 moved; the 2 bytes of b failed and are left out.
    EXPECT_EQ(report.bytes, 5);
    EXPECT_FALSE(report.isComplete());
    EXPECT_EQ(report.failures,
              (std::vector<RecordingsRelocator::Failure>{
                  {"b/recording_B_mic.caf", std::string(RelocationError::differentFileThere)}}));
    // Progress counts files dealt with, not files moved: the failed b still raises the bytes from
    // 4 to 6, so the last report reaches 3 of 3 and 7 of 7.
    EXPECT_EQ(reports, (std::vector<Progress>{{0, 3, 0, 7}, {1, 3, 4, 7}, {2, 3, 6, 7}, {3, 3, 7, 7}}));
    EXPECT_EQ(contents(newRoot / "c/recording_C_mic.caf"), "c");
    EXPECT_EQ(filesBelow(oldRoot), (std::vector<std::string>{"b/recording_B_mic.caf"}));
}

TEST_F(RecordingsRelocatorTest, RefusesNestedFoldersAndIgnoresTheSameFolder) {
    put(oldRoot / "recording_A_mic.caf");
    fs::create_directory_symlink(oldRoot, home.path() / "alias");
    // The empty path marks a failure of the whole relocation rather than of one file.
    const std::vector<RecordingsRelocator::Failure> nested{{"", "одна из папок лежит внутри другой"}};

    struct Case {
        const char* name;
        fs::path from;
        fs::path to;
        std::vector<RecordingsRelocator::Failure> failures;
    };
    // Both folders are compared after links and dots are resolved, even where the last part does
    // not exist. Nesting in either direction is a failure, while the same folder is simply nothing
    // to do and gives an empty report.
    const Case cases[] = {
        {"into its own subfolder", oldRoot, oldRoot / "sub", nested},
        {"out of its own subfolder", oldRoot / "sub", oldRoot, nested},
        {"into a subfolder through a link", oldRoot, home.path() / "alias/sub", nested},
        {"the same folder through a link", oldRoot, home.path() / "alias", {}},
        {"the same folder spelled differently", oldRoot, oldRoot / "x/..", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int progressCalls = 0;
        const auto report = RecordingsRelocator::relocate(c.from, c.to, Scope::everything, false, files,
                                                          [&](const Progress&) { ++progressCalls; });
        EXPECT_EQ(report, (RecordingsRelocator::Report{0, 0, 0, c.failures}));
        // Refusal comes before the first progress report, so a caller sees no move begin.
        EXPECT_EQ(progressCalls, 0);
        EXPECT_TRUE(fs::exists(oldRoot / "recording_A_mic.caf"));
    }
}

TEST_F(RecordingsRelocatorTest, RemovesOnlyTheFoldersTheMoveEmptied) {
    put(oldRoot / "2025/03/01/recording_A_mic.caf");
    put(oldRoot / "2025/03/01/.DS_Store");
    fs::create_directories(oldRoot / "2025/03/02"); // the user's, empty before the move
    put(oldRoot / "2025/03/03/recording_B_mic.caf");
    put(oldRoot / "2025/03/03/note.txt");
    put(oldRoot / "2026/01/01/recording_C_mic.caf");
    put(oldRoot / "Music/song.mp3");

    auto report = RecordingsRelocator::relocate(oldRoot, newRoot, Scope::everything, false, files);
    EXPECT_EQ(report.moved, 3);
    // Only Finder metadata was left after the move, which does not keep a folder alive.
    EXPECT_FALSE(fs::exists(oldRoot / "2025/03/01"));
    // No file was moved out of this folder, so it is not the relocation's to remove, although it
    // is empty.
    EXPECT_TRUE(fs::is_directory(oldRoot / "2025/03/02"));
    EXPECT_TRUE(fs::exists(oldRoot / "2025/03/03/note.txt"));
    // Each removed folder can leave its parent empty, so the cleanup climbs from 01 through 01 to
    // 2026 and stops below the root.
    EXPECT_FALSE(fs::exists(oldRoot / "2026")); // emptied all the way up
    EXPECT_TRUE(fs::exists(oldRoot / "Music/song.mp3"));
    EXPECT_TRUE(fs::is_directory(oldRoot));

    // Moving only unfinished recordings leaves every folder where it is.
    put(oldRoot / "2027/01/01/recording_D_mic.caf");
    // recording_D has no transcript, so this scope includes it. Its day folder is now empty but
    // stays, unlike after moving everything.
    report = RecordingsRelocator::relocate(oldRoot, newRoot, Scope::unfinishedRecordings, false, files);
    EXPECT_EQ(report.moved, 1);
    EXPECT_TRUE(fs::is_directory(oldRoot / "2027/01/01"));

    // The sweep of a whole folder takes every empty subfolder, never the folder itself.
    RecordingsRelocator::removeEmptyFolders(oldRoot, files);
    // Unlike the cleanup after a move, the sweep also takes 2025/03/02, which was empty from the
    // start. The folder with the note survives.
    EXPECT_FALSE(fs::exists(oldRoot / "2027"));
    EXPECT_FALSE(fs::exists(oldRoot / "2025/03/02"));
    EXPECT_TRUE(fs::exists(oldRoot / "2025/03/03/note.txt"));
    // Clears what is left, so the next sweep meets a root that is itself empty.
    fs::remove_all(oldRoot / "2025");
    fs::remove_all(oldRoot / "Music");
    RecordingsRelocator::removeEmptyFolders(oldRoot, files);
    EXPECT_TRUE(fs::is_directory(oldRoot));
}

TEST_F(RecordingsRelocatorTest, AFileThatAppearsInAnEmptiedFolderIsKept) {
    put(oldRoot / "2025/03/01/recording_A_mic.caf", "track");
    put(oldRoot / "2025/03/01/.DS_Store");
    // Hold the folder's removal until a new recording has arrived in it.
    files.hang(FileOperation::removeEmptyDirectory, oldRoot);
    // The relocation has to run on its own thread, since it blocks at the removal while the test
    // adds the new recording.
    auto relocation = std::async(std::launch::async, [&] {
        return RecordingsRelocator::relocate(oldRoot, newRoot, Scope::everything, false, files);
    });
    ASSERT_TRUE(files.waitForHungCalls(1));
    put(oldRoot / "2025/03/01/recording_B_mic.caf", "new take");
    files.releaseHung();

    EXPECT_EQ(relocation.get().moved, 1);
    EXPECT_EQ(contents(newRoot / "2025/03/01/recording_A_mic.caf"), "track");
    // The folder looked empty when its removal was decided. Removing it only if it is still empty
    // saves the new file; a recursive delete would take it along.
    EXPECT_EQ(contents(oldRoot / "2025/03/01/recording_B_mic.caf"), "new take");
    // The metadata file is already gone, so it was deleted separately before the folder's own
    // removal.
    EXPECT_EQ(filesBelow(oldRoot), std::vector<std::string>{"2025/03/01/recording_B_mic.caf"});
}

TEST_F(RecordingsRelocatorTest, ReasonsNameAFullDiskAndOtherwiseTheError) {
    // Takes the error by value with its own static type, because make_exception_ptr copies that
    // type; a base class parameter would slice it.
    const auto reasonOf = [](auto error) {
        return RecordingsRelocator::reason(std::make_exception_ptr(error));
    };
    EXPECT_EQ(reasonOf(fileError(ENOSPC, FileAction::write, "/x")), "не хватает места на диске");
    // Code 640 gives the full-disk text under a different domain too, and the error's own message
    // is dropped. The last check shows that code 513 keeps its message.
    EXPECT_EQ(reasonOf(Error("другой домен", "SomeDomain", 640)), "не хватает места на диске");
    EXPECT_EQ(reasonOf(RelocationError(std::string(RelocationError::copyMismatch),
                                       VelnorErrorCode::relocationCopyMismatch)),
              "копия не совпала с оригиналом");
    EXPECT_EQ(reasonOf(Error("нет доступа", "NSCocoaErrorDomain", 513)), "нет доступа");
}

// The gate is a depth counter rather than a flag, so an inner relocation that ends does not open
// it while an outer one still runs.
TEST(RelocationGate, CountsNestedRelocations) {
    RelocationGate gate;
    EXPECT_FALSE(gate.isActive());
    gate.enter();
    gate.enter();
    gate.leave();
    EXPECT_TRUE(gate.isActive());
    gate.leave();
    EXPECT_FALSE(gate.isActive());
    // One leave too many at depth 0 is ignored. If it went to -1, the next enter would only reach
    // 0 and the gate would look inactive during a move.
    gate.leave();
    EXPECT_EQ(gate.depth(), 0);
    gate.enter();
    EXPECT_TRUE(gate.isActive()); // a stray leave did not push it below zero
    {
        // Enters on construction and leaves at the end of the block, taking the depth from 1 to 2
        // and back.
        RelocationGate::Scope inner(gate);
        EXPECT_EQ(gate.depth(), 2);
    }
    EXPECT_EQ(gate.depth(), 1);
}

// A path is rewritten only if it lies below the old root, nothing is there any more, and a file
// exists at the same relative place below the new root. Otherwise it comes back unchanged.
TEST_F(RecordingsRelocatorTest, RebaseFollowsOnlyFilesThatMoved) {
    put(newRoot / "2025/03/01/moved_mic.caf");
    put(oldRoot / "2025/03/01/failed_mic.caf");
    put(newRoot / "2025/03/01/failed_mic.caf"); // a copy exists, but the original is still in place
    put(home.path() / "elsewhere/recording_mic.caf");

    struct Case {
        const char* name;
        fs::path file;
        fs::path expected;
    };
    // The loosely spelled path works although the folder x does not exist, so it is normalised as
    // text. The row with "older" guards against comparing by string prefix: it begins with the
    // letters of "old" but is another folder. A lost file keeps its old path, since no file waits
    // at the new one.
    const Case cases[] = {
        {"moved", oldRoot / "2025/03/01/moved_mic.caf", newRoot / "2025/03/01/moved_mic.caf"},
        {"moved, old path spelled loosely", home.path() / "x/../old/./2025/03/01/moved_mic.caf",
         newRoot / "2025/03/01/moved_mic.caf"},
        {"still at the old place", oldRoot / "2025/03/01/failed_mic.caf",
         oldRoot / "2025/03/01/failed_mic.caf"},
        {"outside the old folder", home.path() / "elsewhere/recording_mic.caf",
         home.path() / "elsewhere/recording_mic.caf"},
        {"in neither folder", oldRoot / "2025/03/01/lost_mic.caf", oldRoot / "2025/03/01/lost_mic.caf"},
        {"the old folder itself", oldRoot, oldRoot},
        {"a sibling sharing a prefix", home.path() / "older/2025/03/01/moved_mic.caf",
         home.path() / "older/2025/03/01/moved_mic.caf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Joining with an empty name adds a trailing separator to the old root, which must not
        // disturb the match.
        EXPECT_EQ(RecordingPathRebase::rebased(c.file, oldRoot / "", newRoot, files), c.expected);
    }
}

} // namespace
} // namespace velnor

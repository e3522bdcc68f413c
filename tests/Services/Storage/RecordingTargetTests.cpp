/*
 * Checks which folder a new recording goes to: the default one, or a chosen one that passes a
 * check, with a fallback that names the intended folder and the reason. A test sets the choice in
 * the defaults, then runs the asynchronous resolveRecordingTarget on a manual scheduler. Faults,
 * hangs and unmounted volumes come from the fakes, and time moves only when the test moves it.
 * Some tests also ask resolveRecordingTargetNow, which must give the same answer.
 */
#include "Platform/Sim/FakeFileSystem.hpp"
#include "Platform/Sim/FakeVolumeRoots.hpp"
#include "Services/Storage/StorageLocations.hpp"
#include "Support/Async.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/StorageLayoutFixture.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/ManualScheduler.hpp"

#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sim::FakeFileSystem;
using sim::FakeVolumeRoots;
using sim::FileOperation;
using Target = StorageLocations::RecordingTarget;
using Fallback = StorageLocations::RecordingTarget::Fallback;

class RecordingTargetTest : public StorageLayoutFixture {
protected:
    RecordingTargetTest()
        : StorageLayoutFixture("Velnor Острин") {}

    // Runs one resolution to its end on the manual scheduler. The 30 s limit keeps a lost answer
    // from blocking the test forever.
    Target resolve() {
        auto handle = spawn(scheduler, locations.resolveRecordingTarget());
        EXPECT_TRUE(scheduler.runUntil([&] { return handle.isDone(); }, 30s));
        return handle.get();
    }
    // The setting is read again at each resolution, so a test can choose another folder between
    // two calls.
    void choose(const fs::path& folder) { defaults.set("recordingsFolderPath", folder.string()); }

    fs::path def = locations.defaultRecordingsDirectory();
};

TEST_F(RecordingTargetTest, TheDefaultFolderIsTakenAtOnceUnchecked) {
    auto handle = spawn(scheduler, locations.resolveRecordingTarget());
    scheduler.runUntilIdle();
    ASSERT_TRUE(handle.isDone());
    EXPECT_EQ(handle.get(), (Target{def, std::nullopt}));
    // No file call and no timer: the default folder is answered without touching the disk, so it
    // cannot hang and needs no time limit.
    EXPECT_EQ(files.callCount(FileOperation::any), 0u);
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
    EXPECT_FALSE(fs::exists(locations.internalDirectory()));
}

TEST_F(RecordingTargetTest, TheDefaultFolderThroughALinkIsStillTheDefault) {
    fs::create_directories(locations.internalDirectory());
    fs::create_symlink(locations.internalDirectory(), home.path() / "data-link");
    choose(home.path() / "data-link" / "recordings");

    // The answer keeps the path as it was chosen, through the link; the link is resolved only to
    // recognise the default folder.
    EXPECT_EQ(resolve(), (Target{home.path() / "data-link" / "recordings", std::nullopt}));
    EXPECT_FALSE(fs::exists(def)); // neither checked nor created
    EXPECT_EQ(locations.resolveRecordingTargetNow(),
              (Target{home.path() / "data-link" / "recordings", std::nullopt}));
}

TEST_F(RecordingTargetTest, AUsableChosenFolderIsUsed) {
    const fs::path chosen = home.path() / "Music" / "Записи";
    choose(chosen);
    EXPECT_EQ(resolve(), (Target{chosen, std::nullopt}));
    // The chosen folder did not exist before, so the check itself creates it, along with its
    // parent.
    EXPECT_TRUE(fs::is_directory(chosen));
    EXPECT_TRUE(fs::is_empty(chosen)); // the write test leaves nothing
}

TEST_F(RecordingTargetTest, AnUnusableChosenFolderFallsBackWithTheReason) {
    const fs::path disk = home.path() / "disks" / "Backup";
    fs::create_directories(disk.parent_path());
    // Registered but not mounted, so its path must not be taken for an ordinary missing folder
    // that could be created.
    volumes.addVolume(disk, /*mounted=*/false);
    atomicReplace(home.path() / "plain-file", "x");

    struct Case {
        fs::path chosen;
        std::string reason;
    };
    // The first two rows reach the same reason by different routes: a volume registered with the
    // fake, and a path below /Volumes with no such disk mounted. The third path exists but is not
    // a folder.
    const Case cases[] = {
        {disk / "Записи", "диск «Backup» не подключён"},
        {"/Volumes/Backup/Записи", "диск «Backup» не подключён"},
        {home.path() / "plain-file", "по этому пути лежит файл, а не папка"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen.string());
        choose(c.chosen);
        EXPECT_EQ(resolve(), (Target{def, Fallback{c.chosen, c.reason}}));
        EXPECT_EQ(locations.resolveRecordingTargetNow(), (Target{def, Fallback{c.chosen, c.reason}}));
    }
    EXPECT_FALSE(fs::exists(disk)); // nothing re-created on the local disk
    EXPECT_FALSE(fs::exists(def));  // the default folder is not checked either
}

TEST_F(RecordingTargetTest, AnUnwritableLegacyFolderIsNamedAsIntended) {
    const fs::path legacy = locations.legacyRecordingsDirectory();
    fs::create_directories(legacy);
    // The folder exists, so only the write test can reveal that it is unusable.
    files.fail(FileOperation::write, legacy, EACCES);
    locations.setLegacyRecordingsInUse(true);

    const Target target = resolve();
    EXPECT_EQ(target.directory, def);
    ASSERT_TRUE(target.fallback);
    EXPECT_EQ(target.fallback->intended, legacy);
    // Only the beginning is compared, because the text of the system error follows in the
    // parentheses.
    EXPECT_TRUE(target.fallback->reason.starts_with("в папку нельзя записывать ("))
        << target.fallback->reason;
}

TEST_F(RecordingTargetTest, AFolderThatHangsAnswersWithinTheTimeLimit) {
    const fs::path disk = home.path() / "disks" / "NAS";
    fs::create_directories(disk);
    volumes.addVolume(disk);
    const fs::path chosen = disk / "Записи";
    choose(chosen);
    // The first stat below the disk blocks until releaseHung, the way a network share that has
    // stopped answering would.
    files.hang(FileOperation::stat, disk);

    // Two recordings start while the disk hangs: one check runs for both.
    auto first = spawn(scheduler, locations.resolveRecordingTarget());
    auto second = spawn(scheduler, locations.resolveRecordingTarget());
    scheduler.runUntilIdle();
    // The check blocks away from the scheduler's thread, so the test waits until it is really
    // stuck before it counts calls.
    ASSERT_TRUE(files.waitForHungCalls(1));
    scheduler.runUntilIdle();
    EXPECT_EQ(files.hungCalls(), 1u);
    EXPECT_EQ(locations.probesInFlight(), 1u);
    EXPECT_FALSE(first.isDone());

    // Moves the manual clock to the limit. Both callers get the fallback while the check is still
    // blocked.
    scheduler.advance(StorageLocations::recordingTargetTimeout);
    const Target late{def, Fallback{chosen, "папка не отвечает"}};
    ASSERT_TRUE(first.isDone());
    ASSERT_TRUE(second.isDone());
    EXPECT_EQ(first.get(), late);
    EXPECT_EQ(second.get(), late);

    // The check's late answer changes nothing for the callers that already have theirs.
    files.releaseHung();
    // The released check finishes in the background; waiting for it here keeps the folder
    // assertions below from racing with it.
    ASSERT_TRUE(locations.waitUntilNoProbes(30s));
    scheduler.runUntilIdle();
    EXPECT_EQ(locations.probesInFlight(), 0u);
    EXPECT_EQ(first.get(), late);
    EXPECT_TRUE(fs::is_directory(chosen)); // the late check did its work
    EXPECT_TRUE(fs::is_empty(chosen));

    // Now that the disk answers, the next recording goes there.
    EXPECT_EQ(resolve(), (Target{chosen, std::nullopt}));
}

} // namespace
} // namespace velnor

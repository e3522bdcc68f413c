/*
 * Checks where recordings and service data live on disk: which folder is current, how a stored
 * text becomes a path, how paths are compared, and whether a folder can be written to or reached.
 * Most tests arrange the fixture's defaults, file system and volumes first, then ask the locations
 * object and compare its answer with the real temporary home. Tests of a hung volume also drive a
 * manual scheduler: they spawn a task, wait until its stat call is blocked, and only then advance
 * the time. The last two tests feed mount table text to the host's own volume lookup.
 */
#include "Platform/Host/HostVolumeRoots.hpp"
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
#include <sys/stat.h>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sim::FakeFileSystem;
using sim::FakeVolumeRoots;
using sim::FileOperation;
using Paths = std::vector<fs::path>;

// Mixes Latin letters, a space and Cyrillic, so the paths built from it also show that such names
// survive joining, comparing and storing.
constexpr const char* dataFolder = "Velnor Острин";

class StorageLocationsTest : public StorageLayoutFixture {
protected:
    StorageLocationsTest()
        : StorageLayoutFixture(dataFolder) {}

    fs::path homePath() const { return home.path(); }
    // The parent folders have to exist before the replace, so they are created first. One byte of
    // content is enough, since the tests that use this only ask whether the file is found.
    void write(const fs::path& file) {
        fs::create_directories(file.parent_path());
        atomicReplace(file, "x");
    }
    // Spawns the task on the fixture's scheduler and drives that scheduler until the task is done,
    // up to 30 seconds. Tests that need to look at a task halfway, as with a hung volume, spawn it
    // themselves instead.
    template <class T> T run(Task<T> task) {
        auto handle = spawn(scheduler, std::move(task));
        EXPECT_TRUE(scheduler.runUntil([&] { return handle.isDone(); }, 30s));
        return handle.get();
    }
};

TEST_F(StorageLocationsTest, LayoutOfAUserAndOfATestHost) {
    // Nothing is stored in the defaults yet, so every path below comes from the home folders and
    // the folder name alone.
    const fs::path data = home.folders().applicationSupport() / dataFolder;
    EXPECT_EQ(locations.internalDirectory(), data);
    EXPECT_EQ(locations.defaultRecordingsDirectory(), data / "recordings");
    EXPECT_EQ(locations.legacyRecordingsDirectory(), home.folders().documents() / dataFolder / "recordings");
    EXPECT_EQ(locations.queueFileURL("dead_letters.json"), data / "dead_letters.json");
    EXPECT_EQ(locations.legacyQueueFileURL("dead_letters.json"),
              home.folders().documents() / dataFolder / "dead_letters.json");
    // With no custom folder and the legacy flag unset, the current folder and the migration target
    // are the same default folder.
    EXPECT_EQ(locations.recordingsDirectory(), locations.defaultRecordingsDirectory());
    EXPECT_EQ(locations.migrationTargetDirectory(), locations.defaultRecordingsDirectory());
    EXPECT_FALSE(locations.internalFolderExists()); // the getters create nothing

    // The flag set to true asks for the test host layout: support and documents both move under
    // the temporary folder, in a tree that has the run name as one of its parts, away from the
    // user's own folders.
    const auto test =
        StorageLocations::standardLayout(home.folders(), true, "run-7", dataFolder, defaults, files, volumes);
    const fs::path root = home.folders().temporary() / "run-7" / "velnor-tests-storage";
    EXPECT_EQ(test.internalDirectory(), root / "support" / dataFolder);
    EXPECT_EQ(test.legacyDirectory(), root / "documents" / dataFolder);
}

TEST_F(StorageLocationsTest, DataFolderIsOwnerOnly) {
    fs::create_directories(locations.internalDirectory());
    // The folder already exists with mode 0755, so this checks that an existing folder is
    // tightened to 0700, not only that a new one is created with the right mode.
    fs::permissions(locations.internalDirectory(), fs::perms(0755));
    EXPECT_EQ(locations.ensureInternalDirectory(), locations.internalDirectory());
    EXPECT_EQ(files.stat(locations.internalDirectory()).mode, 0700u);
    EXPECT_TRUE(locations.internalFolderExists());
}

TEST_F(StorageLocationsTest, StoredFolderTexts) {
    struct Case {
        DefaultsValue stored;
        std::optional<fs::path> custom;
    };
    // A text is trimmed, a leading "~" is expanded, and the rest is normalised without looking at
    // the disk. In the third case "." is dropped, "a" and ".." cancel out and the trailing slashes
    // go, which leaves /Volumes/Disk/Rec. A ".." at the root stays at the root. A relative path,
    // blank text, an unknown user or a value of another type counts as no custom folder at all.
    const Case cases[] = {
        {" \t~/Записи/ \n", homePath() / "Записи"},
        {"~", homePath()},
        {"/Volumes/Disk/./a/../Rec//", fs::path("/Volumes/Disk/Rec")},
        {"/..", fs::path("/")},
        {"relative/folder", std::nullopt},
        {"", std::nullopt},
        {" \n ", std::nullopt},
        {"~nosuchuser-velnor/x", std::nullopt},
        {std::int64_t{5}, std::nullopt}, // not a text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.stored.stringValue()));
        defaults.set("recordingsFolderPath", c.stored);
        EXPECT_EQ(locations.customRecordingsDirectory(), c.custom);
        // An unusable text must fall back to the default folder in both getters, so a damaged
        // setting never yields an empty or relative path.
        EXPECT_EQ(locations.recordingsDirectory(), c.custom.value_or(locations.defaultRecordingsDirectory()));
        EXPECT_EQ(locations.migrationTargetDirectory(),
                  c.custom.value_or(locations.defaultRecordingsDirectory()));
    }

    // Without a usable custom folder the legacy folder is current while it is in use; it is never the
    // migration target.
    locations.setLegacyRecordingsInUse(true);
    // The defaults still hold the number from the last case, so there is a stored value but no
    // usable custom folder, and the legacy flag decides.
    EXPECT_EQ(locations.recordingsDirectory(), locations.legacyRecordingsDirectory());
    EXPECT_EQ(locations.migrationTargetDirectory(), locations.defaultRecordingsDirectory());
    locations.setLegacyRecordingsInUse(false);
    // Switching the flag off removes the key instead of storing false.
    EXPECT_FALSE(defaults.object("storageLegacyRecordingsInUse"));
    EXPECT_EQ(locations.recordingsDirectory(), locations.defaultRecordingsDirectory());
}

// These forms work on the text alone. Empty parts and "." are dropped, and ".." takes away the
// part before it, so "/a//b/./c/../d/" becomes a, b, d. A ".." with nothing before it is ignored,
// and the root has no components at all.
TEST(StoragePathForms, LexicalComponentsAndPath) {
    using V = std::vector<std::string>;
    EXPECT_EQ(StorageLocations::lexicalComponents("/a//b/./c/../d/"), (V{"a", "b", "d"}));
    EXPECT_EQ(StorageLocations::lexicalComponents("/../x"), (V{"x"}));
    EXPECT_EQ(StorageLocations::lexicalComponents("/"), V{});
    EXPECT_EQ(StorageLocations::lexicalPath("/"), "/");
    EXPECT_EQ(StorageLocations::lexicalPath("/a/b/.."), "/a");
    EXPECT_EQ(StorageLocations::lexicalPath("//Users/u/Music/"), "/Users/u/Music");
}

TEST(StoragePathForms, ContainmentAndDisplay) {
    struct Inside {
        const char* path;
        const char* parent;
        bool inside;
    };
    // Paths are compared part by part, not as text: "/a/bc" begins with the characters of "/a/b"
    // but its second part differs, so it is outside. A folder counts as inside itself, a trailing
    // slash changes nothing, and "/a/x/../b/c" is normalised to "/a/b/c" before the comparison.
    for (const auto& c :
         {Inside{"/a/b", "/a/b", true}, Inside{"/a/b/c", "/a/b/", true}, Inside{"/a/bc", "/a/b", false},
          Inside{"/a", "/a/b", false}, Inside{"/a/x/../b/c", "/a/b", true}, Inside{"/x", "/", true}}) {
        SCOPED_TRACE(std::string(c.path) + " in " + c.parent);
        EXPECT_EQ(StorageLocations::isInside(c.path, c.parent), c.inside);
    }

    struct Display {
        const char* path;
        const char* shown;
    };
    // The home prefix is shortened only at a part boundary, so "/Users/u2" is shown in full
    // although it starts with the text "/Users/u".
    for (const auto& c :
         {Display{"/Users/u", "~"}, Display{"/Users/u/", "~"}, Display{"/Users/u/Music", "~/Music"},
          Display{"/Users/u2", "/Users/u2"}, Display{"/Volumes/Disk", "/Volumes/Disk"}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(StorageLocations::displayPath(c.path, "/Users/u"), c.shown);
    }
}

TEST_F(StorageLocationsTest, CanonicalFormResolvesLinksThroughTheDeepestExistingAncestor) {
    const fs::path real = homePath() / "real";
    fs::create_directories(real);
    fs::create_symlink(real, homePath() / "link");

    // The folder itself does not exist yet; its parent is reached through a link.
    EXPECT_EQ(locations.canonicalPath(homePath() / "link" / "new" / "deeper"),
              (realPath(real) / "new" / "deeper").string());
    // Neither side exists as a folder, yet both reach the same place once the link in the parent
    // is resolved. Comparing the texts alone would call them different.
    EXPECT_TRUE(locations.samePath(homePath() / "link" / "new", real / "new"));
    // "x" does not exist either, but it cancels with the ".." after it before anything is looked
    // up.
    EXPECT_TRUE(locations.samePath(homePath() / "link" / "." / "x" / ".." / "new", real / "new"));
    // Parts that do not exist are compared letter by letter, so a difference in case makes two
    // different folders.
    EXPECT_FALSE(locations.samePath(real / "new", real / "New"));
    // Nothing of the path exists: the lexical form stays.
    EXPECT_EQ(locations.canonicalPath("/velnor-no-such-root/a/../b"), "/velnor-no-such-root/b");
}

TEST_F(StorageLocationsTest, SetRecordingsDirectory) {
    // The default folder spelled through a link is not stored as a custom folder.
    fs::create_directories(locations.internalDirectory());
    // "recordings" itself is never created, so the setter can recognise the default folder only by
    // resolving the link in its parent.
    fs::create_symlink(locations.internalDirectory(), homePath() / "data-link");
    // Both settings are filled in beforehand to show that choosing the default folder clears them,
    // and does not merely avoid writing them.
    defaults.set("recordingsFolderPath", "/somewhere");
    locations.setLegacyRecordingsInUse(true);
    locations.setRecordingsDirectory(homePath() / "data-link" / "recordings");
    EXPECT_FALSE(defaults.object("recordingsFolderPath"));
    EXPECT_FALSE(defaults.object("storageLegacyRecordingsInUse"));

    // The legacy flag is set again so that choosing a custom folder is also seen to end legacy
    // use. The path is stored in its lexical form, without the "." part.
    locations.setLegacyRecordingsInUse(true);
    locations.setRecordingsDirectory(homePath() / "Music" / "." / "Velnor");
    EXPECT_EQ(defaults.stringForKey("recordingsFolderPath"), (homePath() / "Music" / "Velnor").string());
    EXPECT_EQ(locations.recordingsDirectory(), homePath() / "Music" / "Velnor");
    EXPECT_FALSE(defaults.object("storageLegacyRecordingsInUse"));

    locations.setRecordingsDirectory(std::nullopt);
    EXPECT_FALSE(defaults.object("recordingsFolderPath"));

    // Finishing the migration has to clear the in-use flag too, or the legacy folder would go on
    // being the current one.
    locations.setLegacyRecordingsInUse(true);
    locations.setLegacyMigrationDone();
    EXPECT_TRUE(locations.legacyMigrationDone());
    EXPECT_FALSE(locations.legacyRecordingsInUse());
}

TEST_F(StorageLocationsTest, LeftoverFoldersAreKeptByLexicalPath) {
    // The second spelling normalises to the first, "/Old/Rec", so the list keeps one entry for
    // both, and the order of adding is preserved.
    locations.addLeftoverFolder("/Old/Rec");
    locations.addLeftoverFolder("/Old/./Rec/");
    locations.addLeftoverFolder("/Other");
    EXPECT_EQ(defaults.stringArrayForKey("storageLeftoverRecordingFolders"),
              (std::vector<std::string>{"/Old/Rec", "/Other"}));
    EXPECT_EQ(locations.leftoverFolders(), (Paths{"/Old/Rec", "/Other"}));

    // Removal normalises its argument in the same way, so any spelling of the folder finds the
    // stored entry.
    locations.removeLeftoverFolder("/Old/x/../Rec");
    EXPECT_EQ(locations.leftoverFolders(), (Paths{"/Other"}));
    // Taking out the last entry removes the key, so no empty array is left in the defaults.
    locations.removeLeftoverFolder("/Other");
    EXPECT_FALSE(defaults.object("storageLeftoverRecordingFolders"));

    // Entries that are not usable folder texts are skipped, not fatal.
    defaults.set(
        "storageLeftoverRecordingFolders",
        DefaultsArray{DefaultsValue("relative"), DefaultsValue(std::int64_t{3}), DefaultsValue("/Kept")});
    EXPECT_EQ(locations.leftoverFolders(), (Paths{"/Kept"}));
}

TEST_F(StorageLocationsTest, ExtraSweepDirectories) {
    const fs::path def = locations.defaultRecordingsDirectory();
    const fs::path legacy = locations.legacyRecordingsDirectory();
    locations.addLeftoverFolder("/Left/A");
    locations.addLeftoverFolder(def); // the current folder is never swept twice
    locations.addLeftoverFolder("/Left/B");

    // The default folder is current here, so it is left out although it was added as a leftover.
    // The legacy folder comes first and the leftovers follow in the order they were added.
    EXPECT_EQ(locations.extraSweepDirectories(), (Paths{legacy, "/Left/A", "/Left/B"}));

    // Now "/Left/B" is current and drops out, while the default folder joins at the front. It is
    // also among the stored leftovers but must appear only once.
    locations.setRecordingsDirectory(fs::path("/Left/B"));
    EXPECT_EQ(locations.extraSweepDirectories(), (Paths{def, legacy, "/Left/A"}));

    // After the migration there is nothing left to sweep in the legacy folder, so only that entry
    // disappears.
    locations.setLegacyMigrationDone();
    EXPECT_EQ(locations.extraSweepDirectories(), (Paths{def, "/Left/A"}));
}

TEST_F(StorageLocationsTest, WriteProblems) {
    const fs::path disk = homePath() / "disks" / "Backup";
    // Only the parent of the disk is created. The disk's own folder must stay absent, because an
    // existing folder would be treated as an ordinary one.
    fs::create_directories(disk.parent_path());
    volumes.addVolume(disk, /*mounted=*/false);
    write(homePath() / "plain-file");

    // A disk that is not connected: said by name, and nothing is re-created on the local disk.
    EXPECT_EQ(locations.writeProblem("/Volumes/Backup/Записи"), "диск «Backup» не подключён");
    // This path does not lie under /Volumes: it is recognised by the registered volume, and the
    // last part of that volume's root, "Backup", is the name in the message.
    EXPECT_EQ(locations.writeProblem(disk / "Записи"), "диск «Backup» не подключён");
    EXPECT_FALSE(fs::exists(disk));
    EXPECT_EQ(locations.writeProblem(homePath() / "plain-file"), "по этому пути лежит файл, а не папка");

    // A missing folder under a writable parent is created and passes; no test file stays.
    const fs::path fresh = homePath() / "Music" / "Записи";
    EXPECT_EQ(locations.writeProblem(fresh), std::nullopt);
    EXPECT_TRUE(fs::is_directory(fresh));
    EXPECT_TRUE(fs::is_empty(fresh));

    // Once the disk is there, a folder on it is as usable as any.
    volumes.setMounted(disk, true);
    EXPECT_EQ(locations.writeProblem(disk / "Записи"), std::nullopt);
    EXPECT_TRUE(fs::is_directory(disk / "Записи"));

    const fs::path readOnly = homePath() / "read-only";
    fs::create_directories(readOnly);
    // The folder's real permissions stay as they are; only writes below it fail. The problem is
    // therefore found by trying to write, not by reading permission bits.
    files.fail(FileOperation::write, readOnly, EACCES);
    const auto refused = locations.writeProblem(readOnly);
    ASSERT_TRUE(refused);
    // Only the frame of the message is compared. What stands between the parentheses is left open.
    EXPECT_TRUE(refused->starts_with("в папку нельзя записывать (")) << *refused;
    EXPECT_TRUE(refused->ends_with(")"));
    EXPECT_TRUE(fs::is_empty(readOnly));

    // The failure is set on the parent, but it also stops the creation of the folder below it. The
    // message differs from the one for a folder that exists and refuses writes.
    files.fail(FileOperation::createDirectory, homePath() / "locked", EACCES);
    const auto uncreatable = locations.writeProblem(homePath() / "locked" / "Rec");
    ASSERT_TRUE(uncreatable);
    EXPECT_TRUE(uncreatable->starts_with("папку не удалось создать (")) << *uncreatable;
}

TEST_F(StorageLocationsTest, AnExistingFolderUnderAMountRootWithNothingMountedIsAnOrdinaryFolder) {
    // Stands in for "/mnt/recordings": a mount root of removable disks, nothing mounted, but the
    // folder is there on the local disk.
    const fs::path local = homePath() / "mnt" / "recordings";
    // The folder has to be created although its volume is registered as not mounted: its presence
    // on the local disk is what separates this case from a disconnected disk.
    fs::create_directories(local);
    volumes.addVolume(local, /*mounted=*/false);

    EXPECT_EQ(locations.writeProblem(local), std::nullopt);
    EXPECT_TRUE(fs::is_empty(local)); // the write test leaves nothing
    EXPECT_TRUE(run(locations.isReachable(local)));

    locations.setRecordingsDirectory(local);
    // The chosen folder itself is the target and the second member is empty, so recording does not
    // turn away to another folder.
    EXPECT_EQ(locations.resolveRecordingTargetNow(),
              (StorageLocations::RecordingTarget{local, std::nullopt}));

    // A folder under such a root that is not there is still taken for a disk that is not connected.
    const fs::path stick = homePath() / "media" / "Stick";
    volumes.addVolume(stick, /*mounted=*/false);
    EXPECT_EQ(locations.writeProblem(stick / "Записи"), "диск «Stick» не подключён");
    EXPECT_FALSE(fs::exists(stick));
    EXPECT_FALSE(run(locations.isReachable(stick / "Записи")));
}

TEST(RecordingsFolderWarnings, ByPlaceAndVolume) {
    const VolumeTraits unknown;
    // By position, true in the second or third place, or false in the first or last place, marks a
    // volume as network or removable. Here three of the four flags say so; in the internal traits
    // below none does.
    const VolumeTraits external{true, true, true, false};
    const VolumeTraits internal{true, false, false, true};
    using W = RecordingsFolderWarning;
    using Ws = std::vector<W>;
    struct Case {
        const char* path;
        VolumeTraits volume;
        Ws expected;
    };
    // A warning about the place comes before the one about the volume, and a folder can earn both.
    // "Documents2" earns none, because whole path parts are compared. In the last two cases the
    // path is the same and only the volume traits change the answer.
    const Case cases[] = {
        {"/Users/u/Documents/Rec", external, {W::documentsOrDesktop, W::networkOrRemovableVolume}},
        {"/Users/u/Desktop", internal, {W::documentsOrDesktop}},
        {"/Users/u/Documents2/Rec", internal, {}},
        {"/Users/u/Library/Mobile Documents/com~apple~CloudDocs/Rec", internal, {W::iCloudDrive}},
        {"/srv/recordings", unknown, {}},
        {"/srv/recordings",
         VolumeTraits{false, std::nullopt, std::nullopt, std::nullopt},
         {W::networkOrRemovableVolume}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(StorageLocations::warnings(c.path, "/Users/u", c.volume), c.expected);
    }

    // Each flag alone makes a volume network or removable; unknown flags never do.
    EXPECT_FALSE(unknown.isNetworkOrRemovable());
    EXPECT_FALSE(internal.isNetworkOrRemovable());
    EXPECT_TRUE((VolumeTraits{std::nullopt, true, std::nullopt, std::nullopt}.isNetworkOrRemovable()));
    EXPECT_TRUE((VolumeTraits{std::nullopt, std::nullopt, true, std::nullopt}.isNetworkOrRemovable()));
    EXPECT_TRUE((VolumeTraits{std::nullopt, std::nullopt, std::nullopt, false}.isNetworkOrRemovable()));

    EXPECT_EQ(warningText(W::iCloudDrive), "Папка в iCloud Drive: записи будут синхронизироваться с iCloud.");
}

TEST_F(StorageLocationsTest, WarningsForAFolderReadTheNearestExistingAncestor) {
    // Documents is an external disk here; the chosen folder does not exist yet.
    const fs::path documents = homePath() / "Documents";
    fs::create_directories(documents);
    volumes.addVolume(documents, true, VolumeTraits{true, true, true, false});
    // These traits stand for everything outside the registered volume, so the Music folder below
    // gets no volume warning.
    volumes.setSystemTraits(VolumeTraits{true, false, false, true});
    fs::create_symlink(homePath(), homePath() / "home-link");

    using W = RecordingsFolderWarning;
    // The home folder is passed through a link while the chosen folder is spelled directly, so
    // both need resolving before Documents is recognised. "Rec" and "New" do not exist, and the
    // traits come from Documents, the nearest folder that does.
    EXPECT_EQ(locations.warnings(documents / "Rec" / "New", homePath() / "home-link"),
              (std::vector<W>{W::documentsOrDesktop, W::networkOrRemovableVolume}));
    EXPECT_EQ(locations.warnings(homePath() / "Music", homePath()), std::vector<W>{});
}

TEST_F(StorageLocationsTest, ReachabilityProbesOnlyOtherVolumes) {
    const fs::path disk = homePath() / "disks" / "NAS";
    fs::create_directories(disk / "Rec");
    volumes.addVolume(disk);

    // This test never creates Music, yet the answer is true: a path on the home's own volume is
    // taken as reachable without a probe, so existence is not what is being asked there.
    EXPECT_TRUE(run(locations.isReachable(homePath() / "Music")));
    // The count has to be read here, before the calls further down start real probes. The folders
    // made above do not add to it, since they bypass the fake file system.
    EXPECT_EQ(files.callCount(FileOperation::stat), 0u); // never touched
    EXPECT_TRUE(locations.mayBeOnAnotherVolume("/Volumes"));
    EXPECT_TRUE(locations.mayBeOnAnotherVolume(disk / "Rec"));
    // A folder named Volumes counts only at the top of the path, not anywhere inside it.
    EXPECT_FALSE(locations.mayBeOnAnotherVolume("/Users/u/Volumes"));

    EXPECT_TRUE(run(locations.isReachable(disk / "Rec")));
    EXPECT_FALSE(run(locations.isReachable(disk / "Missing")));
    // A disk that is not mounted answers at once.
    EXPECT_FALSE(run(locations.isReachable("/Volumes/Gone/Rec")));
}

TEST_F(StorageLocationsTest, AHungVolumeTimesOutWithOneProbePerPath) {
    const fs::path disk = homePath() / "disks" / "NAS";
    fs::create_directories(disk / "Rec");
    volumes.addVolume(disk);
    // The hang is set on the disk's root and also catches a stat of "Rec" below it.
    files.hang(FileOperation::stat, disk);

    std::vector<TaskHandle<bool>> callers;
    // All three callers ask about the same path, so they are expected to share one probe and not
    // to block one call each.
    for (int i = 0; i < 3; ++i)
        callers.push_back(spawn(scheduler, locations.isReachable(disk / "Rec")));
    scheduler.runUntilIdle();
    // The stat must really be blocked before the time moves on. Advancing earlier would not show
    // that a hung call was given up on.
    ASSERT_TRUE(files.waitForHungCalls(1));
    scheduler.runUntilIdle();
    EXPECT_EQ(files.hungCalls(), 1u);
    EXPECT_EQ(locations.probesInFlight(), 1u);

    // The time-out releases the callers with false, but it cannot end the blocked call itself,
    // which stays in flight.
    scheduler.advance(StorageLocations::reachabilityTimeout);
    for (const auto& caller : callers) {
        ASSERT_TRUE(caller.isDone());
        EXPECT_FALSE(caller.get());
    }

    // The probe is still hung: a new caller joins it rather than starting another.
    auto late = spawn(scheduler, locations.isReachable(disk / "Rec"));
    scheduler.runUntilIdle();
    EXPECT_EQ(files.hungCalls(), 1u);

    // Once the volume answers, so does the late caller, within its own time-out.
    files.releaseHung();
    ASSERT_TRUE(scheduler.runUntil([&] { return late.isDone(); }, 30s));
    // The folder exists on the real disk, so the released stat succeeds. The earlier callers got
    // false only because of the time-out.
    EXPECT_TRUE(late.get());
    // A probe that has ended no longer counts as in flight, so a later answer cannot be taken from
    // a finished one.
    EXPECT_EQ(locations.probesInFlight(), 0u);
}

TEST_F(StorageLocationsTest, LocateRecordingFileAfterAMove) {
    const fs::path def = locations.defaultRecordingsDirectory();
    write(def / "2025" / "03" / "14" / "recording_20250314_101500_mic.caf");
    write(def / "c");

    // The last four parts, the three date folders and the file name, are carried over from the old
    // root "/Old" to the current folder.
    EXPECT_EQ(run(locations.locateRecordingFile("/Old/2025/03/14/recording_20250314_101500_mic.caf")),
              def / "2025" / "03" / "14" / "recording_20250314_101500_mic.caf");
    // Four components in all ("/", a, b, c): looked up by name alone.
    EXPECT_EQ(run(locations.locateRecordingFile("/a/b/c")), def / "c");
    // When no root has the file, the path comes back unchanged, so the caller still has to check
    // that the file exists.
    EXPECT_EQ(run(locations.locateRecordingFile("/Old/2025/03/14/missing.caf")),
              "/Old/2025/03/14/missing.caf");
    // A file still in place is returned as it is.
    EXPECT_EQ(run(locations.locateRecordingFile(def / "c")), def / "c");
}

TEST_F(StorageLocationsTest, LocateSkipsAHungRootOncePerDepth) {
    const fs::path disk = homePath() / "disks" / "NAS";
    fs::create_directories(disk / "Rec");
    volumes.addVolume(disk);
    // The hung disk becomes the current folder and is tried first; the default folder is the next
    // root.
    locations.setRecordingsDirectory(disk / "Rec");
    const fs::path def = locations.defaultRecordingsDirectory();
    // The file lies directly in the default folder without date folders, so the search with four
    // parts misses it and only the search by name finds it.
    write(def / "name.caf");
    files.hang(FileOperation::stat, disk);

    auto found = spawn(scheduler, locations.locateRecordingFile("/Old/2025/03/14/name.caf"));
    scheduler.runUntilIdle();
    ASSERT_TRUE(files.waitForHungCalls(1));
    scheduler.advance(StorageLocations::reachabilityTimeout); // depth 4: the disk is skipped
    scheduler.runUntilIdle();
    EXPECT_FALSE(found.isDone());
    scheduler.advance(StorageLocations::reachabilityTimeout); // depth 1: skipped again, then the default
    ASSERT_TRUE(found.isDone());
    EXPECT_EQ(found.get(), def / "name.caf");
    // The second depth met the same hung disk and waited out another time-out, but it joined the
    // first probe. There is still one blocked call, not two.
    EXPECT_EQ(files.hungCalls(), 1u);
}

TEST(HostVolumeRootsTest, ParsesTheMountTable) {
    // The four lines give three mounts, since the garbage line is skipped and does not end the
    // parsing. "\040" is the octal form of a space. The second line has an extra field,
    // "shared:5", before the lone "-", so the file system type has to be found after that dash and
    // not at a fixed position.
    const auto mounts =
        HostVolumeRoots::parseMountInfo("27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
                                        "90 27 8:17 / /media/me/My\\040Disk rw shared:5 - vfat /dev/sdb1 rw\n"
                                        "garbage line\n"
                                        "91 27 0:50 / /srv/nas rw - nfs4 server:/export rw\n");
    ASSERT_EQ(mounts.size(), 3u);
    // The pair 8:17 from the table ends up as the last two numbers of the mount.
    EXPECT_EQ(mounts[1], (HostVolumeRoots::Mount{"/media/me/My Disk", "vfat", "/dev/sdb1", 8, 17}));
    EXPECT_EQ(mounts[2].fileSystemType, "nfs4");
}

TEST(HostVolumeRootsTest, TellsVolumesFromTheMountTable) {
    TempHome home;
    const fs::path table = home.path() / "mountinfo";
    atomicReplace(table, "27 1 254:0 / / rw - ext4 /dev/vda rw\n"
                         "25 23 0:23 / /dev/shm rw - tmpfs tmpfs rw\n"
                         "90 27 8:17 / /media/me/USB rw - vfat /dev/sdb1 rw\n"
                         "91 27 0:50 / /srv/nas rw - nfs4 server:/export rw\n");
    // The user name, the table and the last folder are passed in, so the answers do not depend on
    // the machine's own mount table. The last folder is never created.
    const HostVolumeRoots roots("me", table, home.path() / "no-sys");

    EXPECT_EQ(roots.volumeOf("/media/me/USB/Rec"), (Volume{"/media/me/USB", "USB", true}));
    // The path is normalised before it is matched: "a" and ".." cancel out, which leaves a folder
    // under the mount at /srv/nas.
    EXPECT_EQ(roots.volumeOf("/srv/nas/a/../Rec"), (Volume{"/srv/nas", "nas", true}));
    // This root and the next two are not in the table. They lie where removable disks are usually
    // mounted, so each is reported as a volume that is not mounted, named after its own folder.
    EXPECT_EQ(roots.volumeOf("/run/media/me/Stick/Rec"), (Volume{"/run/media/me/Stick", "Stick", false}));
    EXPECT_EQ(roots.volumeOf("/mnt/backup"), (Volume{"/mnt/backup", "backup", false}));
    EXPECT_EQ(roots.volumeOf("/Volumes/velnor-no-such-disk/Rec"),
              (Volume{"/Volumes/velnor-no-such-disk", "velnor-no-such-disk", false}));
    EXPECT_EQ(roots.volumeOf("/home/me/Music"), std::nullopt);
    EXPECT_EQ(roots.volumeOf("/dev/shm/x"), std::nullopt); // memory, not a disk
    // The user's folder under /media only holds the mount points of disks and is not a volume
    // itself.
    EXPECT_EQ(roots.volumeOf("/media/me"), std::nullopt);

    EXPECT_EQ(roots.traits("/srv/nas/Rec").isLocal, false);
    EXPECT_TRUE(roots.traits("/srv/nas/Rec").isNetworkOrRemovable());
    // No separate mount covers this path, so it belongs to the root file system, which is ext4 on
    // a local disk.
    EXPECT_EQ(roots.traits("/home/me").isLocal, true);
}

} // namespace
} // namespace velnor

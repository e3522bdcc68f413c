/*
 * Checks how free disk space is measured for a folder, and which folder is measured when none is
 * named. The fixture makes one real folder under a temporary home and gives it made-up figures
 * through a fake file system, which is handed to each measurement. The single-folder tests then
 * vary the path or inject a fault. The last test installs a StorageLocations as the shared
 * instance and changes its stored folder between calls, so there the order of the calls matters.
 */
#include "Platform/Sim/FakeFileSystem.hpp"
#include "Platform/Sim/FakeVolumeRoots.hpp"
#include "Services/Storage/DiskSpace.hpp"
#include "Services/Storage/StorageLocations.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/SharedInstance.hpp"
#include "Support/UserDefaults.hpp"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using Bytes = std::optional<std::int64_t>;

TEST(DiskSpaceTest, TheSmallerOfTwoMeasurementsDecidesAndAMissingOneIsSkipped) {
    struct Case {
        Bytes free, important, expected;
    };
    // The last two rows swap the same numbers, 100 and 70, and both expect 70, so neither argument
    // takes precedence by position. No measurement at all gives no value rather than zero.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {100, std::nullopt, 100},
        {std::nullopt, 70, 70},
        {100, 70, 70},
        {70, 100, 70},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DiskSpace::smallestAvailableBytes(c.free, c.important), c.expected);
}

class DiskSpaceVolumeTest : public ::testing::Test {
protected:
    DiskSpaceVolumeTest() {
        fs::create_directories(existing);
        // Free and available differ so that a result shows which one was read: 800'000 is the
        // available figure, 900'000 would be the free one.
        files.setSpace(existing, VolumeSpace{.capacity = 10'000'000, .free = 900'000, .available = 800'000});
    }
    TempHome home;
    sim::FakeFileSystem files;
    fs::path existing = home.path() / "Recordings";
};

TEST_F(DiskSpaceVolumeTest, TheSpaceThisUserMayFillIsMeasured) {
    EXPECT_EQ(DiskSpace::availableDiskSpaceBytes(files, existing), 800'000);
    EXPECT_EQ(DiskSpace::availableDiskSpaceBytes(files, existing.string() + "/"), 800'000);
}

TEST_F(DiskSpaceVolumeTest, AFolderNotMadeYetIsMeasuredOnItsNearestExistingParent) {
    const fs::path future = existing / "2026-12-17" / "later";
    // Were the missing folder itself measured, this rule would fail it.
    files.fail(sim::FileOperation::space, existing / "2026-12-17", ENOENT);
    EXPECT_EQ(DiskSpace::availableDiskSpaceBytes(files, future), 800'000);
    // The ".." follows a folder that does not exist, so the path cannot be resolved on disk as it
    // stands. The answer must still be the figure of the existing folder.
    EXPECT_EQ(DiskSpace::availableDiskSpaceBytes(files, existing / "2026-12-17" / ".." / "x"), 800'000);
}

TEST_F(DiskSpaceVolumeTest, AnUnreadableVolumeGivesNoValue) {
    files.fail(sim::FileOperation::space, existing, EIO);
    // The nearest existing parent of "day" is the folder with the fault. The search must stop
    // there with no value and not climb on to the home folder for another volume's figure.
    EXPECT_EQ(DiskSpace::availableDiskSpaceBytes(files, existing / "day"), std::nullopt);
}

TEST_F(DiskSpaceVolumeTest, WithoutAFolderTheCurrentRecordingsFolderIsMeasured) {
    sim::FakeVolumeRoots volumes;
    UserDefaults defaults("disk-space-tests", std::make_shared<InMemoryDefaultsStore>());
    const StorageLocations locations =
        StorageLocations::standardLayout(home.folders(), false, "", "Velnor", defaults, files, volumes);
    // Calls that pass no folder get their locations from this shared instance, for as long as the
    // scope object lives.
    const SharedInstance<const StorageLocations>::Scope installed(locations);
    const fs::path chosen = home.path() / "Meetings";
    fs::create_directories(chosen);
    // Each of the three folders has its own available figure, 800'000, 400'000 and 300'000, so the
    // number returned tells which folder was measured.
    files.setSpace(chosen, VolumeSpace{.capacity = 10'000'000, .free = 450'000, .available = 400'000});
    fs::create_directories(locations.defaultRecordingsDirectory());
    files.setSpace(locations.defaultRecordingsDirectory(),
                   VolumeSpace{.capacity = 10'000'000, .free = 350'000, .available = 300'000});

    EXPECT_EQ(DiskSpace::availableDiskSpaceBytes(files, std::nullopt), 300'000);
    // The folder the user picked, once stored, is the one measured.
    locations.setRecordingsDirectory(chosen, false);
    EXPECT_EQ(DiskSpace::availableDiskSpaceBytes(files, std::nullopt), 400'000);
    EXPECT_EQ(DiskSpace::availableDiskSpaceBytes(files, existing), 800'000);
}

} // namespace
} // namespace velnor

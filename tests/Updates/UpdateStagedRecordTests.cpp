// The staged update's record "staged.json" and the staging folder's housekeeping: nothing is followed or
// kept outside the folder, and an unusable record leaves nothing behind.

#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Json.hpp"
#include "Updates/UpdateFileSystem.hpp"
#include "Updates/UpdateStagedRecord.hpp"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Members are built in declaration order: the paths need the temporary folder, and the staging
// folder needs both the file system and the paths. Reordering them would use members before they
// exist.
class UpdateStagingFolderTest : public ::testing::Test {
protected:
    TempFolder temp;
    LocalUpdateFileSystem files;
    UpdatePaths paths{temp.path() / "updates"};
    UpdateStagingFolder folder{files, paths};
    // The quarter second has an exact binary form, so the date can be compared with plain equality
    // after its trip through a JSON number.
    Date stagedAt = json::dateFromReferenceSeconds(787'000'000.25);

    // Creates <staging>/<uuid>/Velnor.app with one file inside and returns the path of the bundle,
    // not of its folder. The name need not be a real UUID.
    fs::path makeBundle(const std::string& uuid) {
        const fs::path bundle = paths.stagingDir() / uuid / "Velnor.app";
        put(bundle / "Contents" / "Info.json", "{}");
        return bundle;
    }
    // Lists the top level only, dot files included. A missing staging folder gives the same empty
    // list as an empty one, and sorting is needed because directory iteration has no fixed order.
    std::vector<std::string> stagingEntries() const {
        std::vector<std::string> names;
        if (fs::exists(paths.stagingDir()))
            for (const auto& entry : fs::directory_iterator(paths.stagingDir()))
                names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        return names;
    }
};

TEST_F(UpdateStagingFolderTest, SavesAndReadsTheRecordWithAndWithoutBuild) {
    const fs::path bundle = makeBundle("A");
    folder.save("1.5.0", 7, "ab", bundle, stagedAt);
    const auto object = json::parseJson(files.read(paths.stagedInfo()));
    // The path is stored relative to the staging folder. read() hands it back in that form, and
    // bundleOf() turns it into the full path again.
    EXPECT_EQ(object["bundlePath"], "A/Velnor.app");
    EXPECT_TRUE(object["stagedAt"].is_number());
    EXPECT_EQ(folder.read(), (UpdateStagedRecord{"1.5.0", 7, "ab", "A/Velnor.app", stagedAt}));
    EXPECT_EQ(folder.bundleOf(*folder.read()), bundle);

    folder.save("1.5.0", std::nullopt, "ab", bundle, stagedAt);
    // Saving again replaces the whole record, and an absent build leaves the key out, so the
    // earlier 7 must not survive.
    EXPECT_FALSE(json::parseJson(files.read(paths.stagedInfo())).contains("build"));
    EXPECT_EQ(folder.read()->build, std::nullopt);
}

TEST_F(UpdateStagingFolderTest, ABundleOutsideTheStagingFolderIsNeverRecorded) {
    folder.save("1.5.0", 7, "ab", makeBundle("A"), stagedAt);
    const std::string before = files.read(paths.stagedInfo());
    // The second path begins with the staging folder's own path and then climbs out through "..",
    // so comparing prefixes alone would let it in. The third is the staging folder itself, which
    // is no bundle within it.
    for (const fs::path& outside : {temp.path() / "elsewhere" / "Velnor.app",
                                    paths.stagingDir() / ".." / "Velnor.app", paths.stagingDir()}) {
        folder.save("9.9.9", 1, "cd", outside, stagedAt);
        // A refused save leaves the earlier record as it was, byte for byte.
        EXPECT_EQ(files.read(paths.stagedInfo()), before) << outside;
    }
}

TEST_F(UpdateStagingFolderTest, AnUnusableRecordIsForgottenAndTheFolderEmptiedAtTheSweep) {
    struct Case {
        const char* name;
        std::string text;
    };
    // The rows fail at different stages: parsing, a required field, its type, the path's form, and
    // finally a well-formed path whose bundle is not on disk.
    const Case cases[] = {
        {"not JSON", "{"},
        {"stagedAt missing", R"({"version":"1.5.0","sha256":"ab","bundlePath":"A/Velnor.app"})"},
        {"stagedAt as text",
         R"({"version":"1.5.0","sha256":"ab","bundlePath":"A/Velnor.app","stagedAt":"now"})"},
        {"climbs out", R"({"version":"1.5.0","sha256":"ab","bundlePath":"../../x/Velnor.app","stagedAt":1})"},
        {"absolute", R"({"version":"1.5.0","sha256":"ab","bundlePath":"/tmp/A/Velnor.app","stagedAt":1})"},
        {"bundle gone", R"({"version":"1.5.0","sha256":"ab","bundlePath":"Z/Velnor.app","stagedAt":1})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The sweep of the previous row emptied the folder, so its contents are laid out afresh
        // for each row.
        makeBundle("A");
        put(paths.stagingDir() / ".hidden");
        put(temp.path() / "x" / "Velnor.app" / "keep");
        put(paths.stagedInfo(), c.text);
        folder.sweep();
        EXPECT_FALSE(fs::exists(paths.stagedInfo()));
        // Even bundle "A", which some of the records name, has to go: without a usable record
        // nothing in the folder is worth keeping.
        EXPECT_TRUE(stagingEntries().empty());
        EXPECT_TRUE(fs::exists(temp.path() / "x" / "Velnor.app" / "keep"));
    }
}

TEST_F(UpdateStagingFolderTest, TheSweepKeepsOnlyTheRecordedBundlesFolder) {
    const fs::path bundle = makeBundle("B");
    makeBundle("C");
    put(paths.stagingDir() / "loose.txt");
    put(paths.stagingDir() / ".hidden");
    folder.save("1.5.0", 7, "ab", bundle, stagedAt);
    const std::string record = files.read(paths.stagedInfo());
    folder.sweep();
    // What is kept is the top-level folder holding the recorded bundle. The other bundle's folder,
    // the loose file and the hidden file are removed.
    EXPECT_EQ(stagingEntries(), std::vector<std::string>{"B"});
    EXPECT_EQ(files.read(paths.stagedInfo()), record);
}

TEST_F(UpdateStagingFolderTest, RemovingOneFolderOrEverything) {
    const fs::path b = makeBundle("B");
    makeBundle("C");
    folder.save("1.5.0", 7, "ab", b, stagedAt);
    // Takes the bundle's path but deletes the folder around it. The record names this bundle, so
    // it goes too, while "C" stays.
    folder.removeFolderOf(b);
    EXPECT_EQ(stagingEntries(), std::vector<std::string>{"C"});
    EXPECT_FALSE(fs::exists(paths.stagedInfo()));

    folder.save("1.5.0", 7, "ab", makeBundle("D"), stagedAt);
    folder.removeAll();
    EXPECT_FALSE(fs::exists(paths.stagingDir()));
    EXPECT_FALSE(fs::exists(paths.stagedInfo()));
    folder.removeAll(); // nothing there: no failure
}

} // namespace
} // namespace velnor

/*
 * Checks where the session marker is kept and how its JSON record changes over a run. A launch
 * takes the record that the former run left behind and puts its own in its place, a change of the
 * recording flag rewrites it, and a clean end deletes it. A record found at launch therefore
 * stands for a run that did not end cleanly. The fixture plants leftovers and reads results
 * straight from the disk, so the tests judge the file and not only what the marker holds in
 * memory.
 */
#include "Diagnostics/SessionMarker.hpp"
#include "Support/Dates.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/TempHome.hpp"

#include <gtest/gtest.h>

using namespace velnor;

TEST(SessionMarkerDirectory, IsTheDataFolderInApplicationSupport) {
    TempHome home;
    EXPECT_EQ(SessionMarker::standardDirectory(home.folders(), false, "Velnor Острин", "run-1"),
              home.folders().applicationSupport() / "Velnor Острин");
}

TEST(SessionMarkerDirectory, IsAPerRunFolderInThePrivateTemporaryFolderInATestHost) {
    // The application name has no part in this path. The run's name separates the folders, so two
    // runs with different names cannot read each other's marker.
    TempHome home;
    EXPECT_EQ(SessionMarker::standardDirectory(home.folders(), true, "Velnor", "run-7"),
              home.folders().temporary() / "run-7" / "velnor-tests-session");
}

namespace {

using namespace std::chrono_literals;

// Falls on a whole second, which the record's text can carry exactly, so the date read back
// compares equal.
const Date kLaunch = *parseIso8601("2026-12-17T09:15:00Z");

class SessionMarkerTest : public ::testing::Test {
protected:
    std::filesystem::path file() const { return folder.path() / "data" / "session.json"; }
    // Runs before any marker has begun, so it has to make the data folder itself.
    void leave(const std::string& text) {
        std::filesystem::create_directories(file().parent_path());
        atomicReplace(file(), text);
    }
    std::optional<SessionMarker::Session> written() const {
        return SessionMarker::Session::fromJsonText(readFile(file()));
    }

    TempFolder folder;
};

} // namespace

TEST_F(SessionMarkerTest, BeginAnswersTheLeftoverRecordAndWritesThisRun) {
    // The extra key "x" and the unsorted keys must not spoil an otherwise complete record.
    leave(
        R"({"version":"1.4.0","build":"27","startedAt":"2026-12-16T08:00:00Z","pid":4711,"recording":true,"x":1})");
    SessionMarker marker(folder.path() / "data");
    const auto previous = marker.begin("1.5.0", "30", kLaunch, 99);
    ASSERT_TRUE(previous);
    EXPECT_EQ(*previous,
              (SessionMarker::Session{"1.4.0", "27", *parseIso8601("2026-12-16T08:00:00Z"), 4711, true}));
    EXPECT_EQ(written(), (SessionMarker::Session{"1.5.0", "30", kLaunch, 99, false}));
    EXPECT_EQ(
        readFile(file()),
        R"({"build":"30","pid":99,"recording":false,"startedAt":"2026-12-17T09:15:00Z","version":"1.5.0"})");
}

TEST_F(SessionMarkerTest, ADamagedLeftoverIsNoPreviousRecordAndIsReplaced) {
    // Each text breaks one rule: cut short, a missing key, a fraction of a second, an offset other
    // than Z (though 11:00+03:00 is the same instant as 08:00Z), a value of the wrong type, or a
    // pid too large for 32 bits.
    const std::vector<std::string> damaged = {
        "",
        R"({"version":"1.4.0","build":"27","startedAt":"2026-12-16T08:00:00Z","pid":4711,"rec)",
        "not json",
        "[]",
        R"({"version":"1.4.0","build":"27","startedAt":"2026-12-16T08:00:00Z","pid":4711})",
        R"({"version":"1.4.0","build":"27","startedAt":"2026-12-16T08:00:00.250Z","pid":4711,"recording":true})",
        R"({"version":"1.4.0","build":"27","startedAt":"2026-12-16T11:00:00+03:00","pid":4711,"recording":true})",
        R"({"version":"1.4.0","build":"27","startedAt":725000000,"pid":4711,"recording":true})",
        R"({"version":"1.4.0","build":27,"startedAt":"2026-12-16T08:00:00Z","pid":4711,"recording":true})",
        R"({"version":"1.4.0","build":"27","startedAt":"2026-12-16T08:00:00Z","pid":4711,"recording":1})",
        R"({"version":"1.4.0","build":"27","startedAt":"2026-12-16T08:00:00Z","pid":4711.5,"recording":true})",
        R"({"version":"1.4.0","build":"27","startedAt":"2026-12-16T08:00:00Z","pid":9999999999,"recording":true})",
    };
    for (const std::string& text : damaged) {
        leave(text);
        SessionMarker marker(folder.path() / "data");
        EXPECT_EQ(marker.begin("1.5.0", "30", kLaunch, 99), std::nullopt) << text;
        EXPECT_EQ(written(), (SessionMarker::Session{"1.5.0", "30", kLaunch, 99, false})) << text;
    }
}

TEST_F(SessionMarkerTest, RecordingIsWrittenOnlyOnAChangeWhileRunning) {
    SessionMarker marker(folder.path() / "data");
    marker.setRecording(true);
    EXPECT_FALSE(std::filesystem::exists(file())) << "before begin";

    EXPECT_EQ(marker.begin("1.5.0", "30", kLaunch, 99), std::nullopt) << "first launch";
    marker.setRecording(true);
    EXPECT_TRUE(written()->recording);
    // With the file taken away behind the marker's back, any write would bring it back, so its
    // absence proves that the repeated value was skipped.
    std::filesystem::remove(file());
    marker.setRecording(true);
    EXPECT_FALSE(std::filesystem::exists(file())) << "the same value writes nothing";
    marker.setRecording(false);
    EXPECT_FALSE(written()->recording);

    marker.endCleanly();
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(marker.session(), std::nullopt);
    marker.endCleanly();
    marker.setRecording(true);
    EXPECT_FALSE(std::filesystem::exists(file())) << "after the end";
}

/*
 * Checks where dictation clips are stored, how they are named and which kept ones are pruned. The
 * plan is a pure function of a listing, the current time and the set of live clips, so its limits
 * are tested as a table without touching a disk. The folder tests then run the same rules on real
 * files, whose ages are set through their modification dates, and check the log record as well.
 * The last test covers the background variant, which puts the work on a scheduler and asks for the
 * folder only when it runs there.
 */
#include "Dictation/DictationClipFiles.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Support/Fixtures/LogTestHelpers.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/ManualScheduler.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Listed = DictationClipFiles::Listed;
constexpr std::uint64_t MiB = 1024 * 1024;

TEST(DictationClipFolderTest, CachesNormallyTheDataFolderPerProcessUnderTestsAndMadePrivateOnEachCall) {
    EXPECT_EQ(DictationClipFiles::folder("/c", "/s", false, 42), fs::path("/c/dictation"));
    // The process id enters the path only under tests, which keeps test processes running side by
    // side out of each other's clips.
    EXPECT_EQ(DictationClipFiles::folder("/c", "/s", true, 42), fs::path("/s/dictation-tests-42/dictation"));

    TempHome home;
    const DictationClipFolder folder{home.path() / "caches" / "dictation"};
    // Neither "caches" nor "dictation" exists yet, so the call has to make the whole chain of
    // folders and not only the last one.
    EXPECT_EQ(folder.clipsDirectory(), folder.path);
    struct stat st {};
    ASSERT_EQ(::stat(folder.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::remove(folder.path);
    folder.clipsDirectory();
    EXPECT_TRUE(fs::is_directory(folder.path)) << "made again when it went";
    // A file in the way is ignored here; the clip's creation reports it.
    const DictationClipFolder blocked{home.path() / "file" / "dictation"};
    // The parent is now a regular file, so the folder cannot be made. The call must still return
    // the path and must not throw.
    std::ofstream(home.path() / "file") << "x";
    EXPECT_EQ(blocked.clipsDirectory(), blocked.path);
}

TEST(DictationClipFolderTest, ClipNamesAreFreshUuidsAndOnlyTheirPatternIsEverPruned) {
    const std::string name = DictationClipFiles::newClipName();
    // The prefix "clip-" has 5 characters, the UUID's text 36 and ".wav" 4.
    EXPECT_EQ(name.size(), 5 + 36 + 4);
    EXPECT_TRUE(name.starts_with("clip-"));
    EXPECT_TRUE(name.ends_with(".wav"));
    EXPECT_NE(name, DictationClipFiles::newClipName());
    // The part between prefix and suffix may be anything, even empty. Both ends are compared with
    // regard to case, and nothing may follow the suffix.
    for (const char* ok : {"clip-x.wav", "clip-.wav", "clip-a.b.wav"})
        EXPECT_TRUE(DictationClipFiles::isClipFileName(ok)) << ok;
    for (const char* no :
         {"clip-x.WAV", "clip-x.wav.tmp", "clip-x", "Clip-x.wav", "note.wav", "x-clip-a.wav"})
        EXPECT_FALSE(DictationClipFiles::isClipFileName(no)) << no;
}

// The rules as a table: newest first, 3 days, 300 MiB, live clips and unreadable dates.
TEST(DictationClipPruneTest, PlansByAgeAndBudgetNewestFirst) {
    const Date now = ManualScheduler::defaultStart();
    // A negative age gives a date in the future, as ago(-3600) does for the clip an hour ahead.
    auto ago = [&](double s) { return std::optional<Date>(now - seconds(s)); };
    struct Case {
        const char* name;
        std::vector<Listed> clips;
        std::set<fs::path> live;
        std::vector<fs::path> removed;
        std::uint64_t keptBytes;
    };
    // Three days are 259200 s, and that age itself still stays. The budget of 300 MiB is filled
    // from the newest clip on: 200 + 90 = 290, and 50 more would make 340, so n50 goes. The older
    // 5 would fit at 295, but the first clip beyond the budget ends it for those behind it too.
    // Live clips are exempt yet count: 310 + 1 = 311 leaves no room for "kept".
    const std::vector<Case> cases{
        {"empty", {}, {}, {}, 0},
        {"exactly three days stays, a second more goes",
         {{"a", ago(259200), 1}, {"b", ago(259201), 2}},
         {},
         {"b"},
         1},
        {"200, 90 kept; 50 would pass the budget; an older 5 goes too",
         {{"old5", ago(40), 5 * MiB},
          {"n200", ago(10), 200 * MiB},
          {"n50", ago(30), 50 * MiB},
          {"n90", ago(20), 90 * MiB}},
         {},
         {"n50", "old5"},
         290 * MiB},
        {"one clip beyond the budget", {{"huge", ago(1), 301 * MiB}}, {}, {"huge"}, 0},
        {"aged clips add nothing to the kept bytes",
         {{"new", ago(1), 10}, {"aged", ago(400000), 1000}},
         {},
         {"aged"},
         10},
        {"a future date is the newest",
         {{"past", ago(10), 200 * MiB}, {"future", ago(-3600), 200 * MiB}},
         {},
         {"past"},
         200 * MiB},
        {"equal dates keep the listing order",
         {{"first", ago(5), 200 * MiB}, {"second", ago(5), 200 * MiB}},
         {},
         {"second"},
         200 * MiB},
        {"an unreadable date counts as now",
         {{"unknown", std::nullopt, 10}, {"week", ago(604800), 10}},
         {},
         {"week"},
         10},
        {"live clips stay even over the budget and push older clips out",
         {{"rec", ago(0), 310 * MiB}, {"waiting", ago(2), 1 * MiB}, {"kept", ago(5), 1 * MiB}},
         {"rec", "waiting"},
         {"kept"},
         311 * MiB},
    };
    for (const Case& c : cases) {
        const auto plan = DictationClipFiles::planPrune(c.clips, now, c.live);
        // The lists are compared in order, so removals must come out newest first: n50 before
        // old5, although the listing names old5 first.
        EXPECT_EQ(plan.remove, c.removed) << c.name;
        EXPECT_EQ(plan.keptBytes, c.keptBytes) << c.name;
    }
}

class DictationClipPruneFolderTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(dir); }
    fs::path put(const std::string& name, std::size_t bytes, double ageSeconds) {
        const fs::path path = dir / name;
        std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
        // Has to come after the write, which would otherwise set the date to the present. The
        // stream is a temporary and is already closed here.
        fs::last_write_time(path, std::chrono::file_clock::from_sys(now - seconds(ageSeconds)));
        return path;
    }

    TempHome home;
    // Initialised from home, so it must stay declared after it.
    fs::path dir = home.path() / "dictation";
    // One instant serves both the file dates and the prune, so time that passes during a test
    // changes no clip's age.
    Date now = std::chrono::time_point_cast<Date::duration>(std::chrono::system_clock::now());
};

TEST_F(DictationClipPruneFolderTest, RemovesOnlyStaleClipsLeavesOtherFilesAndLogsTheCount) {
    VelLogWriter::Options options;
    options.file = home.path() / "velnor.log";
    VelLogWriter writer(std::move(options), SystemClock::instance(), "com.velnor.tests.dictation.vellog");
    // Held in an optional so that the test can end the installation itself, before it reads the
    // log.
    std::optional<VelLog::ScopedWriter> installed(std::in_place, writer);

    const fs::path fresh = put("clip-fresh.wav", 10, 60);
    // 300000 s is about three and a half days, past the limit of 259200 s. The other old files
    // have the same age, so only their names can save them.
    const fs::path stale = put("clip-stale.wav", 20, 300000);
    const fs::path upper = put("clip-upper.WAV", 20, 300000);
    const fs::path other = put("notes-old.wav", 20, 300000);
    const fs::path hidden = put(".clip-hidden.wav", 20, 300000);
    const fs::path hiddenClip = put("clip-.wav", 20, 300000);
    // A link to nothing: its date cannot be read, so it is kept.
    fs::create_symlink(dir / "gone.wav", dir / "clip-dangling.wav");

    // The two are clip-stale.wav and clip-.wav. The file with the leading dot does not match the
    // prefix and stays.
    EXPECT_EQ(DictationClipFiles::pruneKeptClips(dir, now), 2u);
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(hiddenClip));
    EXPECT_TRUE(fs::exists(upper));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(hidden));
    EXPECT_TRUE(fs::is_symlink(dir / "clip-dangling.wav"));

    EXPECT_EQ(DictationClipFiles::pruneKeptClips(dir, now), 0u) << "nothing left to prune: no record";
    EXPECT_EQ(DictationClipFiles::pruneKeptClips(dir / "missing", now), 0u);
    // The records have to be in the file before it is read back below.
    ASSERT_TRUE(writer.flush(30s));
    installed.reset();
    std::vector<VelLog::Context> pruned;
    for (const auto& event : readLogEvents(*writer.file()))
        if (event.event == "dictationClipsPruned")
            pruned.push_back(event.context.value_or(VelLog::Context{}));
    // Three prunes ran, but only the first removed anything, so exactly one record is expected.
    // Its 10 kept bytes are those of clip-fresh.wav; the dangling link adds none.
    EXPECT_EQ(pruned, (std::vector<VelLog::Context>{{{"removed", "2"}, {"keptBytes", "10"}}}));
}

TEST_F(DictationClipPruneFolderTest, LiveClipsInAFolderOverBudgetAreNeverRemoved) {
    const fs::path recording = put("clip-recording.wav", 0, 0);
    const fs::path waiting = put("clip-waiting.wav", 0, 1);
    const fs::path kept = put("clip-kept.wav", 0, 2);
    // Resizing gives the files their large sizes without writing the content, but it also changes
    // their dates. That is why the ages are set once more below.
    fs::resize_file(recording, 200 * MiB);
    fs::resize_file(waiting, 150 * MiB);
    fs::resize_file(kept, 1 * MiB);
    for (const auto& [path, age] : {std::pair{recording, 0.0}, {waiting, 1.0}, {kept, 2.0}})
        fs::last_write_time(path, std::chrono::file_clock::from_sys(now - seconds(age)));

    // The live clips alone make 350 MiB, over the budget of 300. Both stay, and the single MiB of
    // the older clip has to go.
    EXPECT_EQ(DictationClipFiles::pruneKeptClips(dir, now, {recording, waiting}), 1u);
    EXPECT_TRUE(fs::exists(recording));
    EXPECT_TRUE(fs::exists(waiting));
    EXPECT_FALSE(fs::exists(kept));
}

TEST_F(DictationClipPruneFolderTest, PruningSoonRunsOnceInTheBackgroundAndNeverInATestHost) {
    put("clip-stale.wav", 1, 300000);
    ManualScheduler utility;
    // The mock clock is brought in line with the file dates, so that the clip is stale by the
    // scheduler's time too.
    utility.setNow(now);
    int asked = 0;
    // Counts its calls, which shows whether and when the folder is asked for.
    auto directory = [&] {
        ++asked;
        return dir;
    };
    DictationClipFiles::pruneKeptClipsSoon(utility, true, directory);
    utility.runUntilIdle();
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(fs::exists(dir / "clip-stale.wav"));

    DictationClipFiles::pruneKeptClipsSoon(utility, false, directory);
    EXPECT_EQ(asked, 0) << "nothing runs on the caller's thread";
    utility.runUntilIdle();
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(fs::exists(dir / "clip-stale.wav"));
}

} // namespace
} // namespace velnor

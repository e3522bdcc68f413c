/*
 * Checks how old recordings are chosen, deleted and dated, and how emptied date folders are
 * cleared away. Each cleaner test builds a real tree under a temporary folder and hands the
 * cleaner a file system that acts on that tree but can be told to fail a call. Candidates are
 * collected first and removed one by one later, so the tests change the disk between the two steps
 * to show that removal looks again. The last two tests cover the calendar arithmetic and the
 * dating of recordings, on which the cut-off depends, without touching files.
 */
#include "Platform/Sim/FakeFileSystem.hpp"
#include "Services/Housekeeping/AudioRetentionCleaner.hpp"
#include "Support/Calendar.hpp"
#include "Support/Dates.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using Cleaner = AudioRetentionCleaner;

// Dereferences the parse result unchecked, so the text must be a valid ISO 8601 date.
Date iso(std::string_view text) {
    return *parseIso8601(text);
}

class AudioRetentionCleanerTest : public ::testing::Test {
protected:
    // The five audio files and a delivered transcript of one recording.
    void delivered(const fs::path& folder, const std::string& base, std::string_view transcript = "{}") {
        // Each file holds the five bytes of "audio", so a whole recording adds up to 5 files and
        // 25 bytes in a report.
        for (const char* suffix :
             {"_mic.caf", "_system.caf", "_mic.caf.done", "_system.caf.done", "_merged.m4a"})
            put(folder / (base + suffix), "audio");
        put(folder / (base + "_transcript.json"), transcript);
    }

    std::vector<std::string> bases(const std::vector<Cleaner::Candidate>& found) {
        std::vector<std::string> names;
        for (const auto& candidate : found)
            names.push_back(candidate.base);
        return names;
    }

    TempFolder home;
    const fs::path root = home / "recordings";
    sim::FakeFileSystem files;
    const Calendar calendar{*TimeZone::named("Europe/Moscow")};
    // This is 03:00 on 1 February in the Moscow calendar used here.
    const Date cutoff = iso("2024-02-01T00:00:00Z");
};

TEST_F(AudioRetentionCleanerTest, OnlyDeliveredRecordingsBeforeTheCutOffThatNoJobHoldsAreCandidates) {
    const fs::path day = root / "2024" / "01" / "01";
    delivered(day, "recording_20240101_100000");
    delivered(day, "recording_20240101_100000-2");
    delivered(day, "recording_20240101_110000", "");
    delivered(day, "recording_20240101_120000");
    // A pending transcript beside the delivered one keeps the audio, since delivery is still under
    // way.
    put(day / "recording_20240101_120000_transcript.pending.json", "{}");
    delivered(day, "recording_20240101_130000");
    // A job in flight holds its recording.
    put(day / "recording_20240101_130000.job.json",
        R"({"attempts":1,"inFlight":true,"gaveUpNotified":false})");
    delivered(day, "recording_20240101_140000");
    // A job file that cannot be parsed counts as holding the recording: when the state is unknown,
    // the audio stays.
    put(day / "recording_20240101_140000.job.json", "{broken");
    delivered(day, "recording_20240101_150000");
    // This job is neither in flight nor still to be announced as given up, so it no longer holds
    // the audio and the recording is a candidate.
    put(day / "recording_20240101_150000.job.json",
        R"({"attempts":3,"inFlight":false,"gaveUpNotified":true})");
    delivered(day, "recording_20240301_100000");                  // after the cut-off by its name
    put(day / "recording_20240101_160000_transcript.json", "{}"); // nothing to delete
    // The name has no timestamp, so the folder 2024/01/05 supplies the date: the midnight that
    // ends the day, which is before the cut-off.
    delivered(root / "2024" / "01" / "05", "recording_x");        // the end of its day folder
    delivered(root / "2024" / "01", "recording_y");               // no day folder: no date
    delivered(root, "recording_20230101_090000");                 // dated by its name anywhere
    put(day / "meeting_mic.caf");
    put(day / "notes.txt");
    put(day / ".recording_20240101_170000_mic.caf");
    // A link is not taken for an audio file, even with a transcript beside it, so this base has
    // nothing to delete.
    fs::create_symlink(day / "recording_20240101_100000_mic.caf", day / "recording_20240101_180000_mic.caf");
    put(day / "recording_20240101_180000_transcript.json", "{}");

    const auto found = Cleaner::candidates(root, cutoff, calendar, files);
    // The indexes used below rely on this order: found[1] is the plain 10:00 recording and
    // found[4] is recording_x. The "-2" recording is a base of its own, not a part of the one
    // before it.
    EXPECT_EQ(bases(found), (std::vector<std::string>{
                                "recording_20230101_090000", "recording_20240101_100000",
                                "recording_20240101_100000-2", "recording_20240101_150000", "recording_x"}));
    EXPECT_EQ(found[4].recordedAt, *calendar.startOfDay(2024, 1, 6));
    EXPECT_EQ(found[1].recordedAt, *parseRecordingTimestamp("20240101_100000", calendar.zone()));
    ASSERT_EQ(found[1].files.size(), 5u);
    EXPECT_EQ(found[1].files[0].url.filename(), "recording_20240101_100000_merged.m4a");

    const Cleaner::Report report = Cleaner::remove(found[1], files);
    // The fields are recordings, files, bytes, failures and folders removed. The transcript is not
    // audio and is left in place.
    EXPECT_EQ(report, (Cleaner::Report{1, 5, 25, 0, 0}));
    EXPECT_TRUE(fs::exists(day / "recording_20240101_100000_transcript.json"));
    EXPECT_FALSE(fs::exists(day / "recording_20240101_100000_mic.caf"));
    EXPECT_TRUE(fs::is_symlink(day / "recording_20240101_180000_mic.caf"));
    EXPECT_TRUE(fs::exists(day / "meeting_mic.caf"));
}

TEST_F(AudioRetentionCleanerTest, RemovalChecksAgainAndCountsOnlyWhatItDeleted) {
    const fs::path day = root / "2024" / "01" / "01";
    delivered(day, "recording_20240101_100000");
    delivered(day, "recording_20240101_110000");
    delivered(day, "recording_20240101_120000");
    // Collected once for the whole test; every change to the disk below happens after this, so
    // only a fresh check inside remove() can notice it.
    const auto found = Cleaner::candidates(root, cutoff, calendar, files);
    ASSERT_EQ(found.size(), 3u);

    // The transcript went meanwhile: nothing is deleted.
    fs::remove(day / "recording_20240101_100000_transcript.json");
    EXPECT_TRUE(Cleaner::remove(found[0], files).isEmpty());
    EXPECT_TRUE(fs::exists(day / "recording_20240101_100000_mic.caf"));

    // A file gone meanwhile counts neither way; a file that cannot be deleted is a failure, and the
    // others still go.
    fs::remove(day / "recording_20240101_110000_mic.caf");
    files.fail(sim::FileOperation::remove, day / "recording_20240101_110000_system.caf", EACCES);
    // Of five files one is gone and one refuses deletion, which leaves 3 files of 5 bytes, 15 in
    // all, and one failure. The recording still counts as one.
    EXPECT_EQ(Cleaner::remove(found[1], files), (Cleaner::Report{1, 3, 15, 1, 0}));
    EXPECT_TRUE(fs::exists(day / "recording_20240101_110000_system.caf"));

    // A job that started meanwhile keeps its audio.
    put(day / "recording_20240101_120000.job.json",
        R"({"attempts":1,"inFlight":true,"gaveUpNotified":false})");
    // The candidate was free when it was found, but the job file written since makes remove()
    // leave it alone.
    EXPECT_TRUE(Cleaner::remove(found[2], files).isEmpty());
}

// A year has four digits, with 1999 too low, 3000 too high and 2999 still accepted. Months and
// days need exactly two digits, from 01 to 12 and from 01 to 31. The day is not checked against
// the length of its month, so 2024/02/31 passes.
TEST_F(AudioRetentionCleanerTest, DateFoldersAreOnlyNumberedFoldersInRange) {
    for (const char* folder :
         {"2024/01/31", "2024/02/31", "2024/12", "2999", "1999", "3000", "2024/13", "2024/00", "2024/03/32",
          "2024/03/00", "2024/3", "2024/03/0032", "2025x", "13", "2024-03", "2024/.05", "02024"})
        fs::create_directories(root / folder);
    put(root / "2023"); // a file where a folder belongs
    fs::create_directories(home / "elsewhere" / "01");
    // The link is named like a year and its target contains "01", so following it would add
    // folders that lie outside the root.
    fs::create_symlink(home / "elsewhere", root / "2022");
    fs::create_symlink(home / "elsewhere" / "01", root / "2024" / "02" / "15");

    std::vector<std::string> visited;
    for (const auto& folder : Cleaner::dateFolders(root, files))
        visited.push_back(fs::relative(folder.url, root).string() + ":" + std::to_string(folder.depth()));
    // The root comes first with depth 0 and each folder precedes its children, so deletion has to
    // go through the list in the opposite direction.
    EXPECT_EQ(visited, (std::vector<std::string>{".:0", "2024:1", "2024/01:2", "2024/01/31:3", "2024/02:2",
                                                 "2024/02/31:3", "2024/03:2", "2024/12:2", "2999:1"}));
}

TEST_F(AudioRetentionCleanerTest, OnlyEmptyPastDateFoldersGoDeepestFirst) {
    for (const char* folder :
         {"2025/03/04", "2025/03/05", "2025/02/10", "2024/11/01", "2024/12/24", "2025/03/03"})
        fs::create_directories(root / folder);
    // A folder holding nothing but .DS_Store still counts as empty, so 2025/02/10 goes.
    put(root / "2025/02/10/.DS_Store");
    put(root / "2025/03/03/recording_20250303_100000_transcript.json", "{}");
    const Date today = iso("2025-03-05T09:00:00Z");

    // Four day folders go (2025/03/04, 2025/02/10, 2024/11/01 and 2024/12/24), then the three
    // months this empties (2025/02, 2024/11 and 2024/12), then the year 2024: eight in all.
    // Working from the deepest up is what lets the parents become empty in the same run.
    EXPECT_EQ(Cleaner::removeEmptyDateFolders(root, today, calendar, files), 8);
    EXPECT_FALSE(fs::exists(root / "2025/03/04"));
    EXPECT_FALSE(fs::exists(root / "2025/02"));
    EXPECT_FALSE(fs::exists(root / "2024"));
    // Empty, but a recording of today may still be put there.
    EXPECT_TRUE(fs::exists(root / "2025/03/05")); // today
    EXPECT_TRUE(fs::exists(root / "2025/03/03/recording_20250303_100000_transcript.json"));
    EXPECT_TRUE(fs::exists(root));
}

TEST(CalendarTest, CutOffsAreCalendarDays) {
    const Calendar berlin(*TimeZone::named("Europe/Berlin"));
    struct Case {
        const char* from;
        int days;
        const char* expected;
    };
    // The offsets in the expected dates differ wherever a clock change lies between. In the last
    // case 31 March is day 91 of a leap year, so going back 90 days lands on 1 January.
    const Case cases[] = {
        // Over the spring change the day before has 23 hours, yet the wall-clock time stays.
        {"2025-03-30T12:00:00+02:00", -1, "2025-03-29T12:00:00+01:00"},
        {"2025-10-27T09:30:00+01:00", -7, "2025-10-20T09:30:00+02:00"},
        {"2025-03-31T10:00:00+02:00", -30, "2025-03-01T10:00:00+01:00"},
        {"2025-01-05T10:00:00+01:00", -7, "2024-12-29T10:00:00+01:00"},
        {"2024-03-31T10:00:00+02:00", -90, "2024-01-01T10:00:00+01:00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(berlin.addingDays(iso(c.from), c.days), iso(c.expected)) << c.from;
    // 23:30 UTC is already 00:30 of the next day in Berlin, which here also changes the year.
    EXPECT_EQ(berlin.day(iso("2024-12-31T23:30:00Z")), (Calendar::Day{2025, 1, 1}));
    // A day past the end of the month rolls over: February 2024 has 29 days, so the 31st becomes 2
    // March.
    EXPECT_EQ(berlin.startOfDay(2024, 2, 31), iso("2024-03-02T00:00:00+01:00"));
}

TEST(RecordingDateTest, NameFirstThenTheDayAfterItsDayFolder) {
    const Calendar moscow(*TimeZone::named("Europe/Moscow"));
    const Cleaner::DateFolder day{"/r/2024/01/05", 2024, 1, 5};
    // Without a day there is no day end to fall back on, so only the name can date a recording
    // here.
    const Cleaner::DateFolder month{"/r/2024/01", 2024, 1, std::nullopt};
    struct Case {
        const char* base;
        const Cleaner::DateFolder* folder;
        std::optional<Date> expected;
    };
    // A readable name wins over the folder, and a "-2" suffix does not spoil it. A date of seven
    // digits is unreadable and falls back to the folder, as does a name with no date. The
    // "meeting_" prefix is not read as a recording, so in a month folder it has no date.
    const Case cases[] = {
        {"recording_20240101_100000", &month, iso("2024-01-01T10:00:00+03:00")},
        {"recording_20240101_100000-2", &day, iso("2024-01-01T10:00:00+03:00")},
        {"recording_x", &day, iso("2024-01-06T00:00:00+03:00")},
        {"recording_2024010_100000", &day, iso("2024-01-06T00:00:00+03:00")},
        {"recording_x", &month, std::nullopt},
        {"meeting_20240101_100000", &month, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Cleaner::recordingDate(c.base, *c.folder, moscow), c.expected) << c.base;
}

} // namespace
} // namespace velnor

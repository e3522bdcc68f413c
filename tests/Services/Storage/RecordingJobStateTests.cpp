/*
 * Checks the small JSON job file kept beside a recording, which counts transcription attempts and
 * remembers the last failure. The static calls take the path of an audio file, derive the job
 * file's path from it, and update the state stored there, so the tests run them in sequence and
 * read the result back with load or as raw text. Reading is strict and falls back to a fresh
 * state, and a failed write leaves the previous file in place. The fixture's fake file system
 * works on a real temporary folder, which is why the file can also be read directly.
 */
#include "Platform/Sim/FakeFileSystem.hpp"
#include "Services/Storage/RecordingJobState.hpp"
#include "Support/Dates.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace velnor {
namespace {

namespace fs = std::filesystem;

// Returns the raw bytes, so that layout, spacing and the absence of a final newline are compared
// too. A file that cannot be opened gives an empty string.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class RecordingJobStateTest : public ::testing::Test {
protected:
    TempFolder folder;
    sim::FakeFileSystem files;
    const fs::path mic = folder / "recording_20250304_091500_mic.caf";
    // The track suffix is not part of this name, so all audio files of one recording share one job
    // file.
    const fs::path jobFile = folder / "recording_20250304_091500.job.json";
    const Date attemptAt = *parseIso8601("2025-03-04T09:15:00Z");
};

TEST_F(RecordingJobStateTest, WritesSortedPrettyPrintedJsonWithTheTimeInWholeUtcSeconds) {
    // Written a little after the whole second: the file keeps the second.
    RecordingJobState::beginAttempt(mic, attemptAt + std::chrono::milliseconds(700), files);
    // Keys are sorted, a space stands on both sides of the colon, and no newline ends the file.
    // lastFailure has no value yet, so its key is left out rather than written as null.
    EXPECT_EQ(contents(jobFile), "{\n"
                                 "  \"attempts\" : 1,\n"
                                 "  \"gaveUpNotified\" : false,\n"
                                 "  \"inFlight\" : true,\n"
                                 "  \"lastAttemptAt\" : \"2025-03-04T09:15:00Z\"\n"
                                 "}");

    // Saving a default state replaces the whole file: the date written above disappears instead of
    // being merged in.
    RecordingJobState{}.save(mic, files);
    EXPECT_EQ(contents(jobFile), "{\n"
                                 "  \"attempts\" : 0,\n"
                                 "  \"gaveUpNotified\" : false,\n"
                                 "  \"inFlight\" : false\n"
                                 "}");
}

TEST_F(RecordingJobStateTest, ReadsOnlyTheExactFormAndGivesTheFreshStateForAnythingElse) {
    // The count is larger than 32 bits can hold, so a narrower integer anywhere on the way would
    // change it.
    const RecordingJobState full{5'000'000'000, "сбой", attemptAt, true, true};
    struct Case {
        const char* name;
        std::string text;
        RecordingJobState expected;
    };
    // The case that uses this has valid fields and only an unknown key besides, so the text of
    // more than 71,680 bytes is refused for its size alone.
    const std::string padding(70 * 1024, ' ');
    // Where a row expects {}, the fresh state has 0 attempts: one bad or missing required field
    // discards the good ones too, so "attempts":2 does not survive. The offset row does load,
    // because 12:15 at +03:00 is the same instant as 09:15Z. 18446744073709551616 is 2 to the
    // power 64, one more than an unsigned 64-bit count can hold.
    const Case cases[] = {
        {"every field, a 64-bit count",
         R"({"attempts":5000000000,"lastFailure":"сбой","lastAttemptAt":"2025-03-04T09:15:00Z","inFlight":true,"gaveUpNotified":true})",
         full},
        {"an offset instead of Z",
         R"({"attempts":5000000000,"lastFailure":"сбой","lastAttemptAt":"2025-03-04T12:15:00+03:00","inFlight":true,"gaveUpNotified":true})",
         full},
        {"unknown keys and null optionals",
         R"({"attempts":2,"inFlight":false,"gaveUpNotified":false,"lastFailure":null,"future":[1]})",
         RecordingJobState{2, std::nullopt, std::nullopt, false, false}},
        {"only attempts", R"({"attempts":2})", {}},
        {"an empty date", R"({"attempts":2,"inFlight":false,"gaveUpNotified":false,"lastAttemptAt":""})", {}},
        {"the date as a number of seconds",
         R"({"attempts":2,"inFlight":false,"gaveUpNotified":false,"lastAttemptAt":762771300})",
         {}},
        {"fractional seconds",
         R"({"attempts":2,"inFlight":false,"gaveUpNotified":false,"lastAttemptAt":"2025-03-04T09:15:00.5Z"})",
         {}},
        {"a date without a zone",
         R"({"attempts":2,"inFlight":false,"gaveUpNotified":false,"lastAttemptAt":"2025-03-04T09:15:00"})",
         {}},
        {"attempts as text", R"({"attempts":"2","inFlight":false,"gaveUpNotified":false})", {}},
        {"a fractional count", R"({"attempts":2.5,"inFlight":false,"gaveUpNotified":false})", {}},
        {"a count beyond 64 bits",
         R"({"attempts":18446744073709551616,"inFlight":false,"gaveUpNotified":false})",
         {}},
        {"a flag as a number", R"({"attempts":2,"inFlight":1,"gaveUpNotified":false})", {}},
        {"not JSON", "attempts=2", {}},
        {"an array", "[]", {}},
        {"a very large file",
         R"({"attempts":2,"inFlight":false,"gaveUpNotified":false,"x":")" + padding + "\"}",
         {}},
    };
    for (const Case& c : cases) {
        put(jobFile, c.text);
        EXPECT_EQ(RecordingJobState::load(mic, files), c.expected) << c.name;
        // Reading never repairs or replaces anything.
        EXPECT_EQ(contents(jobFile), c.text) << c.name;
    }
    // The job file is the folder's only entry, so loading bad text left no backup or temporary
    // file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

TEST_F(RecordingJobStateTest, AttemptsAreCountedGivenUpAndAnnouncedWithoutLosingTheOtherFields) {
    RecordingJobState::beginAttempt(mic, attemptAt, files);
    RecordingJobState::finishAttempt(mic, "нет файла микрофона", files);
    // The merged track leads to the same job file as the microphone track, so the count goes from
    // 1 to 2. The earlier failure text stays while the new attempt is in flight.
    RecordingJobState::beginAttempt(folder / "recording_20250304_091500_merged.m4a",
                                    attemptAt + std::chrono::hours(1), files);
    EXPECT_EQ(RecordingJobState::load(mic, files),
              (RecordingJobState{2, "нет файла микрофона", attemptAt + std::chrono::hours(1), true, false}));

    RecordingJobState::markGaveUpNotified(mic, files);
    EXPECT_EQ(RecordingJobState::load(mic, files),
              (RecordingJobState{2, "нет файла микрофона", attemptAt + std::chrono::hours(1), true, true}));

    // A higher count survives the give-up; a lower one becomes 3.
    RecordingJobState{5, std::nullopt, std::nullopt, true, false}.save(mic, files);
    // Giving up also clears inFlight and sets gaveUpNotified, so no separate call to
    // markGaveUpNotified is needed afterwards.
    RecordingJobState::markGivenUp(mic, "отказ сервера", files);
    EXPECT_EQ(RecordingJobState::load(mic, files),
              (RecordingJobState{5, "отказ сервера", std::nullopt, false, true}));
}

TEST_F(RecordingJobStateTest, AFailedWriteKeepsTheOldFile) {
    RecordingJobState::beginAttempt(mic, attemptAt, files);
    const std::string before = contents(jobFile);
    // From here on writes in the folder fail. Both calls below must return without throwing, and
    // the file must still hold the first attempt byte for byte.
    files.fail(sim::FileOperation::write, folder.path(), EACCES);
    RecordingJobState::beginAttempt(mic, attemptAt + std::chrono::hours(1), files);
    RecordingJobState::markGaveUpNotified(mic, files);
    EXPECT_EQ(contents(jobFile), before);
}

} // namespace
} // namespace velnor

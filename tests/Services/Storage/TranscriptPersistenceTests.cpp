/*
 * Checks the files that sit beside a recording: the pending and final transcripts, the marker of
 * server recognition, the job state and the audio tracks. Their names all come from one base name,
 * so any track of a recording leads to the same set. A transcript is first saved as pending;
 * delivery then either renames it over the final file or writes a marker there, and afterwards
 * clears the job state. The fake file system makes one chosen step fail, and the tests look at the
 * real folder to see what was left behind.
 */
#include "Platform/Sim/FakeFileSystem.hpp"
#include "Services/Storage/RecordingFiles.hpp"
#include "Services/Storage/RecordingIdentity.hpp"
#include "Services/Storage/RecordingJobState.hpp"
#include "Services/Storage/TranscriptPersistence.hpp"
#include "Support/Dates.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using sim::FakeFileSystem;
using sim::FileOperation;

TEST(TranscriptPersistenceNames, BaseNameDropsTheLastExtensionAndOneTrackSuffix) {
    struct Case {
        const char* file;
        const char* base;
    };
    // The last extension goes first, then at most one track suffix at the very end.
    // "notes_mic_system.caf" loses only "_system". In "_mic.caf.done" only ".done" is dropped: the
    // rest ends in ".caf", not in "_mic", so the suffix stays, and a marker's path does not give
    // the base name of its recording.
    for (const Case& c : {
             Case{"recording_20261215_120000_mic.caf", "recording_20261215_120000"},
             Case{"recording_20261215_120000_system.caf", "recording_20261215_120000"},
             Case{"recording_20261215_120000_merged.m4a", "recording_20261215_120000"},
             Case{"recording_20261215_120000-2_mic.caf", "recording_20261215_120000-2"},
             Case{"notes_mic_system.caf", "notes_mic"},
             Case{"recording_20261215_120000.job.json", "recording_20261215_120000.job"},
             Case{"recording_20261215_120000_mic.caf.done", "recording_20261215_120000_mic.caf"},
             Case{"plain", "plain"},
         }) {
        EXPECT_EQ(TranscriptPersistence::baseName(fs::path("/r/2026/12/15") / c.file), c.base) << c.file;
    }
    const fs::path mic = "/r/2026/12/15/recording_20261215_120000_mic.caf";
    // The date folder is kept and only the file name changes, so the transcript and the job state
    // always lie next to the audio.
    EXPECT_EQ(TranscriptPersistence::pendingTranscriptURL(mic),
              "/r/2026/12/15/recording_20261215_120000_transcript.pending.json");
    EXPECT_EQ(TranscriptPersistence::transcriptURL(mic),
              "/r/2026/12/15/recording_20261215_120000_transcript.json");
    EXPECT_EQ(RecordingJobState::url(mic), "/r/2026/12/15/recording_20261215_120000.job.json");
}

// Computed once with Python's uuid.uuid5 and the same namespace.
TEST(RecordingIdentityTest, ClientJobIdMatchesAnOutsideImplementation) {
    struct Case {
        const char* baseName;
        const char* expected;
    };
    // The identifier depends on the base name alone, so the same recording gets the same one after
    // a restart. These values must stay fixed: a change would give existing recordings new
    // identifiers. The "-2" case shows that a second recording of the same second is told apart.
    for (const Case& c : {
             Case{"recording_20261215_120000", "2914ECCE-8E73-58E9-A269-A40EA9CA5CF9"},
             Case{"recording_20261215_120000-2", "A0940028-55C1-5BD2-9BCC-1C84A919A660"},
             Case{"recording_20250301_101500", "19273037-8286-5DAD-9617-8242007061AB"},
             Case{"notes_mic", "E00FD00D-D941-52FA-AADD-4FC8BC99D5C2"},
             Case{"запись_встреча", "D73F949E-BFE7-5020-9DE5-338FB21B696E"},
             Case{"", "100EDE08-B631-5B85-93C6-E13F07298FB2"},
             Case{"a", "3E927BC6-8BAF-52ED-A546-7A138664313C"},
         }) {
        const Uuid id = RecordingIdentity::clientJobIDForBaseName(c.baseName);
        EXPECT_EQ(id.toString(), c.expected) << c.baseName;
        EXPECT_EQ(id.version(), 5);
        // The top two bits of byte 8 have to be 10. In the first case that byte is A2, and A2
        // masked with C0 gives 80.
        EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80) << "RFC 4122 variant";
    }
    // The system track gives the same identifier as the bare base name in the first case, so all
    // tracks of a recording share one job.
    EXPECT_EQ(RecordingIdentity::clientJobIDForAudioURL(fs::path("/x/recording_20261215_120000_system.caf"))
                  .toString(),
              "2914ECCE-8E73-58E9-A269-A40EA9CA5CF9");
}

// Gives each test its own temporary folder and a file system whose calls can be made to fail, with
// the paths of one recording worked out in advance.
class TranscriptFilesTest : public ::testing::Test {
protected:
    // The two segments differ on purpose: one has a label and no last value, the other an empty
    // label and a last value. The round trip so covers both forms.
    Transcript transcript() const {
        return {
            {TranscriptSegment(*Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), 0.5, 2.25,
                               "Анна:", "Добрый день"),
             TranscriptSegment(*Uuid::parse("0E1A2B3C-4D5E-4F60-8172-839405A6B7C8"), 3, 4, "", "да", 0.25f)},
            "ru"};
    }

    TempFolder folder;
    FakeFileSystem files;
    // Members are initialised in the order they are declared, so the file system has to stand
    // above this line, and the folder and the audio path above the paths made from them.
    TranscriptPersistence persistence{files};
    const fs::path mic = folder / "recording_20261215_120000_mic.caf";
    const fs::path pending = TranscriptPersistence::pendingTranscriptURL(mic);
    const fs::path finalFile = TranscriptPersistence::transcriptURL(mic);
    const fs::path jobState = RecordingJobState::url(mic);
};

TEST_F(TranscriptFilesTest, SavedTranscriptReadsBackPrettyPrintedWithSortedKeys) {
    EXPECT_EQ(persistence.save(transcript(), mic, "2914ECCE-8E73-58E9-A269-A40EA9CA5CF9"), pending);
    const std::string text = readFile(pending);
    EXPECT_NE(text.find('\n'), std::string::npos);
    // The order of the keys is checked by their positions in the text, because a parsed object
    // would no longer show how the file was written.
    EXPECT_LT(text.find("\"client_job_id\""), text.find("\"language\""));
    EXPECT_LT(text.find("\"language\""), text.find("\"segments\""));

    const auto loaded = TranscriptPersistence::loadPending(pending, files);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->transcript, transcript());
    EXPECT_EQ(loaded->clientJobID, "2914ECCE-8E73-58E9-A269-A40EA9CA5CF9");

    // Saved again without an identifier: the earlier file is replaced and the key left out.
    persistence.save(transcript(), mic, std::nullopt);
    // Without an identifier the key is absent, not null, and it reads back as no identifier.
    EXPECT_FALSE(jsonOf(pending).contains("client_job_id"));
    EXPECT_EQ(TranscriptPersistence::loadPending(pending, files)->clientJobID, std::nullopt);
}

TEST_F(TranscriptFilesTest, SaveFailureIsThrownAndKeepsTheEarlierFile) {
    persistence.save(transcript(), mic, "first");
    // The write fails while an earlier file is in place, which shows that saving does not truncate
    // the old file before the new one is complete.
    files.fail(FileOperation::write, pending, ENOSPC);
    const Error error = caught([&] { persistence.save(Transcript{{}, "en"}, mic, "second"); });
    // The cause has to survive in the error, so that a full disk can be told from other failures.
    EXPECT_TRUE(isOutOfSpace(error));
    EXPECT_EQ(TranscriptPersistence::loadPending(pending, files)->clientJobID, "first");
}

TEST_F(TranscriptFilesTest, DamagedPendingFilesLoadAsNone) {
    const Json good = transcript().toJson();
    Json withoutLanguage = good;
    withoutLanguage.erase("language");
    Json badSegment = good;
    badSegment["segments"][0].erase("text");
    // In turn: an empty file, text cut off in the middle, an array in place of the object, no
    // language, a segment without its text, and an identifier that is a number. One bad part
    // rejects the whole file, so a transcript never loads with pieces left out.
    for (const std::string& text :
         {std::string(), std::string("{\"segments\": [], \"lang"), std::string("[]"), withoutLanguage.dump(),
          badSegment.dump(), std::string("{\"segments\":[],\"language\":\"ru\",\"client_job_id\":7}")}) {
        put(pending, text);
        EXPECT_EQ(TranscriptPersistence::loadPending(pending, files), std::nullopt) << text;
    }
    EXPECT_EQ(TranscriptPersistence::loadPending(folder / "missing.json", files), std::nullopt);
    // The content is good again, so only the failing read can explain the empty result.
    put(pending, good.dump());
    files.fail(FileOperation::read, pending, EIO);
    EXPECT_EQ(TranscriptPersistence::loadPending(pending, files), std::nullopt);
}

TEST_F(TranscriptFilesTest, MarkSentMovesThePendingFileOverTheFinalOne) {
    put(finalFile, "old final");
    // With no pending file there is nothing to deliver: the answer is false and an earlier final
    // file must not be touched.
    EXPECT_FALSE(persistence.markSent(mic)) << "no pending file";
    EXPECT_EQ(readFile(finalFile), "old final");

    persistence.save(transcript(), mic, "id");
    const std::string saved = readFile(pending);
    put(jobState, "{}");
    EXPECT_TRUE(persistence.markSent(mic));
    EXPECT_FALSE(fs::exists(pending));
    // The final file holds exactly the bytes that were saved, the identifier included, and nothing
    // of the older final file.
    EXPECT_EQ(readFile(finalFile), saved);
    EXPECT_FALSE(fs::exists(jobState));
}

// Every step that fails leaves a state a later launch reads correctly: the final file exists exactly
// when the recording counts as delivered, and a pending transcript is never lost.
TEST_F(TranscriptFilesTest, MarkSentFailuresLeaveReadableStates) {
    persistence.save(transcript(), mic, "id");
    const std::string saved = readFile(pending);
    put(finalFile, "old final");
    put(jobState, "{}");

    // The last argument limits the failure to one call, so the second attempt below can succeed. A
    // failed rename must leave all three files as they were, or a retry would have nothing to work
    // with.
    files.fail(FileOperation::rename, pending, EIO, 1);
    EXPECT_FALSE(persistence.markSent(mic));
    EXPECT_EQ(readFile(pending), saved);
    EXPECT_EQ(readFile(finalFile), "old final");
    EXPECT_TRUE(fs::exists(jobState));

    // The job state is removed only after the rename. When that removal fails the transcript is
    // already final, so the answer stays true.
    files.fail(FileOperation::remove, jobState, EACCES, 1);
    EXPECT_TRUE(persistence.markSent(mic)) << "a job state that cannot go does not undo the delivery";
    EXPECT_EQ(readFile(finalFile), saved);
    EXPECT_FALSE(fs::exists(pending));
}

TEST_F(TranscriptFilesTest, ServerRecognitionMarkerIsCompactAndSorted) {
    const Date at = *parseIso8601("2026-12-15T12:00:00.750Z");
    EXPECT_TRUE(persistence.markServerRecognitionSent(mic, 4711, at));
    // The time is cut to whole seconds and not rounded: 12:00:00.750 becomes 12:00:00, where
    // rounding would give 12:00:01.
    EXPECT_EQ(readFile(finalFile),
              R"({"sent_at":"2026-12-15T12:00:00Z","server_asr":true,"transcript_id":4711})");

    persistence.save(transcript(), mic, "id");
    put(jobState, "{}");
    // The earlier marker is replaced as a whole, so its transcript number does not linger when the
    // new one has none. The pending transcript is no longer needed and goes together with the job
    // state.
    EXPECT_TRUE(persistence.markServerRecognitionSent(mic, std::nullopt, at));
    EXPECT_EQ(readFile(finalFile), R"({"sent_at":"2026-12-15T12:00:00Z","server_asr":true})");
    EXPECT_FALSE(fs::exists(pending));
    EXPECT_FALSE(fs::exists(jobState));
}

TEST_F(TranscriptFilesTest, ServerRecognitionMarkerFailuresLeaveReadableStates) {
    const Date at = *parseIso8601("2026-12-15T12:00:00Z");
    persistence.save(transcript(), mic, "id");
    put(jobState, "{}");

    // If the marker cannot be written, the pending file and the job state have to stay. Removing
    // either before the marker exists would lose the only record of undelivered work.
    files.fail(FileOperation::write, finalFile, ENOSPC, 1);
    EXPECT_FALSE(persistence.markServerRecognitionSent(mic, 1, at));
    EXPECT_FALSE(fs::exists(finalFile));
    EXPECT_TRUE(fs::exists(pending));
    EXPECT_TRUE(fs::exists(jobState));

    // The marker is written first: a pending file left behind beside it changes nothing, the
    // recording counts as delivered.
    files.fail(FileOperation::remove, pending, EACCES, 1);
    EXPECT_TRUE(persistence.markServerRecognitionSent(mic, 1, at));
    EXPECT_TRUE(fs::exists(finalFile));
    EXPECT_TRUE(fs::exists(pending));
    // The failed removal of the pending file does not stop the cleanup: the job state still goes.
    EXPECT_FALSE(fs::exists(jobState));
}

TEST_F(TranscriptFilesTest, RemovingAudioCountsWhatWentAndNeverTouchesTranscripts) {
    // The list is built from the merged file but begins with the microphone track, so it has a
    // fixed order whichever track is given. The two single tracks each have a ".done" marker after
    // them; the merged file has none.
    const auto audio = RecordingFiles::audioFiles(folder / "recording_20261215_120000_merged.m4a");
    EXPECT_EQ(audio[0], mic);
    EXPECT_EQ(audio[1], folder / "recording_20261215_120000_mic.caf.done");
    EXPECT_EQ(audio[2], folder / "recording_20261215_120000_system.caf");
    EXPECT_EQ(audio[3], folder / "recording_20261215_120000_system.caf.done");
    EXPECT_EQ(audio[4], folder / "recording_20261215_120000_merged.m4a");

    put(audio[0]);
    put(audio[1]);
    put(pending);
    put(finalFile);
    put(jobState);
    // Only two of the five files exist, and files that are absent are not counted.
    EXPECT_EQ(RecordingFiles::removeAudio(mic, files), 2);
    EXPECT_TRUE(fs::exists(pending) && fs::exists(finalFile) && fs::exists(jobState));

    for (const fs::path& file : audio)
        put(file);
    // One removal out of five fails. The count of 4 shows that the files after it in the list are
    // still removed.
    files.fail(FileOperation::remove, audio[2], EACCES);
    EXPECT_EQ(RecordingFiles::removeAudio(mic, files), 4);
    EXPECT_TRUE(fs::exists(audio[2]));

    // The audio file and its marker are both put back, to show that this call takes the marker and
    // leaves the recording itself.
    put(audio[0]);
    put(audio[1]);
    RecordingFiles::removeMarkers(mic, files);
    EXPECT_TRUE(fs::exists(audio[0]));
    EXPECT_FALSE(fs::exists(audio[1]));
}

TEST_F(TranscriptFilesTest, JobStateAttemptsAreRefundedAndFinishedOnlyWhenTheyShouldBe) {
    struct Case {
        const char* name;
        std::optional<RecordingJobState> before;
        std::optional<RecordingJobState> afterRefund; // none: the file stays as it was
    };
    // By position: the number of attempts, the last failure, an optional value that stays empty
    // here, the in-flight flag and the given-up flag.
    const RecordingJobState inFlightTwice{2, "earlier", std::nullopt, true, false};
    // A refund needs both the in-flight flag and at least one attempt. From 2 attempts in flight
    // it goes to 1 and clears the flag, keeping the earlier failure. With 0 attempts it changes
    // nothing, so the count cannot fall below zero.
    for (const Case& c : {
             Case{"in flight with 2 attempts", inFlightTwice,
                  RecordingJobState{1, "earlier", std::nullopt, false, false}},
             Case{"in flight without attempts", RecordingJobState{0, {}, {}, true, false}, std::nullopt},
             Case{"not in flight", RecordingJobState{2, {}, {}, false, false}, std::nullopt},
             Case{"no state file", std::nullopt, std::nullopt},
         }) {
        // The file from the previous case has to go first, or the case without a state file would
        // find it.
        fs::remove(jobState);
        if (c.before)
            putJson(jobState, c.before->toJson());
        const std::string before = fs::exists(jobState) ? readFile(jobState) : "";
        RecordingJobState::refundAttempt(mic, files);
        if (c.afterRefund) {
            EXPECT_EQ(RecordingJobState::load(mic, files), *c.afterRefund) << c.name;
        } else {
            EXPECT_EQ(fs::exists(jobState), c.before.has_value()) << c.name;
            // The text is compared byte for byte, so even rewriting the same state in another
            // layout would show up.
            EXPECT_EQ(fs::exists(jobState) ? readFile(jobState) : "", before) << c.name;
        }
    }

    fs::remove(jobState);
    RecordingJobState::finishAttempt(mic, std::nullopt, files);
    EXPECT_FALSE(fs::exists(jobState)) << "an attempt without a failure never creates the file";
    // A failure has to be remembered, so here the file is created, with no attempts counted and
    // the in-flight flag off.
    RecordingJobState::finishAttempt(mic, "сбой", files);
    EXPECT_EQ(RecordingJobState::load(mic, files),
              (RecordingJobState{0, "сбой", std::nullopt, false, false}));

    // A damaged state file reads as a fresh state, so it does not block the recording.
    put(jobState, "not json");
    EXPECT_EQ(RecordingJobState::load(mic, files), RecordingJobState{});
    // Giving up sets the number of attempts to 3 although the state read before it had none, and
    // it sets the last flag, so both agree that no attempts remain.
    RecordingJobState::markGivenUp(mic, "сдались", files);
    EXPECT_EQ(RecordingJobState::load(mic, files),
              (RecordingJobState{3, "сдались", std::nullopt, false, true}));
}

} // namespace
} // namespace velnor

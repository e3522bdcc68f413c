/*
 * Checks how the transcript, audio upload and dead-letter queues take over entries from a queue
 * file in an old folder, and how the recording paths inside them are mapped to a new place. The
 * typed tests run once per traits struct, which supplies a full element, one that no longer
 * decodes and the expected log text. A test puts JSON in place, calls the queue with a rebase map,
 * then compares the resulting file, the copy set aside and the log. Later tests call the adoption
 * and folder helpers directly. Names of files set aside come from the mock clock, so setting aside
 * twice needs the clock moved on.
 */
#include "Services/Delivery/DeadLetterQueue.hpp"
#include "Services/Delivery/PendingAudioUploadQueue.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Services/Delivery/QueueTestFixture.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Services/Storage/QueueFile.hpp"
#include "Services/Storage/QueueFileAdoption.hpp"
#include "Support/Async.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/LogTestHelpers.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SystemLog.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace queuetest;
using sim::FileOperation;

// What each queue looks like to the tests.
struct Transcripts {
    using Queue = PendingTranscriptQueue;
    static Json element(const Uuid& job, const fs::path& recordings) {
        return transcriptElement(job, recordings);
    }
    // The request is a required key, so without it the element fails to decode and has to be
    // skipped on adoption.
    static Json olderFormat(const Uuid& job) {
        Json older = transcriptElement(job, "/old");
        older.erase("request");
        return older;
    }
    // This text carries the file name in full, so it stops matching if the queue's file name
    // changes.
    static constexpr std::string_view notAQueue =
        "old queue file pending_transcripts.json is not a queue — set aside";
    // The adoption test compares this flag with whether the line was logged, so false means that
    // the line must be absent, not that it goes unchecked.
    static constexpr bool logsAdoption = true;
};

struct AudioUploads {
    using Queue = PendingAudioUploadQueue;
    // Both tracks lie under the given folder, so one map moves two paths of the same entry. The
    // key addedLater stands for a field the queue does not know and must carry through unchanged.
    static Json element(const Uuid& job, const fs::path& recordings) {
        return {{"jobId", job.toString()},
                {"micURLString", url(recordings / "2026-03-05" / "20260305_140709.mic.caf")},
                {"systemURLString", url(recordings / "2026-03-05" / "20260305_140709.system.caf")},
                {"durationSeconds", 3605},
                {"clientJobID", "mac-20260305_140709"},
                {"language", "ru"},
                {"enqueuedAt", 794412345.5},
                {"retryCount", 0},
                {"nextAttemptAt", 794412345.5},
                {"addedLater", true}};
    }
    // Dropping a required key leaves valid JSON that is not a valid entry, which is a different
    // case from a damaged file.
    static Json olderFormat(const Uuid& job) {
        Json older = element(job, "/old");
        older.erase("clientJobID");
        return older;
    }
    static constexpr std::string_view notAQueue = "old audio upload queue file is not a queue — set aside";
    static constexpr bool logsAdoption = false;
};

struct DeadLetters {
    using Queue = DeadLetterQueue;
    // The audio path sits one level down, inside originalEntry, so a rewrite has to reach into the
    // nested transcript while leaving the outer keys, the unknown one included, as they were.
    static Json element(const Uuid& job, const fs::path& recordings) {
        return {{"originalEntry", transcriptElement(job, recordings)},
                {"droppedAt", 794419999.25},
                {"lastError", "HTTP 422: неверный формат"},
                {"addedLater", "x"}};
    }
    // The damage is in the nested transcript: an inner entry that cannot be decoded must make the
    // whole dead letter count as skipped.
    static Json olderFormat(const Uuid& job) {
        Json older = element(job, "/old");
        older["originalEntry"].erase("jobId");
        return older;
    }
    static constexpr std::string_view notAQueue = "old dead-letter file is not a queue — set aside";
    static constexpr bool logsAdoption = false;
};

// QueueFolders comes first among the bases because the members below are initialised from its
// folders, file layer and scheduler.
template <class Case> class QueueAdoptionTest : public QueueFolders, public ::testing::Test {
protected:
    using Queue = typename Case::Queue;
    const fs::path current = data / Queue::fileName;
    const fs::path oldFile = old / Queue::fileName;
    // Declared after the path it is built from. Building it touches no file: a later test finds
    // the data folder still absent after the first call.
    Queue queue{current, files, scheduler};
};

using Cases = ::testing::Types<Transcripts, AudioUploads, DeadLetters>;
TYPED_TEST_SUITE(QueueAdoptionTest, Cases);

TYPED_TEST(QueueAdoptionTest, AdoptsNewJobsAfterTheCurrentOnesKeepingEveryField) {
    // B is queued in both folders; A twice in the old one.
    const Json currentB = TypeParam::element(id(2), this->newRecordings);
    const Json currentC = TypeParam::element(id(3), this->newRecordings);
    Json otherB = TypeParam::element(id(2), this->oldRecordings);
    // The second A has a different path, so the final content shows which of the two duplicates
    // was taken.
    Json laterA = TypeParam::element(id(1), "/elsewhere");
    this->put(this->current, Json::array({currentB, currentC}));
    this->put(this->oldFile, Json::array({TypeParam::element(id(1), this->oldRecordings), otherB, laterA}));

    // The old file holds A, B and A again. B is already queued and the second A repeats the first,
    // so just one entry is adopted.
    const std::size_t adopted =
        this->queue.adoptEntries(this->oldFile, rebase(this->oldRecordings, this->newRecordings));

    EXPECT_EQ(adopted, 1u);
    // The current B keeps its own path although the old file also has a B, and the adopted A goes
    // after C with its path mapped from the old recordings folder to the new one.
    EXPECT_EQ(this->contentOf(this->current),
              Json::array({currentB, currentC, TypeParam::element(id(1), this->newRecordings)}));
    EXPECT_EQ(modeOf(this->current), 0600u);
    EXPECT_FALSE(fs::exists(this->oldFile));
    EXPECT_EQ(this->sink.contains("adopted 1 queued transcript(s) from the old folder"),
              TypeParam::logsAdoption);

    // Mapping the paths again touches only them.
    EXPECT_EQ(this->queue.rewriteAudioPaths(rebase(this->newRecordings, "/Volumes/Disk/Velnor")), 3u);
    EXPECT_EQ(this->contentOf(this->current),
              Json::array({TypeParam::element(id(2), "/Volumes/Disk/Velnor"),
                           TypeParam::element(id(3), "/Volumes/Disk/Velnor"),
                           TypeParam::element(id(1), "/Volumes/Disk/Velnor")}));
    // Duplicates are dropped without an event; only entries that cannot be read are reported as
    // one.
    EXPECT_TRUE(this->events().empty());
}

TYPED_TEST(QueueAdoptionTest, AnEntryOfAnOlderFormatCostsOnlyItselfAndTheOriginalIsKept) {
    // The bad entry stands between two good ones, so reading has to go on past it and not stop at
    // the first failure.
    const Json original =
        Json::array({TypeParam::element(id(1), this->oldRecordings), TypeParam::olderFormat(id(2)),
                     TypeParam::element(id(3), this->oldRecordings)});
    this->put(this->oldFile, original);

    EXPECT_EQ(this->queue.adoptEntries(this->oldFile, rebase(this->oldRecordings, this->newRecordings)), 2u);

    EXPECT_EQ(this->contentOf(this->current), Json::array({TypeParam::element(id(1), this->newRecordings),
                                                           TypeParam::element(id(3), this->newRecordings)}));
    EXPECT_FALSE(fs::exists(this->oldFile));
    // The set-aside copy is the complete original, including the two entries already adopted, so
    // the undecodable one can still be recovered from it.
    const fs::path keptAs = this->data / this->setAsideName(TypeParam::Queue::fileName);
    EXPECT_EQ(this->contentOf(keptAs), original);
    EXPECT_EQ(modeOf(keptAs), 0600u);

    const std::string name(TypeParam::Queue::fileName);
    EXPECT_TRUE(this->sink.contains("old queue file " + name + ": 1 of 3 entries could not be read"));
    const auto records = this->events();
    // The assertion stops the test here if the count differs, because the lines below index the
    // first record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, VelLog::Level::warn);
    EXPECT_EQ(records[0].event, "queueAdoptionEntriesSkipped");
    EXPECT_EQ(records[0].context->at("queue"), std::string(TypeParam::Queue::label));
    EXPECT_EQ(records[0].context->at("skipped"), "1");
    EXPECT_EQ(records[0].context->at("keptAs"), keptAs.filename().string());
}

TYPED_TEST(QueueAdoptionTest, AnOldFileThatIsNotAListIsSetAsideBesideTheQueue) {
    // Three ways of not being a list: no content at all, valid JSON of another type, and an array
    // cut off in the middle.
    for (const std::string content : {"", "{\"jobId\":1}", "[{\"jobId\""}) {
        SCOPED_TRACE(content);
        // Without this, the message logged in the previous round would satisfy the check in this
        // one.
        this->sink.clear();
        fs::create_directories(this->old);
        // The file starts readable by others, so the 0600 found later proves that setting it aside
        // tightened the mode.
        atomicReplace(this->oldFile, content, 0644);

        EXPECT_EQ(this->queue.adoptEntries(this->oldFile, rebase(this->oldRecordings, this->newRecordings)),
                  0u);

        const fs::path keptAs = this->data / this->setAsideName(TypeParam::Queue::fileName);
        EXPECT_EQ(readFile(keptAs), content);
        EXPECT_EQ(modeOf(keptAs), 0600u);
        EXPECT_FALSE(fs::exists(this->oldFile));
        // With nothing to adopt, no empty queue file is written either.
        EXPECT_FALSE(fs::exists(this->current));
        EXPECT_TRUE(this->sink.contains(TypeParam::notAQueue));
        fs::remove(keptAs);
        // The name of a file set aside depends on the current second, so the clock moves on before
        // the next round.
        this->scheduler.advance(1s);
    }
}

TYPED_TEST(QueueAdoptionTest, AMissingOldFileOrAnUnreadableQueueChangesNothing) {
    const auto map = rebase(this->oldRecordings, this->newRecordings);
    EXPECT_EQ(this->queue.adoptEntries(this->oldFile, map), 0u);
    // With no old file the call returns before it creates anything, even the data folder.
    EXPECT_FALSE(fs::exists(this->data));

    // The queued entry still has an old path, so the rewrite below would have something to change
    // if it could read the file. That makes its result of 0 meaningful.
    const Json queued = Json::array({TypeParam::element(id(7), this->oldRecordings)});
    this->put(this->current, queued);
    this->put(this->oldFile, Json::array({TypeParam::element(id(1), this->oldRecordings)}));
    this->files.fail(FileOperation::read, this->current, EACCES);
    try {
        // Adoption has to give up before it touches the old file. Treating the unreadable queue as
        // empty would overwrite the jobs already in it.
        this->queue.adoptEntries(this->oldFile, map);
        ADD_FAILURE() << "adopted into an unreadable queue";
    } catch (const QueueFileAdoption::CurrentQueueUnreadable& error) {
        EXPECT_EQ(error.description(), "текущая очередь " + std::string(TypeParam::Queue::fileName) +
                                           " не читается — перенос отложен");
        EXPECT_EQ(error.name(), TypeParam::Queue::fileName);
    }
    // Unlike adoption, a path rewrite on an unreadable queue does not throw; it reports that
    // nothing changed.
    EXPECT_EQ(this->queue.rewriteAudioPaths(map), 0u);
    this->files.clearFaults();
    EXPECT_EQ(this->contentOf(this->current), queued);
    EXPECT_TRUE(fs::exists(this->oldFile));

    // Another read error of the old file is thrown as it is, and the old file stays.
    this->files.fail(FileOperation::read, this->oldFile, EIO);
    EXPECT_THROW(this->queue.adoptEntries(this->oldFile, map), Error);
    this->files.clearFaults();
    EXPECT_TRUE(fs::exists(this->oldFile));
    EXPECT_EQ(this->contentOf(this->current), queued);
}

class DeliveryQueuesTest : public QueueFolders, public ::testing::Test {};

TEST_F(DeliveryQueuesTest, TranscriptPathRewritesCountOnlyEntriesThatChanged) {
    const fs::path file = data / PendingTranscriptQueue::fileName;
    // Four cases in one file: a path under the old folder, a path elsewhere, no path at all, and
    // text that is not a URL. Only the first may count.
    Json noAudio = transcriptElement(id(3), oldRecordings);
    noAudio.erase("audioURLString");
    Json notAURL = transcriptElement(id(4), oldRecordings);
    notAURL["audioURLString"] = "not a url";
    put(file, Json::array({transcriptElement(id(1), oldRecordings), transcriptElement(id(2), "/elsewhere"),
                           noAudio, notAURL}));
    PendingTranscriptQueue queue(file, files, scheduler);

    EXPECT_EQ(queue.rewriteAudioPaths(rebase(oldRecordings, newRecordings)), 1u);
    // Text that cannot be mapped stays exactly as it was, and a missing key is not added.
    EXPECT_EQ(contentOf(file), Json::array({transcriptElement(id(1), newRecordings),
                                            transcriptElement(id(2), "/elsewhere"), noAudio, notAURL}));

    // Nothing to change: the file is not rewritten.
    const ino_t before = inodeOf(file);
    EXPECT_EQ(queue.rewriteAudioPaths(rebase(oldRecordings, newRecordings)), 0u);
    EXPECT_EQ(inodeOf(file), before);
}

TEST_F(DeliveryQueuesTest, AnAudioEntryCountsOnceWhicheverOfItsTracksMoved) {
    const fs::path file = data / PendingAudioUploadQueue::fileName;
    // Entry 1 has only a mic track, entry 2 has only its system track under the old folder, entry
    // 3 has both there and entry 4 neither. Three entries change although four paths do.
    Json micOnly = AudioUploads::element(id(1), oldRecordings);
    micOnly.erase("systemURLString");
    Json systemOnly = AudioUploads::element(id(2), oldRecordings);
    systemOnly["micURLString"] = url("/elsewhere/mic.caf");
    put(file, Json::array({micOnly, systemOnly, AudioUploads::element(id(3), oldRecordings),
                           AudioUploads::element(id(4), "/elsewhere")}));
    PendingAudioUploadQueue queue(file, files, scheduler);

    EXPECT_EQ(queue.rewriteAudioPaths(rebase(oldRecordings, newRecordings)), 3u);
    const Json content = contentOf(file);
    EXPECT_EQ(content[0]["micURLString"], url(newRecordings / "2026-03-05" / "20260305_140709.mic.caf"));
    // A track that was absent stays absent and is not written as null.
    EXPECT_FALSE(content[0].contains("systemURLString"));
    EXPECT_EQ(content[1]["micURLString"], url("/elsewhere/mic.caf"));
    EXPECT_EQ(content[1]["systemURLString"],
              url(newRecordings / "2026-03-05" / "20260305_140709.system.caf"));
    EXPECT_EQ(content[2], AudioUploads::element(id(3), newRecordings));
    EXPECT_EQ(content[3], AudioUploads::element(id(4), "/elsewhere"));
}

TEST_F(DeliveryQueuesTest, SettingAsideAcrossVolumesCopiesOwnerOnlyAndNeverOverwrites) {
    const fs::path current = data / DeadLetterQueue::fileName;
    const fs::path oldFile = old / DeadLetterQueue::fileName;
    fs::create_directories(old);
    atomicReplace(oldFile, "{}", 0644);
    // EXDEV is what a rename between volumes returns, so setting aside has to fall back to copying
    // the file and removing the source.
    files.fail(FileOperation::moveNoReplace, oldFile, EXDEV);

    const fs::path keptAs = QueueFileAdoption::setAside(oldFile, current, scheduler.now(), files);
    EXPECT_EQ(keptAs, data / setAsideName(DeadLetterQueue::fileName));
    EXPECT_EQ(readFile(keptAs), "{}");
    EXPECT_EQ(modeOf(keptAs), 0600u);
    // The data folder did not exist before, so this is the mode setting aside gave it.
    EXPECT_EQ(modeOf(data), 0700u);
    EXPECT_FALSE(fs::exists(oldFile));

    // A second file of that name within the same second is refused, and stays where it was.
    atomicReplace(oldFile, "[1]");
    EXPECT_THROW(QueueFileAdoption::setAside(oldFile, current, scheduler.now(), files), Error);
    EXPECT_EQ(readFile(keptAs), "{}");
    EXPECT_EQ(readFile(oldFile), "[1]");
    // Listing the folder shows that the refused attempt left no partial or temporary copy behind.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{keptAs.filename().string()});
}

TEST_F(DeliveryQueuesTest, SettingAnOldFileAsideNeverChangesTheModeOfWhatALinkPointsTo) {
    const fs::path outside = folder / "elsewhere" / "notes.txt";
    fs::create_directories(outside.parent_path());
    fs::create_directories(old);
    atomicReplace(outside, "not a queue", 0644);
    // The old queue path is itself a link to a file outside the old folder, whose mode 0644 and
    // text must both survive.
    fs::create_symlink(outside, old / PendingTranscriptQueue::fileName);
    PendingTranscriptQueue queue(data / PendingTranscriptQueue::fileName, files, scheduler);

    EXPECT_EQ(
        queue.adoptEntries(old / PendingTranscriptQueue::fileName, rebase(oldRecordings, newRecordings)), 0u);
    // The link is moved as a link. Tightening its mode the usual way would follow it and change
    // the file it points to.
    EXPECT_TRUE(fs::is_symlink(data / setAsideName(PendingTranscriptQueue::fileName)));
    EXPECT_EQ(modeOf(outside), 0644u);
    EXPECT_EQ(readFile(outside), "not a queue");
}

TEST_F(DeliveryQueuesTest, ReadsOldFilesAndNamesTheirErrors) {
    // A missing file yields an empty optional, so callers can tell it from a file that exists but
    // cannot be read as a list.
    EXPECT_FALSE(
        QueueFileAdoption::readEntries<PendingTranscriptEntry>(old / "none.json", files, scheduler.now()));
    // One good entry, one number and one element without its request: the total is 3, of which 2
    // are skipped.
    put(old / "x.json", Json::array({transcriptElement(id(1), "/a"), 5, Transcripts::olderFormat(id(2))}));
    const auto read =
        QueueFileAdoption::readEntries<PendingTranscriptEntry>(old / "x.json", files, scheduler.now());
    ASSERT_TRUE(read);
    ASSERT_EQ(read->entries.size(), 1u);
    EXPECT_EQ(read->entries[0].jobId, id(1));
    EXPECT_EQ(read->entries[0].audioURL(), FileURL::fromPath("/a/2026-03-05/20260305_140709.m4a"));
    EXPECT_EQ(read->total, 3u);
    EXPECT_EQ(read->skipped, 2u);
    // The first failure is the number 5. The text gives only the error's domain and code, not the
    // content of the entry.
    EXPECT_EQ(read->firstError, "DecodingError NSCocoaErrorDomain 4864");

    // An empty file is an error here, not an empty queue and not a missing file.
    atomicReplace(old / "x.json", "");
    try {
        QueueFileAdoption::readEntries<PendingTranscriptEntry>(old / "x.json", files, scheduler.now());
        ADD_FAILURE() << "an empty file read as a queue";
    } catch (const QueueFileAdoption::UnreadableError& error) {
        EXPECT_EQ(error.description(), "файл очереди x.json не читается");
        EXPECT_EQ(error.name(), "x.json");
    }
}

TEST_F(DeliveryQueuesTest, TheParentFolderIsMadeOwnerOnlyWithItsMissingParents) {
    ensureParentDirectory(data / "a" / "b" / "q.json", files);
    EXPECT_EQ(modeOf(data), 0700u);
    EXPECT_EQ(modeOf(data / "a" / "b"), 0700u);
    ensureParentDirectory(data / "a" / "b" / "q.json", files); // existing: fine
    // A plain file now stands where the parent folder should be, so making the folder must fail
    // and not pass as already existing.
    atomicReplace(data / "file", "");
    EXPECT_THROW(ensureParentDirectory(data / "file" / "q.json", files), Error);
}

} // namespace
} // namespace velnor

#include "Services/Housekeeping/QueuedOwnership.hpp"
#include "Services/Storage/QueueFile.hpp"
#include "Services/Storage/RecordingIdentity.hpp"
#include "Support/Fixtures/StorageLayoutFixture.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using Ownership = OrphanRecordingSweeper::Ownership;

std::string base(int n) {
    return "recording_2025010" + std::to_string(n) + "_100000";
}
FileURL track(int n, std::string_view suffix = "_mic.caf") {
    return FileURL::fromPath(fs::path("/rec/2025/01/0" + std::to_string(n)) /
                             (base(n) + std::string(suffix)));
}
PendingTranscriptEntry transcript(Uuid jobId, std::optional<std::string> clientJobId,
                                  std::optional<FileURL> audioURL) {
    TranscriptRequest request;
    request.clientJobId = std::move(clientJobId);
    return PendingTranscriptEntry(jobId, StoredTranscriptRequest(request), audioURL, 0, Date{});
}
PendingAudioUploadEntry upload(Uuid jobId, std::string clientJobID, const FileURL& mic) {
    return PendingAudioUploadEntry(jobId, mic, std::nullopt, 60, std::move(clientJobID), "ru", 0, Date{},
                                   Date{});
}
Uuid idOf(int n) {
    return RecordingIdentity::clientJobIDForBaseName(base(n));
}

// Every way an entry names a recording, in each place, answered by the index as by Ownership itself.
TEST(OwnershipIndex, AnswersAsTheOwnershipItIsBuiltFrom) {
    Ownership owned;
    owned.bases = {base(1)};
    owned.transcriptEntries = {transcript(idOf(2), std::nullopt, std::nullopt),
                               transcript(Uuid::random(), idOf(3).toString(), std::nullopt),
                               transcript(Uuid::random(), std::nullopt, track(4, "_merged.m4a")),
                               transcript(Uuid::random(), "not a uuid", std::nullopt)};
    owned.deadLetterEntries = {transcript(Uuid::random(), std::nullopt, track(5))};
    owned.audioEntries = {upload(Uuid::random(), idOf(6).toString(), track(0)),
                          upload(idOf(7), "other", track(0)), upload(Uuid::random(), "other", track(8))};
    const OwnershipIndex index(owned);

    const struct {
        int recording;
        std::optional<std::string_view> holder;
    } cases[] = {
        {1, Ownership::inProcessing},  {2, Ownership::inSendQueue},   {3, Ownership::inSendQueue},
        {4, Ownership::inSendQueue},   {5, Ownership::inDeadLetters}, {6, Ownership::inUploadQueue},
        {7, Ownership::inUploadQueue}, {8, Ownership::inUploadQueue}, {9, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto expected = c.holder ? std::optional<std::string>(*c.holder) : std::nullopt;
        EXPECT_EQ(owned.owner(base(c.recording)), expected) << c.recording;
        EXPECT_EQ(index.owner(base(c.recording)), expected) << c.recording;
    }
    EXPECT_EQ(index.owner("not a uuid"), std::nullopt);
}

class QueuedOwnershipTest : public StorageQueuesFixture {
protected:
    // Reads of the three queue files so far.
    std::size_t reads() const { return files.callCount(sim::FileOperation::read); }

    QueuedOwnership queued{transcripts, audio, deadLetters, files};
};

TEST_F(QueuedOwnershipTest, ReadsAQueueAgainOnlyWhenItChanged) {
    transcripts.enqueueOrThrow(Uuid::random(), StoredTranscriptRequest(), track(1), 0);
    EXPECT_EQ(queued.current()->owner(base(1)), std::string(Ownership::inSendQueue));
    const std::size_t afterFirst = reads();
    EXPECT_EQ(queued.current()->owner(base(1)), std::string(Ownership::inSendQueue));
    EXPECT_EQ(reads(), afterFirst) << "nothing changed: nothing read";

    // A change through a queue: the next answer has it.
    audio.enqueueOrThrow(Uuid::random(), track(2), std::nullopt, 60, "client", "ru");
    deadLetters.append(transcript(Uuid::random(), std::nullopt, track(3)), "gave up");
    const std::size_t beforeChanged = reads();
    const auto index = queued.current();
    EXPECT_EQ(index->owner(base(2)), std::string(Ownership::inUploadQueue));
    EXPECT_EQ(index->owner(base(3)), std::string(Ownership::inDeadLetters));
    EXPECT_EQ(reads(), beforeChanged + 2) << "only the two queues that changed";

    // An entry removed while its file cannot be written is forgotten all the same.
    const Uuid sent = transcripts.peek().front().jobId;
    files.fail(sim::FileOperation::write, transcripts.fileURL(), EACCES);
    transcripts.remove(sent);
    files.clearFaults();
    EXPECT_EQ(queued.current()->owner(base(1)), std::nullopt);

    // A file replaced by someone else.
    QueueFile::write(std::vector<PendingTranscriptEntry>{transcript(Uuid::random(), std::nullopt, track(4))},
                     transcripts.fileURL(), files);
    EXPECT_EQ(queued.current()->owner(base(4)), std::string(Ownership::inSendQueue));
}

} // namespace
} // namespace velnor

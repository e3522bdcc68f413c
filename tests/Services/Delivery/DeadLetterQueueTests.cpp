/*
 * Checks the file of transcripts that were given up on: how letters are added, read back, and
 * returned to the pending queue. Both queues work on files in one temporary folder through an
 * interface that can be told to fail, and on a clock that moves only by advance(), so dates can be
 * compared exactly. The tests look at the result from two sides, through the queue's methods and
 * in the raw JSON. Across the failure cases one rule holds: a letter leaves its file only after
 * the pending queue has taken it, and a file that cannot be read is not overwritten.
 */
#include "Services/Delivery/DeadLetterQueue.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Services/Delivery/QueueTestFixture.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace queuetest;
using sim::FileOperation;

class DeadLetterQueueTest : public QueueFolders, public ::testing::Test {
protected:
    // Looks like an entry that has failed for a while: 9 tries, queued an hour ago, next try in
    // two hours. Re-queuing has to reset all three. The dates follow the clock, so two calls for
    // one job are equal only while it stands still.
    PendingTranscriptEntry pending(int job, std::int64_t retryCount = 9) {
        TranscriptRequest request;
        request.segments.push_back(
            {.start = 1, .end = 2, .speaker = "Я:", .text = "текст " + std::to_string(job)});
        PendingTranscriptEntry entry(id(job), request,
                                     FileURL::fromPath("/rec/" + std::to_string(job) + ".m4a"), retryCount,
                                     scheduler.now() - 1h);
        entry.nextAttemptAt = scheduler.now() + 2h;
        return entry;
    }
    // Reads through all(), so the ids come in file order, oldest letter first.
    std::vector<Uuid> letters() {
        std::vector<Uuid> ids;
        for (const DeadLetterEntry& letter : deadLetters.all())
            ids.push_back(letter.originalEntry.jobId);
        return ids;
    }

    const fs::path deadFile = data / DeadLetterQueue::fileName;
    const fs::path pendingFile = data / PendingTranscriptQueue::fileName;
    // Built from the two paths above, which therefore have to stay declared before the queues.
    DeadLetterQueue deadLetters{deadFile, files, scheduler};
    PendingTranscriptQueue pendingQueue{pendingFile, files, scheduler};
};

TEST_F(DeadLetterQueueTest, AppendingAJobAgainKeepsOnlyTheLatestAtTheEnd) {
    EXPECT_EQ(deadLetters.count(), 0u);
    EXPECT_TRUE(deadLetters.all().empty());
    EXPECT_FALSE(fs::exists(deadFile));

    ASSERT_TRUE(deadLetters.append(pending(1), "сервер отклонил данные (422)"));
    ASSERT_TRUE(deadLetters.append(pending(2), "сервер отклонил запрос (400)"));
    scheduler.advance(30s);
    ASSERT_TRUE(deadLetters.append(pending(1), "сервер отклонил запись (код 410)"));

    const auto all = deadLetters.all();
    // Jobs 1, 2, 1 leave [2, 1]: the repeated job loses its first place and moves to the end.
    ASSERT_EQ(letters(), (std::vector<Uuid>{id(2), id(1)}));
    EXPECT_EQ(deadLetters.count(), 2u);
    EXPECT_EQ(all[1].lastError, "сервер отклонил запись (код 410)");
    EXPECT_EQ(all[1].droppedAt, scheduler.now());
    // Can be compared whole because the clock has not moved since the last append.
    EXPECT_EQ(all[1].originalEntry, pending(1));
    // Owner-only, since the letters hold transcript text.
    EXPECT_EQ(modeOf(deadFile), 0600u);
    // The total is counted after the older letter of the same job has gone, so it is 2 and not 3.
    EXPECT_EQ(lines("DeadLetterQueue").back(), "dead-lettered jobId=" + id(1).toString() + " (2 total)");

    const Json element = contentOf(deadFile)[1];
    EXPECT_EQ(element["originalEntry"]["jobId"], id(1).toString());
    EXPECT_EQ(element["droppedAt"].get<double>(), stored(scheduler.now()));
    EXPECT_EQ(element["lastError"], "сервер отклонил запись (код 410)");
}

TEST_F(DeadLetterQueueTest, ElementsReadWithTheirDefaultsAndWithoutAnOriginalEntryCostOnlyThemselves) {
    // A null date, a missing error and an unknown key all leave the element readable: the date
    // becomes the current time and the error an empty string.
    Json bare = {{"originalEntry", transcriptElement(id(1), "/rec")}, {"droppedAt", nullptr}, {"extra", 1}};
    Json noOriginal = {{"droppedAt", 1.0}, {"lastError", "x"}};
    Json badOriginal = {{"originalEntry", {{"jobId", id(3).toString()}}}};
    // Of four elements only the first survives. The others have no original entry, an incomplete
    // one, and an entry that is not wrapped in a letter.
    put(deadFile, Json::array({bare, noOriginal, badOriginal, transcriptElement(id(4), "/rec")}));

    const auto all = deadLetters.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].originalEntry.jobId, id(1));
    EXPECT_EQ(all[0].droppedAt, scheduler.now());
    EXPECT_EQ(all[0].lastError, "");
    EXPECT_EQ(all[0].originalEntry.retryCount, 2);

    // Written back whole: every key of the original entry (its request's unknown key too) and the
    // dead letter's own unknown key.
    ASSERT_TRUE(deadLetters.append(pending(5), "x"));
    // The append rewrote the file from what was read, so a key the reader did not carry along
    // would be missing here.
    const Json content = contentOf(deadFile);
    EXPECT_EQ(content[0]["originalEntry"], transcriptElement(id(1), "/rec"));
    EXPECT_EQ(content[0]["extra"], 1);
    EXPECT_EQ(content[0]["lastError"], "");
}

TEST_F(DeadLetterQueueTest, RequeueingPutsEveryLetterBackAsAFreshDueEntry) {
    for (int job = 1; job <= 3; ++job)
        ASSERT_TRUE(deadLetters.append(pending(job), "отказ"));
    // Moves the clock away from the time of the appends, so the new queue date cannot be mistaken
    // for an old one.
    scheduler.advance(10min);

    EXPECT_EQ(deadLetters.requeueAll(pendingQueue), 3u);

    EXPECT_EQ(contentOf(deadFile), Json::array());
    // The old next attempt is still 1 h 50 min ahead (2 h less the 10 min), so the entries are due
    // now only if that wait was dropped.
    const auto due = pendingQueue.due(scheduler.now());
    ASSERT_EQ(due.size(), 3u);
    for (int job = 1; job <= 3; ++job) {
        const PendingTranscriptEntry& entry = due[std::size_t(job - 1)];
        EXPECT_EQ(entry.jobId, id(job));
        EXPECT_EQ(entry.retryCount, 0);
        EXPECT_EQ(entry.enqueuedAt, scheduler.now());
        // The request and the audio path do not depend on the clock, so they compare equal
        // although the dates differ.
        EXPECT_EQ(entry.request, pending(job).request);
        EXPECT_EQ(entry.audioURL(), pending(job).audioURL());
    }
    EXPECT_TRUE(sink.contains("re-queued 3 dead-lettered transcript(s)"));
    const auto records = events();
    // One record with the count for the whole batch, not one for each letter.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event, "deadLettersRequeued");
    EXPECT_EQ(records[0].level, VelLog::Level::info);
    EXPECT_EQ(*records[0].context, (VelLog::Context{{"count", "3"}}));

    // Nothing left: nothing to do.
    EXPECT_EQ(deadLetters.requeueAll(pendingQueue), 0u);
}

TEST_F(DeadLetterQueueTest, LettersThePendingQueueWouldNotTakeStay) {
    for (int job = 1; job <= 3; ++job)
        ASSERT_TRUE(deadLetters.append(pending(job), "отказ " + std::to_string(job)));
    const std::string before = readFile(deadFile);

    // The send queue cannot be read: nothing moves.
    fs::create_directories(data);
    // The file has to exist, so that the fault below means "cannot be read" and not "nothing
    // queued yet".
    put(pendingFile, Json::array());
    files.fail(FileOperation::read, pendingFile, EACCES);
    EXPECT_EQ(deadLetters.requeueAll(pendingQueue), 0u);
    EXPECT_EQ(readFile(deadFile), before);
    EXPECT_TRUE(
        sink.contains("could not re-queue 3 dead-lettered transcript(s) — the send queue is not writable, "
                      "they stay here"));
    files.clearFaults();

    // The first enqueue fails: that letter alone stays, as it was.
    files.fail(FileOperation::write, pendingFile, ENOSPC, 1);
    // The fault covers one write only: the first letter fails and the other two go through, 3 - 1
    // = 2. One failure does not stop the rest.
    EXPECT_EQ(deadLetters.requeueAll(pendingQueue), 2u);
    EXPECT_EQ(letters(), std::vector<Uuid>{id(1)});
    EXPECT_EQ(deadLetters.all()[0].lastError, "отказ 1");
    EXPECT_EQ(pendingQueue.peek().size(), 2u);
}

TEST_F(DeadLetterQueueTest, AFileThatCannotBeReadIsLeftAlone) {
    // Missing folder, unreadable file: append creates nothing.
    fs::create_directories(data);
    // The fault is on the folder, so the queue cannot tell whether a file is there. It has to
    // refuse, because starting a new file could replace letters it did not see.
    files.fail(FileOperation::read, data, EACCES);
    EXPECT_FALSE(deadLetters.append(pending(1), "x"));
    files.clearFaults();
    EXPECT_FALSE(fs::exists(deadFile));

    ASSERT_TRUE(deadLetters.append(pending(1), "x"));
    const std::string before = readFile(deadFile);
    files.fail(FileOperation::read, deadFile, EACCES);
    EXPECT_FALSE(deadLetters.append(pending(2), "y"));
    EXPECT_EQ(deadLetters.requeueAll(pendingQueue), 0u);
    // The letter is still on disk: a count of 0 can also mean that the file could not be read, so
    // it does not prove the queue empty.
    EXPECT_EQ(deadLetters.count(), 0u);
    EXPECT_TRUE(sink.contains("not dead-lettering jobId=" + id(2).toString() +
                              " — the file could not be read and is left untouched"));
    files.clearFaults();
    EXPECT_EQ(readFile(deadFile), before);
    // The refused re-queue must not create the other queue's file either.
    EXPECT_FALSE(fs::exists(pendingFile));

    // A full disk: false, and the file keeps what it had.
    files.fail(FileOperation::write, data, ENOSPC);
    EXPECT_FALSE(deadLetters.append(pending(3), "z"));
    files.clearFaults();
    EXPECT_EQ(readFile(deadFile), before);
}

// Re-queuing holds the dead-letter lock while it takes the pending queue's; the drain takes them one
// after the other. Run together from two threads they must not deadlock, and under the thread
// sanitizer show no lock-order inversion; neither file ever holds a job twice.
TEST_F(DeadLetterQueueTest, RequeueingAndDrainingRunTogether) {
    constexpr int jobs = 12;
    for (int job = 1; job <= jobs; ++job)
        ASSERT_TRUE(pendingQueue.enqueue(id(job), pending(job).request, std::nullopt, 0));
    std::thread drain([&] {
        for (int job = 1; job <= jobs; ++job) {
            // False means the job cannot be tried now, so this thread leaves it alone.
            if (!pendingQueue.beginAttempt(id(job)))
                continue;
            // The letter is written before the pending entry goes. In between the job is in both
            // files, which is better than in neither if the append fails. The other thread may
            // re-queue it in that gap, and the pending queue must then not hold it twice.
            if (deadLetters.append(pending(job), "отказ"))
                pendingQueue.remove(id(job));
            // Runs after a failed append too, or the job would stay marked as being tried.
            pendingQueue.endAttempt(id(job));
        }
    });
    std::thread user([&] {
        for (int round = 0; round < 4; ++round)
            deadLetters.requeueAll(pendingQueue);
    });
    drain.join();
    user.join();
    // Takes a copy, because sorting is what brings equal ids together: [b, a, b] becomes [a, b,
    // b], and the neighbours match.
    const auto unique = [](std::vector<Uuid> ids) {
        std::ranges::sort(ids, {}, [](const Uuid& u) { return u.bytes(); });
        return std::ranges::adjacent_find(ids) == ids.end();
    };
    std::vector<Uuid> pendingIds;
    for (const auto& entry : pendingQueue.peek())
        pendingIds.push_back(entry.jobId);
    // Only duplicates are checked. Which file a job ends up in depends on how the threads
    // interleave, so a fixed count would fail at random.
    EXPECT_TRUE(unique(letters()));
    EXPECT_TRUE(unique(pendingIds));
}

} // namespace
} // namespace velnor

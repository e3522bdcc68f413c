/*
 * Exercises the rules shared by the transcript and audio upload queues: order, back-off, claims,
 * decoding and what happens when the file cannot be read or written. An entry is enqueued, offered
 * by due once its time has come, claimed with beginAttempt, and then either removed or given a
 * later time by incrementRetry; endAttempt gives up the claim. The JSON file is the lasting state,
 * while claims and changes that could not be written live in the queue object. Each typed test
 * runs once per traits struct, and time moves only when a test advances the mock scheduler.
 */
#include "Services/Delivery/PendingAudioUploadQueue.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Services/Delivery/QueueTestFixture.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace queuetest;
using sim::FileOperation;

// What each pending queue looks like to the tests.
struct Transcripts {
    using Queue = PendingTranscriptQueue;
    using Entry = PendingTranscriptEntry;
    // The variant number goes into the text, the path, the client job id and the retry count, so
    // two enqueues of the same job can be told apart.
    static void enqueue(Queue& queue, const Uuid& job, int variant) {
        TranscriptRequest request;
        request.segments.push_back(
            {.start = 0, .end = 1.5, .speaker = "Я:", .text = "вариант " + std::to_string(variant)});
        request.clientJobId = "mac-" + std::to_string(variant);
        queue.enqueueOrThrow(job, std::move(request),
                             FileURL::fromPath("/rec/" + std::to_string(variant) + ".m4a"), variant);
    }
    // A transcript starts with the count its caller passes, an upload with 0. Expected counts are
    // therefore written as this value plus the failures since.
    static std::int64_t enqueuedRetryCount(int variant) { return variant; }
    static std::string enqueuedLine(const Uuid& job, int variant, int size) {
        return "enqueued jobId=" + job.toString() + " retryCount=" + std::to_string(variant) +
               " — queue size=" + std::to_string(size);
    }
    // Only the required keys.
    static Json minimal(const Uuid& job) {
        return {{"jobId", job.toString()}, {"request", {{"segments", Json::array()}}}};
    }
    // A test drops each of these keys in turn and expects the element to be skipped, so a new
    // required key belongs here too.
    static constexpr std::array<std::string_view, 2> required{"jobId", "request"};
    // These keys may be missing or null; both read as absent and are not written back.
    static constexpr std::array<std::string_view, 1> optionalTexts{"audioURLString"};
};

struct AudioUploads {
    using Queue = PendingAudioUploadQueue;
    using Entry = PendingAudioUploadEntry;
    // There is no retry count to pass here, so the variant shows only in the paths, the duration
    // and the client job id.
    static void enqueue(Queue& queue, const Uuid& job, int variant) {
        queue.enqueueOrThrow(job, FileURL::fromPath("/rec/" + std::to_string(variant) + "_mic.caf"),
                             FileURL::fromPath("/rec/" + std::to_string(variant) + "_system.caf"),
                             60 * variant, "mac-" + std::to_string(variant), "ru");
    }
    static std::int64_t enqueuedRetryCount(int) { return 0; }
    static std::string enqueuedLine(const Uuid& job, int, int size) {
        return "enqueued jobId=" + job.toString() + " — queue size=" + std::to_string(size);
    }
    static Json minimal(const Uuid& job) {
        return {{"jobId", job.toString()}, {"micURLString", url("/rec/a_mic.caf")}, {"clientJobID", "mac-a"}};
    }
    static constexpr std::array<std::string_view, 3> required{"jobId", "micURLString", "clientJobID"};
    static constexpr std::array<std::string_view, 2> optionalTexts{"systemURLString", "language"};
};

template <class Case> class PendingQueueTest : public QueueFolders, public ::testing::Test {
protected:
    using Queue = typename Case::Queue;

    // Some tests place files here before the queue has written anything. The queue can also make
    // the folder itself, as the test that removes it and then enqueues shows.
    PendingQueueTest() { fs::create_directories(data); }

    void enqueue(int job, int variant = 0) { Case::enqueue(queue, id(job), variant); }
    // Reduces entries to their identifiers in order, so one comparison checks both which entries
    // are present and how they are sorted.
    std::vector<Uuid> jobs(const std::vector<typename Case::Entry>& entries) const {
        std::vector<Uuid> ids;
        for (const auto& entry : entries)
            ids.push_back(entry.jobId);
        return ids;
    }
    std::vector<Uuid> due() { return jobs(queue.due(scheduler.now())); }
    std::string category() const {
        return std::string(Queue::label == "pending_transcripts" ? "PendingTranscriptQueue"
                                                                 : "PendingAudioUploadQueue");
    }

    const fs::path file = data / Queue::fileName;
    // Declared after the path it is built from, since members are initialised in the order of
    // their declaration.
    Queue queue{file, files, scheduler};
};

using Cases = ::testing::Types<Transcripts, AudioUploads>;
TYPED_TEST_SUITE(PendingQueueTest, Cases);

TYPED_TEST(PendingQueueTest, EnqueueingAJobAgainMovesItToTheEndDueAtOnce) {
    this->enqueue(1, 1);
    this->enqueue(2, 2);
    // Moves the clock so that the new enqueue time differs from the first one.
    this->scheduler.advance(90s);
    // The failure pushes job 1 into its back-off; otherwise its being due after the second enqueue
    // would prove nothing.
    this->queue.incrementRetry(id(1), this->scheduler.now());
    this->enqueue(1, 3);

    const auto entries = this->queue.peek();
    // Job 1 was first and is now last, with a single entry: the new one replaces the old one and
    // does not join it.
    ASSERT_EQ(this->jobs(entries), (std::vector<Uuid>{id(2), id(1)}));
    // The earlier failure is forgotten. A transcript shows the 3 it was enqueued with, an upload
    // shows 0.
    EXPECT_EQ(entries[1].retryCount, TypeParam::enqueuedRetryCount(3));
    EXPECT_EQ(entries[1].enqueuedAt, this->scheduler.now());
    EXPECT_EQ(entries[1].nextAttemptAt, this->scheduler.now());
    // Due at the very instant it was queued, in file order.
    EXPECT_EQ(this->due(), (std::vector<Uuid>{id(2), id(1)}));
    EXPECT_EQ(modeOf(this->file), 0600u);
    EXPECT_EQ(this->lines(this->category()).back(), TypeParam::enqueuedLine(id(1), 3, 2));

    // Written form: upper-case identifier, dates as seconds since 2001.
    const Json element = this->contentOf(this->file)[1];
    EXPECT_EQ(element["jobId"], id(1).toString());
    EXPECT_EQ(element["enqueuedAt"].template get<double>(), stored(this->scheduler.now()));
    EXPECT_EQ(element["retryCount"], TypeParam::enqueuedRetryCount(3));
}

TYPED_TEST(PendingQueueTest, FailuresBackOffFromTheCountAfterTheFailureAndAreReleasedWithoutResettingIt) {
    this->enqueue(1);
    this->enqueue(2);
    const Date start = this->scheduler.now();
    // Three failures at 0, 1 and 2 seconds. Each replaces the time set before it, so only the last
    // instant counts: the count is 3, the delay 2400 s, and the entry is due at start + 2402 s.
    for (int failure = 0; failure < 3; ++failure)
        this->queue.incrementRetry(id(1), this->scheduler.now() + std::chrono::seconds(failure));
    auto entries = this->queue.peek();
    EXPECT_EQ(entries[0].retryCount, TypeParam::enqueuedRetryCount(0) + 3);
    EXPECT_EQ(entries[0].nextAttemptAt,
              start + 2s +
                  std::chrono::seconds(std::int64_t(pendingQueueBackoffDelay(entries[0].retryCount))));

    // Due entries come in file order, not by time.
    EXPECT_EQ(this->due(), std::vector<Uuid>{id(2)});
    // Job 2 has been due since the start and job 1 only for part of the three hours, yet job 1
    // comes first because of its place in the file.
    EXPECT_EQ(this->jobs(this->queue.due(start + 3h)), (std::vector<Uuid>{id(1), id(2)}));

    // Release brings the time forward to now but keeps the count at 3, so a further failure would
    // wait 4800 s and not start again from the shortest delay.
    this->queue.releaseBackoff(this->scheduler.now());
    entries = this->queue.peek();
    EXPECT_EQ(entries[0].nextAttemptAt, this->scheduler.now());
    EXPECT_EQ(entries[0].retryCount, TypeParam::enqueuedRetryCount(0) + 3);
    EXPECT_EQ(this->due(), (std::vector<Uuid>{id(1), id(2)}));

    // Changes that change nothing do not rewrite the file.
    const ino_t before = inodeOf(this->file);
    this->queue.releaseBackoff(this->scheduler.now());
    this->queue.incrementRetry(id(9), this->scheduler.now());
    this->queue.remove(id(9));
    EXPECT_EQ(inodeOf(this->file), before);

    this->queue.remove(id(1));
    EXPECT_EQ(this->jobs(this->queue.peek()), std::vector<Uuid>{id(2)});
}

TEST(PendingQueueBackoff, DoublesFromFiveMinutesUpToTwoHours) {
    // The delay is 300 s doubled once per failure: 4 gives 4800, and 5 would give 9600 but is cut
    // to 7200. Negative counts are treated as 0, and the two extreme values check that the
    // doubling cannot overflow.
    const std::vector<std::pair<std::int64_t, double>> table{
        {std::numeric_limits<std::int64_t>::min(), 300},
        {-1, 300},
        {0, 300},
        {1, 600},
        {2, 1200},
        {3, 2400},
        {4, 4800},
        {5, 7200},
        {6, 7200},
        {std::numeric_limits<std::int64_t>::max(), 7200}};
    for (const auto& [count, delay] : table) {
        EXPECT_EQ(pendingQueueBackoffDelay(count), delay) << count;
        EXPECT_EQ(PendingAudioUploadQueue::backoffDelay(count), delay) << count;
    }
}

TYPED_TEST(PendingQueueTest, AnEntryInFlightIsNotDueUntilItsAttemptEnds) {
    this->enqueue(1);
    this->enqueue(2);
    EXPECT_TRUE(this->queue.beginAttempt(id(1)));
    // The second claim is refused while the first is held, which keeps two drains from sending the
    // same entry.
    EXPECT_FALSE(this->queue.beginAttempt(id(1)));
    EXPECT_EQ(this->due(), std::vector<Uuid>{id(2)});
    this->queue.endAttempt(id(1));
    // Ending an attempt that is no longer held does nothing, so callers may end it on more than
    // one path.
    this->queue.endAttempt(id(1));
    EXPECT_EQ(this->due(), (std::vector<Uuid>{id(1), id(2)}));
    EXPECT_TRUE(this->queue.beginAttempt(id(1)));
    // Claims live in memory only.
    typename TestFixture::Queue other(this->file, this->files, this->scheduler);
    EXPECT_TRUE(other.beginAttempt(id(1)));
}

TYPED_TEST(PendingQueueTest, ElementsReadWithTheirDefaultsAndKeepWhatTheyDoNotKnow) {
    // An entry without an enqueue time takes the moment it is read, so this instant is kept for
    // comparison.
    const Date readAt = this->scheduler.now();
    // Explicit nulls must read just like missing keys, for the optional texts as well as for the
    // retry count.
    Json withNulls = TypeParam::minimal(id(2));
    for (const std::string_view key : TypeParam::optionalTexts)
        withNulls[std::string(key)] = nullptr;
    withNulls["retryCount"] = nullptr;
    Json lowerCase = TypeParam::minimal(id(3));
    std::string text = id(3).toString();
    // The cast to unsigned char is needed because tolower is undefined for negative values of
    // char.
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    lowerCase["jobId"] = text;
    lowerCase["fromANewerVersion"] = {{"a", 1}};
    this->put(this->file, Json::array({TypeParam::minimal(id(1)), withNulls, lowerCase}));

    const auto entries = this->queue.peek();
    ASSERT_EQ(this->jobs(entries), (std::vector<Uuid>{id(1), id(2), id(3)}));
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.retryCount, 0);
        EXPECT_EQ(entry.enqueuedAt, readAt);
        // An entry without a next attempt time gets one more than a century back, so it is due
        // whatever the clock says.
        EXPECT_LT(entry.nextAttemptAt, readAt - 24h * 365 * 100);
    }
    EXPECT_EQ(this->due().size(), 3u);

    // Written back: the defaults are written, absent optionals are not, unknown keys stay.
    this->queue.incrementRetry(id(1), readAt);
    const Json content = this->contentOf(this->file);
    for (const std::string_view key : TypeParam::optionalTexts) {
        EXPECT_FALSE(content[0].contains(key)) << key;
        EXPECT_FALSE(content[1].contains(key)) << key;
    }
    EXPECT_EQ(content[1]["retryCount"], 0);
    EXPECT_EQ(content[1]["enqueuedAt"].template get<double>(), stored(readAt));
    // The identifier was read in lower case and is written back in the standard form.
    EXPECT_EQ(content[2]["jobId"], id(3).toString());
    EXPECT_EQ(content[2]["fromANewerVersion"], (Json{{"a", 1}}));
    // The distant past survives a round trip as a date.
    EXPECT_EQ(this->queue.peek()[2].nextAttemptAt, entries[2].nextAttemptAt);
}

// Each bad element stands between jobs 1 and 2, both of which must still be read.
TYPED_TEST(PendingQueueTest, AnElementWithoutARequiredKeyOrOfTheWrongTypeCostsOnlyItself) {
    std::vector<Json> bad;
    for (const std::string_view key : TypeParam::required) {
        Json element = TypeParam::minimal(id(9));
        element.erase(std::string(key));
        bad.push_back(element);
    }
    Json wrongType = TypeParam::minimal(id(9));
    // A number written as text is not converted; the wrong type makes the element unreadable.
    wrongType["retryCount"] = "3";
    bad.push_back(wrongType);
    Json wrongDate = TypeParam::minimal(id(9));
    wrongDate["nextAttemptAt"] = true;
    bad.push_back(wrongDate);

    for (const Json& element : bad) {
        SCOPED_TRACE(element.dump());
        this->put(this->file, Json::array({TypeParam::minimal(id(1)), element, TypeParam::minimal(id(2))}));
        EXPECT_EQ(this->jobs(this->queue.peek()), (std::vector<Uuid>{id(1), id(2)}));
        // The original was kept beside the file, which now holds the readable entries.
        EXPECT_EQ(this->contentOf(this->file).size(), 2u);
        // The clock moves on so that the copy kept in the next round gets a name of its own.
        this->scheduler.advance(1s);
    }
}

// What the queue makes of whatever lies at its path.
struct FileCase {
    const char* name;
    // Builds the case at the queue's path. The second path lies outside the data folder and serves
    // as the target of the link.
    std::function<void(const fs::path& file, const fs::path& outside)> make;
    // Entries peek finds, and whether an enqueue may write the file.
    std::size_t entries;
    bool writable;
};

TYPED_TEST(PendingQueueTest, WhateverLiesAtThePathNothingHangsAndNothingIsLost) {
    const fs::path outside = this->folder / "outside.json";
    const Json one = Json::array({TypeParam::minimal(id(1))});
    const std::vector<FileCase> cases{
        {"missing", [](const fs::path&, const fs::path&) {}, 0, true},
        {"empty", [](const fs::path& file, const fs::path&) { velnor::put(file, ""); }, 0, true},
        {"object", [](const fs::path& file, const fs::path&) { velnor::put(file, R"({"jobId":1})"); }, 0,
         true},
        {"text", [](const fs::path& file, const fs::path&) { velnor::put(file, "\"text\""); }, 0, true},
        {"truncated", [](const fs::path& file, const fs::path&) { velnor::put(file, R"([{"jobId":)"); }, 0,
         true},
        {"link",
         [&](const fs::path& file, const fs::path& target) {
             putJson(target, one);
             fs::create_symlink(target, file);
         },
         1, true},
        {"fifo", [](const fs::path& file, const fs::path&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, 0,
         false},
        {"folder", [](const fs::path& file, const fs::path&) { fs::create_directory(file); }, 0, false},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder, so copies kept by the previous case are not
        // counted again.
        fs::remove_all(this->data);
        fs::remove_all(outside);
        fs::create_directories(this->data);
        c.make(this->file, outside);
        // Looks at the link itself, not at its target, so a later comparison notices if the kind
        // of item at the path has changed.
        const fs::file_status before = fs::symlink_status(this->file);

        EXPECT_EQ(this->queue.peek().size(), c.entries);
        EXPECT_EQ(this->due().size(), c.entries);
        // Neither call may throw or block, whatever lies at the path. In the link case job 1
        // really exists, so these are real changes, which must not reach the file behind the link.
        this->queue.incrementRetry(id(1), this->scheduler.now());
        this->queue.remove(id(1));
        if (c.writable) {
            this->enqueue(7);
            // In the link case this shows that the link has been replaced by a regular file of the
            // queue's own.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(this->file)));
            EXPECT_EQ(this->jobs(this->queue.peek()).back(), id(7));
        } else {
            // Opening a fifo for reading normally waits for a writer, so a queue that opened it
            // without checking would hang here. The fifo and the folder both have to be refused as
            // unreadable.
            const Error error = caught([&] { this->enqueue(7); });
            EXPECT_EQ(error.description(),
                      "файл очереди " + std::string(TestFixture::Queue::fileName) + " не читается");
            EXPECT_EQ(fs::symlink_status(this->file).type(), before.type());
        }
        // A file behind a link is read through it and never written through it.
        if (fs::exists(outside)) {
            // The target still holds job 1 although the queue has removed that job, so the change
            // went only to the queue's own file.
            EXPECT_EQ(jsonOf(outside), one);
        }
        // Whatever could not be read as a list is kept beside the queue.
        std::size_t kept = 0;
        for (const auto& item : fs::directory_iterator(this->data))
            kept += item.path().filename().string().find(".corrupt-") != std::string::npos;
        // Only content that is present but not a list leaves a copy. An empty file counts as an
        // empty queue, and a fifo or a folder is left in place.
        EXPECT_EQ(kept, std::string_view(c.name) == "object" || std::string_view(c.name) == "text" ||
                                std::string_view(c.name) == "truncated"
                            ? 1u
                            : 0u);
        this->scheduler.advance(1s);
    }
}

TYPED_TEST(PendingQueueTest, AFileThatCannotBeReadIsNeverWritten) {
    this->enqueue(1);
    this->enqueue(2);
    const std::string before = readFile(this->file);
    // The content alone would not reveal a rewrite with the same bytes; the inode does.
    const ino_t inode = inodeOf(this->file);
    this->files.fail(FileOperation::read, this->file, EACCES);
    // Drops the lines of the first two enqueues, so the log must hold exactly the refusal.
    this->sink.clear();

    try {
        this->enqueue(3);
        ADD_FAILURE() << "enqueued into an unreadable queue";
    } catch (const DeliveryEnqueueError& error) {
        EXPECT_EQ(error.kind(), DeliveryEnqueueError::Kind::unreadable);
        EXPECT_EQ(error.name(), TestFixture::Queue::fileName);
        EXPECT_EQ(error.description(),
                  "файл очереди " + std::string(TestFixture::Queue::fileName) + " не читается");
    }
    EXPECT_EQ(this->lines(this->category()),
              std::vector<std::string>{"not enqueuing jobId=" + id(3).toString() +
                                       " — the queue file could not be read and is left untouched"});
    // These changes do not throw on an unreadable file. Only an enqueue does, because its caller
    // has to know that the new entry was not stored.
    this->queue.incrementRetry(id(1), this->scheduler.now());
    this->queue.releaseBackoff(this->scheduler.now() - 1h);
    this->queue.remove(id(2));
    // Empty here means that nothing could be read, not that the entries are gone: the file still
    // holds both, as the checks below show.
    EXPECT_TRUE(this->queue.peek().empty());
    this->files.clearFaults();
    EXPECT_EQ(readFile(this->file), before);
    EXPECT_EQ(inodeOf(this->file), inode);
}

TYPED_TEST(PendingQueueTest, AFailedEnqueueWriteIsLoggedAndThrownAndKeepsTheFile) {
    this->enqueue(1);
    const std::string before = readFile(this->file);
    // The fault is set on the folder and not on the queue file, so it also covers a temporary file
    // written beside it.
    this->files.fail(FileOperation::write, this->data, ENOSPC);
    const Error error = caught([&] { this->enqueue(2); });
    EXPECT_EQ(error.code(), std::int64_t(DeliveryEnqueueError::Kind::writeFailed));
    // Finding the text at position 0 means that the description starts with it. The reason that
    // follows comes from the system and is left open.
    EXPECT_EQ(error.description().rfind(
                  "не удалось записать файл очереди " + std::string(TestFixture::Queue::fileName) + ": ", 0),
              0u)
        << error.description();
    EXPECT_TRUE(this->sink.contains(" — the queue file could not be written: "));
    this->files.clearFaults();
    EXPECT_EQ(readFile(this->file), before);
    const auto records = this->events();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event, "queueSaveFailed");
    EXPECT_EQ(records[0].context->at("queue"), std::string(TestFixture::Queue::label));
    // The event carries only the error's domain and code, while the full description goes to the
    // log line and the thrown error.
    EXPECT_EQ(records[0].context->at("error"), "NSError NSCocoaErrorDomain 640");
}

// A queue whose changes cannot be written must not hand the drain the same entries again at every poll.
TYPED_TEST(PendingQueueTest, ChangesThatCannotBeWrittenAreHonouredForTheLifeOfTheProcess) {
    struct Stage {
        const char* name;
        std::function<void()> breakFile;
    };
    const std::vector<Stage> stages{
        {"the disk is full", [&] { this->files.fail(FileOperation::write, this->data, ENOSPC); }},
        {"a damaged file that cannot be copied aside",
         [&] {
             // An element that cannot be decoded is added by hand. Saving would first have to keep
             // the damaged original, and with both writing and moving refused it cannot, so the
             // file must stay as it is.
             Json content = this->contentOf(this->file);
             content.push_back({{"jobId", 5}});
             atomicReplace(this->file, content.dump());
             this->files.fail(FileOperation::write, this->data, EROFS);
             this->files.fail(FileOperation::moveNoReplace, this->data, EROFS);
         }},
    };
    for (const Stage& stage : stages) {
        SCOPED_TRACE(stage.name);
        fs::remove_all(this->data);
        // Unwritten changes live in the queue object, so each stage gets a new one that remembers
        // nothing of the stage before.
        typename TestFixture::Queue queue(this->file, this->files, this->scheduler);
        for (int job = 1; job <= 3; ++job)
            TypeParam::enqueue(queue, id(job), 0);
        stage.breakFile();
        const std::string before = readFile(this->file);
        const Date now = this->scheduler.now();

        // None of these three changes can reach the disk. If they were dropped, job 1 would be
        // sent twice and job 2 would be retried at every poll.
        queue.remove(id(1));              // delivered
        queue.incrementRetry(id(2), now); // failed once
        queue.incrementRetry(id(2), now); // and again
        EXPECT_EQ(this->jobs(queue.due(now)), std::vector<Uuid>{id(3)});
        // Two failures give a delay of 1200 s: job 2 is still held back at 1199 and due at exactly
        // 1200.
        EXPECT_EQ(this->jobs(queue.due(now + 1199s)), std::vector<Uuid>{id(3)});
        EXPECT_EQ(this->jobs(queue.due(now + 1200s)), (std::vector<Uuid>{id(2), id(3)}));
        // Job 2 is first because the removal of job 1 is already applied to what peek returns,
        // though the file still lists it.
        EXPECT_EQ(queue.peek()[0].retryCount, TypeParam::enqueuedRetryCount(0) + 2);
        EXPECT_EQ(readFile(this->file), before);

        // Once the file can be written again, the next change carries what was remembered.
        this->files.clearFaults();
        // The time lies before the end of job 2's back-off, so the release is a real change and
        // causes a write, which takes the earlier removal and both failures with it.
        queue.releaseBackoff(now + 60s);
        // A new queue knows only what is on the disk, so this proves that the remembered changes
        // were saved and not merely applied in memory.
        const auto entries = typename TestFixture::Queue(this->file, this->files, this->scheduler).peek();
        ASSERT_EQ(this->jobs(entries), (std::vector<Uuid>{id(2), id(3)}));
        EXPECT_EQ(entries[0].retryCount, TypeParam::enqueuedRetryCount(0) + 2);
        EXPECT_EQ(entries[0].nextAttemptAt, now + 60s);
        this->scheduler.advance(1s);
    }
}

TYPED_TEST(PendingQueueTest, ThreadsShareTheQueueWithoutLosingEntriesOrClaims) {
    constexpr int threads = 4;
    constexpr int perThread = 6;
    std::atomic<int> claims{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                // Each thread has its own range: thread 0 takes jobs 1 to 6 and thread 3 takes 19
                // to 24, so no two threads enqueue the same job.
                const int job = 1 + t * perThread + i;
                TypeParam::enqueue(this->queue, id(job), i);
                // A day ahead lies beyond the longest back-off, so failed entries stay in the list
                // and only their claims hold them back. Each thread looks right after enqueuing,
                // so a new job is claimed by it or by another thread.
                for (const auto& entry : this->queue.due(this->scheduler.now() + 24h)) {
                    // The list is a snapshot and may name a job that another thread has since
                    // claimed or removed. The result of the claim, not the list, decides who
                    // handles it.
                    if (this->queue.beginAttempt(entry.jobId)) {
                        claims.fetch_add(1);
                        // The last byte of the identifier decides the outcome: even jobs are
                        // removed as delivered, odd ones are counted as failed and stay.
                        if (entry.jobId.bytes()[15] % 2 == 0)
                            this->queue.remove(entry.jobId);
                        else
                            this->queue.incrementRetry(entry.jobId, this->scheduler.now());
                    }
                }
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    // Claims are never released here, so each job was claimed at most once.
    EXPECT_EQ(claims.load(), threads * perThread);
    const auto left = this->queue.peek();
    // Half of the 24 jobs are odd, so 12 remain. Fewer would mean that one thread's write had
    // overwritten another's entry, more that a removal was lost.
    EXPECT_EQ(left.size(), std::size_t(threads * perThread / 2));
    for (const auto& entry : left)
        EXPECT_EQ(entry.jobId.bytes()[15] % 2, 1);
}

} // namespace
} // namespace velnor

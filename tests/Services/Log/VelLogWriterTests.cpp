#include "Services/Log/VelLogWriter.hpp"
#include "Support/Dates.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/Gzip.hpp"
#include "Support/Json.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SerialQueue.hpp"
#include "Support/SystemLog.hpp"

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Category = VelLog::Category;
using Level = VelLog::Level;

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// 2026-12-15T13:12:24.123Z
Date sampleDate() {
    return *parseIso8601("2026-12-15T13:12:24.123Z");
}

class VelLogWriterTest : public ::testing::Test {
protected:
    fs::path folder() const { return home.path() / ".local/state/com.velnor.app"; }
    fs::path file() const { return folder() / "velnor.log"; }

    std::unique_ptr<VelLogWriter> makeWriter(VelLogWriter::Limits limits = {}) {
        VelLogWriter::Options options;
        options.file = file();
        options.limits = limits;
        options.systemLogSink = &sink;
        options.write = write;
        options.sync = [this](int fd) {
            ++syncs;
            return ::fsync(fd);
        };
        options.debugEnabled = [this] { return debugOn; };
        return std::make_unique<VelLogWriter>(std::move(options), scheduler, queue);
    }

    std::vector<std::string> lines() const {
        if (!fs::exists(file()))
            return {};
        return splitLines(readFile(file()));
    }
    std::vector<VelLog::Event> events() const {
        std::vector<VelLog::Event> result;
        for (const auto& line : lines())
            result.push_back(VelLog::Event::fromJson(json::parseJson(line)));
        return result;
    }

    TempHome home;
    ManualScheduler scheduler{sampleDate()};
    Executor& queue = scheduler.makeExecutor("com.velnor.app.vellog");
    CaptureLogSink sink;
    VelLogWriter::WriteFunction write;
    int syncs = 0;
    bool debugOn = false;
};

TEST_F(VelLogWriterTest, WritesOneSortedCompactLinePerRecord) {
    auto writer = makeWriter();
    writer->log(Category::queue, Level::warn, "queueFileCorrupt",
                {{"zeta", "1"}, {"path", "/tmp/q"}, {"alpha", "ё\"\\"}});
    scheduler.advance(1500ms);
    writer->log(Category::system, Level::info, "appStart");
    writer->log(Category::system, Level::info, "appStop", {});
    scheduler.runUntilIdle();

    EXPECT_EQ(readFile(file()),
              "{\"category\":\"queue\",\"context\":{\"alpha\":\"ё\\\"\\\\\",\"path\":\"\\/tmp\\/"
              "q\",\"zeta\":\"1\"},"
              "\"event\":\"queueFileCorrupt\",\"level\":\"warn\",\"ts\":\"2026-12-15T13:12:24.123Z\"}\n"
              "{\"category\":\"system\",\"event\":\"appStart\",\"level\":\"info\",\"ts\":\"2026-12-15T13:12:"
              "25.623Z\"}\n"
              "{\"category\":\"system\",\"event\":\"appStop\",\"level\":\"info\",\"ts\":\"2026-12-15T13:12:"
              "25.623Z\"}\n");

    // Lines read back as the records they came from.
    auto read = events();
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[0].context, (VelLog::Context{{"alpha", "ё\"\\"}, {"path", "/tmp/q"}, {"zeta", "1"}}));
    EXPECT_EQ(read[1].context, std::nullopt);
}

TEST_F(VelLogWriterTest, TimestampIsTakenAtTheCallNotWhenTheQueueRuns) {
    auto writer = makeWriter();
    writer->log(Category::ui, Level::info, "menuOpened");
    scheduler.setNow(sampleDate() + 5min);
    scheduler.runUntilIdle();
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].ts, "2026-12-15T13:12:24.123Z");
}

TEST_F(VelLogWriterTest, TraceAndDebugFollowTheSwitch) {
    auto writer = makeWriter();
    EXPECT_FALSE(writer->accepts(Level::trace));
    EXPECT_FALSE(writer->accepts(Level::debug));
    EXPECT_TRUE(writer->accepts(Level::info));
    writer->log(Category::system, Level::debug, "hidden");
    writer->log(Category::system, Level::trace, "hidden");
    scheduler.runUntilIdle();
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(sink.entries().empty());

    debugOn = true;
    writer->log(Category::system, Level::debug, "shown");
    scheduler.runUntilIdle();
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].level, Level::debug);
}

TEST_F(VelLogWriterTest, MirrorsCategoryAndEventWithoutContextToTheSystemLog) {
    auto writer = makeWriter();
    debugOn = true;
    const std::pair<Level, LogLevel> cases[] = {
        {Level::trace, LogLevel::debug}, {Level::debug, LogLevel::debug}, {Level::info, LogLevel::info},
        {Level::warn, LogLevel::error},  {Level::error, LogLevel::error}, {Level::fault, LogLevel::error},
    };
    for (auto [level, expected] : cases) {
        sink.clear();
        writer->log(Category::server, level, "pairFailed", {{"status", "secret-status-401"}});
        scheduler.runUntilIdle();
        auto entries = sink.entries();
        ASSERT_EQ(entries.size(), 1u) << toString(level);
        EXPECT_EQ(entries[0].subsystem, "com.velnor.app");
        EXPECT_EQ(entries[0].category, "VelLog");
        EXPECT_EQ(entries[0].level, expected) << toString(level);
        EXPECT_EQ(entries[0].text, "server.pairFailed");
        EXPECT_EQ(entries[0].revealed, "server.pairFailed");
    }
}

TEST_F(VelLogWriterTest, LimitsEachKeyPerWindowAndSummarisesTheRest) {
    auto writer = makeWriter();
    for (int i = 0; i < 11; ++i) {
        writer->log(Category::server, i == 0 ? Level::warn : Level::error, "pairFailed");
        scheduler.advance(1s);
    }
    // The same event in another category has its own window.
    writer->log(Category::poll, Level::info, "pairFailed");
    scheduler.runUntilIdle();
    EXPECT_EQ(lines().size(), 11u);
    EXPECT_EQ(sink.entries().size(), 11u);

    // 60 s after the window opened, the next record of that key writes the summary first.
    scheduler.advance(60s - 11s);
    writer->log(Category::server, Level::info, "pairFailed");
    scheduler.runUntilIdle();
    auto read = events();
    ASSERT_EQ(read.size(), 13u);
    EXPECT_EQ(read[11].event, "eventRepeated");
    EXPECT_EQ(read[11].level, Level::warn);
    EXPECT_EQ(read[11].category, Category::server);
    EXPECT_EQ(read[11].context,
              (VelLog::Context{{"of", "server.pairFailed"}, {"times", "1"}, {"withinSeconds", "60"}}));
    EXPECT_EQ(read[11].ts, read[12].ts);
    EXPECT_EQ(read[12].event, "pairFailed");
    // The summary is not mirrored.
    EXPECT_EQ(sink.entries().size(), 12u);
    EXPECT_FALSE(sink.contains("eventRepeated"));
}

TEST_F(VelLogWriterTest, SweepSummarisesAWindowWhenAnotherKeyLogs) {
    auto writer = makeWriter();
    for (int i = 0; i < 13; ++i)
        writer->log(Category::capture, Level::info, "tapRebuilt");
    scheduler.runUntilIdle();
    scheduler.advance(61s);
    writer->log(Category::ui, Level::info, "menuOpened");
    scheduler.runUntilIdle();
    auto read = events();
    ASSERT_EQ(read.size(), 12u);
    EXPECT_EQ(read[10].event, "eventRepeated");
    EXPECT_EQ(read[10].context->at("of"), "capture.tapRebuilt");
    EXPECT_EQ(read[10].context->at("times"), "3");
    EXPECT_EQ(read[11].event, "menuOpened");
}

TEST(VelLogWriterRateKey, GroupsLegacyLinesByTheirFirstWord) {
    struct Case {
        Category category;
        std::string event;
        VelLog::Context context;
        std::string key;
    };
    const std::string longWord(60, 'x');
    const Case cases[] = {
        {Category::server, "pairFailed", {}, "server.pairFailed"},
        {Category::system,
         "legacy",
         {{"msg", "Pipeline: step 3"}, {"legacy", "true"}},
         "system.legacy:Pipeline"},
        {Category::system, "legacy", {{"msg", "Pipeline(step 4)"}}, "system.legacy:Pipeline"},
        {Category::system, "legacy", {{"msg", "Pipeline step 5"}}, "system.legacy:Pipeline"},
        {Category::system, "legacy", {{"msg", "Поток: ошибка"}}, "system.legacy:Поток"},
        {Category::system, "legacy", {{"msg", "nowordbreak"}}, "system.legacy:nowordbreak"},
        {Category::system, "legacy", {{"msg", longWord}}, "system.legacy:" + std::string(48, 'x')},
        {Category::system, "legacy", {{"msg", ""}}, "system.legacy:"},
        // Without a message a legacy record is limited by its event name.
        {Category::system, "legacy", {}, "system.legacy"},
        {Category::system, "legacy", {{"other", "x"}}, "system.legacy"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VelLogWriter::rateKey(c.category, c.event, c.context), c.key) << c.key;
}

TEST(VelLogWriterSanitize, RedactsPersonalKeysAndScrubsLongValues) {
    const VelLog::Context context = {
        {"title", "Планёрка"},
        {"meetingTitle", "x"},
        {"userName", "Ivan"},
        {"name", "n"},
        {"participants", "a, b"},
        {"email", "ivan@example.org"},
        {"token", "abc"},
        {"deviceToken", "abcdefgh12345678"},
        {"transcript", "привет"},
        {"text", ""},
        {"short", "a@b.c12"},
        {"contact", "write to ivan@example.org"},
        {"auth", "token: abcdefgh12345678"},
        {"Title", "kept: not an exact match"},
    };
    auto result = VelLogWriter::sanitize(context);
    ASSERT_TRUE(result);
    for (std::string key : {"title", "meetingTitle", "userName", "name", "participants", "email", "token",
                            "deviceToken", "transcript", "text"})
        EXPECT_EQ(result->at(key), "<redacted>") << key;
    EXPECT_EQ(result->at("short"), "a@b.c12"); // 7 bytes: unchanged even though it looks like an address
    EXPECT_EQ(result->at("contact"), "write to <email>");
    EXPECT_EQ(result->at("auth"), "token: <token>");
    EXPECT_EQ(result->at("Title"), "kept: not an exact match");

    EXPECT_EQ(VelLogWriter::sanitize({}), std::nullopt);
    EXPECT_EQ(VelLogWriter::sanitize({{"token", "t"}}), (VelLog::Context{{"token", "<redacted>"}}));
}

TEST_F(VelLogWriterTest, WrittenLinesCarrySanitisedContexts) {
    auto writer = makeWriter();
    writer->log(Category::auth, Level::info, "paired",
                {{"userName", "Ivan Petrov"}, {"note", "mail ivan@example.org"}});
    scheduler.runUntilIdle();
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].context, (VelLog::Context{{"note", "mail <email>"}, {"userName", "<redacted>"}}));
    EXPECT_EQ(readFile(file()).find("Ivan"), std::string::npos);
}

TEST_F(VelLogWriterTest, CreatesAPrivateFolderAndFile) {
    fs::create_directories(folder().parent_path());
    auto writer = makeWriter();
    writer->log(Category::system, Level::info, "appStart");
    scheduler.runUntilIdle();
    EXPECT_EQ(modeOf(folder()), 0700);
    EXPECT_EQ(modeOf(file()), 0600);
}

TEST_F(VelLogWriterTest, NarrowsAFolderAndFileThatOthersCouldRead) {
    createDirectories(folder(), 0755);
    ::close(::open(file().c_str(), O_CREAT | O_WRONLY, 0644));
    ::chmod(file().c_str(), 0644);
    auto writer = makeWriter();
    writer->log(Category::system, Level::info, "appStart");
    scheduler.runUntilIdle();
    EXPECT_EQ(modeOf(folder()), 0700);
    EXPECT_EQ(modeOf(file()), 0600);
}

TEST_F(VelLogWriterTest, RecreatesTheFolderWhenItWasRemoved) {
    auto writer = makeWriter();
    writer->log(Category::system, Level::info, "first");
    scheduler.runUntilIdle();
    fs::remove_all(folder());
    scheduler.advance(11s);
    writer->log(Category::system, Level::info, "second");
    scheduler.runUntilIdle();
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].event, "second");
    EXPECT_EQ(modeOf(folder()), 0700);
}

TEST_F(VelLogWriterTest, ReopensAFileThatWasMovedAway) {
    auto writer = makeWriter();
    writer->log(Category::system, Level::info, "beforeMove");
    scheduler.runUntilIdle();
    fs::rename(file(), folder() / "moved.log");
    // The first write after opening checks the file's identity.
    scheduler.advance(1s);
    writer->log(Category::system, Level::info, "afterMove");
    scheduler.runUntilIdle();
    EXPECT_EQ(splitLines(readFile(folder() / "moved.log")).size(), 1u);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].event, "afterMove");
    EXPECT_EQ(modeOf(file()), 0600);
}

TEST_F(VelLogWriterTest, ADeletedFileIsNoticedAtTheNextIdentityCheck) {
    auto writer = makeWriter();
    writer->log(Category::system, Level::info, "one");
    scheduler.advance(1s);
    writer->log(Category::system, Level::info, "two"); // identity checked here
    scheduler.runUntilIdle();
    fs::remove(file());

    scheduler.advance(5s);
    writer->log(Category::system, Level::info, "lost"); // within 10 s: still the deleted file
    scheduler.runUntilIdle();
    EXPECT_FALSE(fs::exists(file()));

    scheduler.advance(5s);
    writer->log(Category::system, Level::info, "three");
    scheduler.runUntilIdle();
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].event, "three");
}

TEST_F(VelLogWriterTest, ACutOffWriteNeverGluesTwoRecordsTogether) {
    int calls = 0;
    write = [&calls](int fd, const void* data, std::size_t size) -> ssize_t {
        // The first line only half reaches the disk (a full disk, say).
        return ::write(fd, data, ++calls == 1 ? size / 2 : size);
    };
    auto writer = makeWriter();
    writer->log(Category::system, Level::info, "halfWritten");
    writer->log(Category::system, Level::info, "whole");
    writer->log(Category::system, Level::info, "alsoWhole");
    scheduler.runUntilIdle();

    auto all = lines();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_THROW(json::parseJson(all[0]), DecodingError);
    EXPECT_EQ(VelLog::Event::fromJson(json::parseJson(all[1])).event, "whole");
    EXPECT_EQ(VelLog::Event::fromJson(json::parseJson(all[2])).event, "alsoWhole");
}

TEST_F(VelLogWriterTest, AFileLeftWithoutItsLastLineFeedGetsOneFirst) {
    createOwnerOnlyDirectory(folder());
    atomicReplace(file(), "{\"category\":\"system\",\"event\":\"cut", 0600);
    auto writer = makeWriter();
    writer->log(Category::system, Level::info, "appStart");
    scheduler.runUntilIdle();
    auto all = lines();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(VelLog::Event::fromJson(json::parseJson(all[1])).event, "appStart");
}

TEST_F(VelLogWriterTest, AFailedWriteLosesOnlyThatRecord) {
    bool fail = true;
    write = [&fail](int fd, const void* data, std::size_t size) -> ssize_t {
        if (fail) {
            errno = ENOSPC;
            return -1;
        }
        return ::write(fd, data, size);
    };
    auto writer = makeWriter();
    writer->log(Category::system, Level::info, "lost");
    scheduler.runUntilIdle();
    fail = false;
    writer->log(Category::system, Level::info, "kept");
    scheduler.runUntilIdle();
    EXPECT_EQ(readFile(file()).front(), '{');
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].event, "kept");
}

TEST_F(VelLogWriterTest, ErrorAndFaultRecordsAreSyncedAtMostOncePerSecond) {
    auto writer = makeWriter();
    writer->log(Category::system, Level::info, "noSync");
    scheduler.runUntilIdle();
    EXPECT_EQ(syncs, 0);

    writer->log(Category::system, Level::error, "one");
    scheduler.runUntilIdle();
    EXPECT_EQ(syncs, 1);
    scheduler.advance(100ms);
    writer->log(Category::system, Level::fault, "two");
    scheduler.advance(100ms);
    writer->log(Category::system, Level::error, "three");
    scheduler.runUntilIdle();
    EXPECT_EQ(syncs, 1);
    scheduler.advance(800ms);
    EXPECT_EQ(syncs, 2);
    scheduler.advance(5s);
    EXPECT_EQ(syncs, 2);
}

TEST_F(VelLogWriterTest, ADeferredSyncOutlivingItsWriterDoesNothing) {
    auto writer = makeWriter();
    writer->log(Category::system, Level::error, "one");
    writer->log(Category::system, Level::error, "two");
    scheduler.runUntilIdle();
    EXPECT_EQ(syncs, 1);
    writer.reset();
    scheduler.advance(2s);
    EXPECT_EQ(syncs, 1);
}

class VelLogRotationTest : public VelLogWriterTest {
protected:
    static constexpr std::uint64_t kLimit = 400;

    fs::path archive(int number, bool gz = true) const {
        return VelLogWriter::archivePath(file(), number, gz);
    }
    std::string archiveText(int number) const { return Gzip::decompress(readFile(archive(number))); }
    std::unique_ptr<VelLogWriter> makeSmallWriter() {
        VelLogWriter::Limits limits;
        limits.maxFileBytes = kLimit;
        return makeWriter(limits);
    }
};

TEST_F(VelLogRotationTest, RotatesIntoNumberedGzipArchivesDroppingTheOldest) {
    createOwnerOnlyDirectory(folder());
    for (int number = 1; number <= 5; ++number)
        atomicReplace(archive(number), Gzip::compress("archive " + std::to_string(number) + "\n"), 0600);
    const std::string old(kLimit + 10, 'o');
    atomicReplace(file(), old + "\n", 0600);

    auto writer = makeSmallWriter();
    // The size of the file is known only once it is open: the first record still goes into it.
    writer->log(Category::system, Level::info, "first");
    scheduler.runUntilIdle();
    EXPECT_FALSE(fs::exists(archive(1, false)));
    EXPECT_EQ(archiveText(1), "archive 1\n");

    writer->log(Category::system, Level::info, "second");
    scheduler.runUntilIdle();
    auto rotated = splitLines(archiveText(1));
    ASSERT_EQ(rotated.size(), 2u);
    EXPECT_EQ(rotated[0], old);
    EXPECT_EQ(VelLog::Event::fromJson(json::parseJson(rotated[1])).event, "first");
    for (int number = 2; number <= 5; ++number)
        EXPECT_EQ(archiveText(number), "archive " + std::to_string(number - 1) + "\n");
    EXPECT_FALSE(fs::exists(archive(6)));
    EXPECT_FALSE(fs::exists(archive(1, false)));
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].event, "second");
    for (int number = 1; number <= 5; ++number)
        EXPECT_EQ(modeOf(archive(number)), 0600) << number;
    EXPECT_EQ(modeOf(file()), 0600);
}

TEST_F(VelLogRotationTest, KeepsRotatingWhileRecordsFlow) {
    auto writer = makeSmallWriter();
    for (int i = 0; i < 60; ++i) {
        writer->log(Category::pipeline, Level::info, "step" + std::to_string(i), {{"n", std::to_string(i)}});
        scheduler.runUntilIdle();
        ASSERT_LE(fs::file_size(file()), kLimit);
    }
    std::vector<std::string> all;
    for (int number = 5; number >= 1; --number)
        for (auto& line : splitLines(archiveText(number)))
            all.push_back(line);
    for (auto& line : lines())
        all.push_back(line);
    // The newest records are all there, in order, up to the last.
    ASSERT_GT(all.size(), 10u);
    int expected = 60 - static_cast<int>(all.size());
    for (auto& line : all)
        EXPECT_EQ(VelLog::Event::fromJson(json::parseJson(line)).event, "step" + std::to_string(expected++));
    EXPECT_FALSE(fs::exists(archive(6)));
}

TEST_F(VelLogRotationTest, ARecordLargerThanTheLimitGoesIntoAnEmptyFile) {
    auto writer = makeSmallWriter();
    writer->log(Category::system, Level::info, "big", {{"blob", std::string(2 * kLimit, 'b')}});
    scheduler.runUntilIdle();
    EXPECT_FALSE(fs::exists(archive(1)));
    ASSERT_EQ(events().size(), 1u);
}

TEST_F(VelLogRotationTest, CompressesArchivesAnEarlierRunLeftPlain) {
    createOwnerOnlyDirectory(folder());
    atomicReplace(archive(2, false), "two\n", 0644);
    atomicReplace(archive(3, false), "three plain\n", 0644);
    atomicReplace(archive(3), Gzip::compress("three\n"), 0600);
    auto writer = makeSmallWriter();
    writer->log(Category::system, Level::info, "appStart");
    scheduler.runUntilIdle();
    EXPECT_FALSE(fs::exists(archive(2, false)));
    EXPECT_EQ(archiveText(2), "two\n");
    EXPECT_EQ(modeOf(archive(2)), 0600);
    EXPECT_FALSE(fs::exists(archive(3, false)));
    EXPECT_EQ(archiveText(3), "three\n");
}

TEST_F(VelLogWriterTest, WithoutAFileRecordsAreStillMirrored) {
    VelLogWriter::Options options;
    options.systemLogSink = &sink;
    VelLogWriter writer(std::move(options), scheduler, queue);
    writer.log(Category::system, Level::info, "appStart");
    scheduler.runUntilIdle();
    EXPECT_EQ(sink.texts(), std::vector<std::string>{"system.appStart"});
    EXPECT_FALSE(writer.file());
}

TEST_F(VelLogWriterTest, FlushCannotWaitOnItsOwnQueue) {
    auto writer = makeWriter();
    std::optional<bool> flushed;
    queue.post([&] { flushed = writer->flush(10s); });
    scheduler.runUntilIdle();
    EXPECT_EQ(flushed, false);
}

// Real threads: the caller must never wait for the writer's queue.
TEST(VelLogWriterThreads, LoggingDoesNotBlockWhileTheQueueIsStuck) {
    TempHome home;
    SerialQueue queue("com.velnor.app.vellog");
    VelLogWriter::Options options;
    options.file = home.path() / "logs" / "velnor.log";
    options.limits.perWindow = 100000;
    CaptureLogSink sink;
    options.systemLogSink = &sink;
    VelLogWriter writer(std::move(options), SystemClock::instance(), queue);

    std::promise<void> release;
    auto released = release.get_future().share();
    queue.post([released] { released.wait(); });

    constexpr int kRecords = 2000;
    auto logging = std::async(std::launch::async, [&] {
        VelLog::ScopedWriter installed(writer);
        for (int i = 0; i < kRecords; ++i)
            VelLog::info(Category::system, "burst", {{"i", std::to_string(i)}});
    });
    // Finishes while the queue is still held; a blocking log call would hang here.
    logging.get();
    EXPECT_FALSE(writer.flush(10ms));

    release.set_value();
    ASSERT_TRUE(writer.flush(60s));
    auto lines = splitLines(readFile(*writer.file()));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kRecords));
    EXPECT_EQ(VelLog::Event::fromJson(json::parseJson(lines.back())).context->at("i"),
              std::to_string(kRecords - 1));
}

TEST(VelLogWriterThreads, AnOwnQueueWritesWhatWasQueuedBeforeItGoes) {
    TempHome home;
    const fs::path file = home.path() / "logs" / "velnor.log";
    {
        VelLogWriter::Options options;
        options.file = file;
        CaptureLogSink sink;
        options.systemLogSink = &sink;
        VelLogWriter writer(std::move(options), SystemClock::instance(), "com.velnor.app.vellog");
        for (int i = 0; i < 5; ++i)
            writer.log(Category::system, Level::info, "queued" + std::to_string(i));
    }
    EXPECT_EQ(splitLines(readFile(file)).size(), 5u);
}

} // namespace
} // namespace velnor

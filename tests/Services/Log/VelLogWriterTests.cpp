/*
 * Drives the log writer from the call to the bytes on disk: encoding, redaction, rate limits, the
 * system log mirror, file permissions, reopening, failed writes, syncing, and rotation into
 * compressed archives. Most tests share a fixture in which a manual scheduler supplies both the
 * clock and the queues. A log call therefore stamps and queues a record, and nothing is written
 * until the test runs the scheduler. Write and sync functions can be replaced to simulate a
 * failing disk or to count calls. The last tests use real threads and the system clock to check
 * blocking, ordering and shutdown.
 */
#include "Services/Log/VelLogWriter.hpp"
#include "Services/Settings/StandardUserDefaults.hpp"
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
#include "Support/UserDefaults.hpp"

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Category = VelLog::Category;
using Level = VelLog::Level;

// A last line without a line feed still counts, while a closing line feed adds no empty entry:
// "a\n" gives one line and "a\nb" gives two. The tests on cut-off files rely on both.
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

UserDefaults memoryDefaults() {
    return UserDefaults("velnor-tests-vellogwriter", std::make_shared<InMemoryDefaultsStore>());
}

const std::string kDebugKey(VelLog::DebugSwitch::debugKey);

class VelLogWriterTest : public ::testing::Test {
protected:
    fs::path folder() const { return home.path() / ".local/state/com.velnor.app"; }
    fs::path file() const { return folder() / "velnor.log"; }

    // Takes copies of the fixture's write function, defaults and archive queue, so a test has to
    // set these before calling it. An empty write function leaves the writer to its own way of
    // writing. The sync function counts its calls and still performs a real fsync.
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
        options.defaults = defaults;
        options.archiveQueue = archiveQueue;
        return std::make_unique<VelLogWriter>(std::move(options), scheduler, queue);
    }

    // The file appears only with the first record, so a missing one is read as having no lines.
    std::vector<std::string> lines() const {
        if (!fs::exists(file()))
            return {};
        return splitLines(readFile(file()));
    }
    // Decoding throws on a damaged line, so this suits only files whose lines are all whole. Tests
    // with cut-off lines go through lines() and decode them one by one.
    std::vector<VelLog::Event> events() const {
        std::vector<VelLog::Event> result;
        for (const auto& line : lines())
            result.push_back(VelLog::Event::fromJson(json::parseJson(line)));
        return result;
    }

    TempHome home;
    // Starts at a fixed instant, which makes the timestamps in the expected text exact. It must
    // stay above the two queues, because they are made from it.
    ManualScheduler scheduler{sampleDate()};
    Executor& queue = scheduler.makeExecutor("com.velnor.app.vellog");
    CaptureLogSink sink;
    // A pointer, so that a derived fixture can put another queue in its place. By default it
    // belongs to the same scheduler, and one runUntilIdle() then finishes writing and compression
    // together.
    Executor* archiveQueue = &scheduler.makeExecutor("com.velnor.app.vellog.archives");
    UserDefaults defaults = memoryDefaults();
    VelLogWriter::WriteFunction write;
    int syncs = 0;
};

TEST_F(VelLogWriterTest, WritesOneSortedCompactLinePerRecord) {
    auto writer = makeWriter();
    // The keys are given out of order and come out as alpha, path, zeta. Quotes, backslashes and
    // slashes are escaped, while "ё" stays as it is.
    writer->log(Category::queue, Level::warn, "queueFileCorrupt",
                {{"zeta", "1"}, {"path", "/tmp/q"}, {"alpha", "ё\"\\"}});
    scheduler.advance(1500ms);
    writer->log(Category::system, Level::info, "appStart");
    // An explicitly empty context is left out of the line, exactly as in the call above that
    // passes none. Both records carry 24.123 s + 1.5 s = 25.623 s.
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
    // The clock moves between the call and the write. A timestamp taken when the queue runs would
    // read 13:17:24.
    scheduler.setNow(sampleDate() + 5min);
    scheduler.runUntilIdle();
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].ts, "2026-12-15T13:12:24.123Z");
}

TEST_F(VelLogWriterTest, TraceAndDebugFollowTheSwitchItBuildsOnItsDefaults) {
    auto writer = makeWriter();
    EXPECT_FALSE(writer->accepts(Level::trace));
    EXPECT_FALSE(writer->accepts(Level::debug));
    EXPECT_TRUE(writer->accepts(Level::info));
    writer->log(Category::system, Level::debug, "hidden");
    writer->log(Category::system, Level::trace, "hidden");
    scheduler.runUntilIdle();
    EXPECT_TRUE(lines().empty());
    // A rejected record reaches neither the file nor the system log.
    EXPECT_TRUE(sink.entries().empty());

    defaults.set(kDebugKey, true);
    // The checks above have cached "off", and that answer has to grow 30 s old before the new
    // value is read.
    scheduler.advance(30s);
    writer->log(Category::system, Level::debug, "shown");
    scheduler.runUntilIdle();
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].level, Level::debug);
    EXPECT_TRUE(defaults.dateForKey(std::string(VelLog::DebugSwitch::sinceKey)));
}

// No delegate or root has to hand the writer a switch: it reads the standard defaults from the start.
TEST_F(VelLogWriterTest, WithoutGivenDefaultsTheSwitchReadsTheStandardOnes) {
    UserDefaults standard = memoryDefaults();
    standard.set(kDebugKey, true);
    {
        // The standard defaults are in place only inside this block, so the writer has to be built
        // and used within it.
        StandardUserDefaultsInstance::Scope installed(standard);
        VelLogWriter::Options options;
        options.file = file();
        options.systemLogSink = &sink;
        VelLogWriter writer(std::move(options), scheduler, queue);
        EXPECT_TRUE(writer.accepts(Level::debug));
        writer.log(Category::system, Level::trace, "early");
        scheduler.runUntilIdle();
    }
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].event, "early");

    // With no standard defaults at all there is nothing to turn debug records on.
    VelLogWriter::Options options;
    options.systemLogSink = &sink;
    // This writer is built after the block, when neither its options nor the process supply any
    // defaults.
    VelLogWriter bare(std::move(options), scheduler, queue);
    EXPECT_FALSE(bare.accepts(Level::debug));
    EXPECT_TRUE(bare.accepts(Level::info));
}

TEST_F(VelLogWriterTest, MirrorsCategoryAndEventWithoutContextToTheSystemLog) {
    defaults.set(kDebugKey, true);
    auto writer = makeWriter();
    const std::pair<Level, LogLevel> cases[] = {
        {Level::trace, LogLevel::debug}, {Level::debug, LogLevel::debug}, {Level::info, LogLevel::info},
        {Level::warn, LogLevel::error},  {Level::error, LogLevel::error}, {Level::fault, LogLevel::error},
    };
    // All six records fall under one key, "server.pairFailed". That is below the ten allowed per
    // window, so none is held back.
    for (auto [level, expected] : cases) {
        sink.clear();
        writer->log(Category::server, level, "pairFailed", {{"status", "secret-status-401"}});
        scheduler.runUntilIdle();
        auto entries = sink.entries();
        ASSERT_EQ(entries.size(), 1u) << toString(level);
        EXPECT_EQ(entries[0].subsystem, "com.velnor.app");
        EXPECT_EQ(entries[0].category, "VelLog");
        EXPECT_EQ(entries[0].level, expected) << toString(level);
        // The status value in the context must not show up in either form of the entry, the
        // ordinary text or the revealed one.
        EXPECT_EQ(entries[0].text, "server.pairFailed");
        EXPECT_EQ(entries[0].revealed, "server.pairFailed");
    }
}

TEST_F(VelLogWriterTest, LimitsEachKeyPerWindowAndSummarisesTheRest) {
    auto writer = makeWriter();
    // The first ten records pass and the eleventh is held back. The loop also moves the clock on
    // by 11 s in total, which the later step to the end of the window takes into account.
    for (int i = 0; i < 11; ++i) {
        writer->log(Category::server, i == 0 ? Level::warn : Level::error, "pairFailed");
        scheduler.advance(1s);
    }
    // The same event in another category has its own window.
    writer->log(Category::poll, Level::info, "pairFailed");
    scheduler.runUntilIdle();
    // Ten records from the server category plus one from poll.
    EXPECT_EQ(lines().size(), 11u);
    EXPECT_EQ(sink.entries().size(), 11u);

    // 60 s after the window opened, the next record of that key writes the summary first.
    scheduler.advance(60s - 11s);
    writer->log(Category::server, Level::info, "pairFailed");
    scheduler.runUntilIdle();
    auto read = events();
    ASSERT_EQ(read.size(), 13u);
    EXPECT_EQ(read[11].event, "eventRepeated");
    // The summary is a warning, although the record held back was an error and the one that
    // triggers the summary is only info.
    EXPECT_EQ(read[11].level, Level::warn);
    EXPECT_EQ(read[11].category, Category::server);
    EXPECT_EQ(read[11].context,
              (VelLog::Context{{"of", "server.pairFailed"}, {"times", "1"}, {"withinSeconds", "60"}}));
    // The summary carries the time of the record that caused it, not that of the record it stands
    // for.
    EXPECT_EQ(read[11].ts, read[12].ts);
    EXPECT_EQ(read[12].event, "pairFailed");
    // The summary is not mirrored.
    EXPECT_EQ(sink.entries().size(), 12u);
    // Eleven entries before plus the new "pairFailed" make twelve, with none for the summary.
    EXPECT_FALSE(sink.contains("eventRepeated"));
}

TEST_F(VelLogWriterTest, SweepSummarisesAWindowWhenAnotherKeyLogs) {
    auto writer = makeWriter();
    // Ten pass and three are held back, which is the count the summary reports.
    for (int i = 0; i < 13; ++i)
        writer->log(Category::capture, Level::info, "tapRebuilt");
    scheduler.runUntilIdle();
    scheduler.advance(61s);
    // No further "tapRebuilt" arrives, so without a sweep over all windows the three suppressed
    // records would go unmentioned. The summary is written ahead of the record that set off the
    // sweep.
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
    // The first word ends at a colon, a bracket or a space, and Cyrillic letters belong to it like
    // Latin ones. A word of 60 characters is cut to 48. An empty message still adds the colon, so
    // its key differs from that of a record with no message.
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
    // Two rules apply to keys. Names such as "title" or "name" must match exactly, so "Title" is
    // kept. Words such as "token", "secret" or "cookie" count anywhere in a key and in any case,
    // while "pass" and "auth" alone are not enough. Values under the remaining keys are searched
    // for addresses and tokens.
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
        {"Title", "kept: not an exact match"},
        // Secrets under keys of their own naming, in any case.
        {"device_token", "abcdefgh_ijklmnop"},
        {"Authorization", "Bearer abc"},
        {"X-Session-SECRET", "s"},
        {"userPassword", "hunter2!"},
        {"PASSWD", "p"},
        {"set_cookie", "sid=1"},
        {"refreshТокенToken", "x"},
        {"pass", "kept"},
        {"auth", "token: abcdefgh12345678"},
    };
    auto result = VelLogWriter::sanitize(context);
    ASSERT_TRUE(result);
    // The whole value is replaced whatever it holds, even the empty one under "text".
    for (std::string key : {"title", "meetingTitle", "userName", "name", "participants", "email", "token",
                            "deviceToken", "transcript", "text", "device_token", "Authorization",
                            "X-Session-SECRET", "userPassword", "PASSWD", "set_cookie", "refreshТокенToken"})
        EXPECT_EQ(result->at(key), "<redacted>") << key;
    EXPECT_EQ(result->at("pass"), "kept");
    EXPECT_EQ(result->at("short"), "a@b.c12"); // 7 bytes: unchanged even though it looks like an address
    EXPECT_EQ(result->at("contact"), "write to <email>");
    EXPECT_EQ(result->at("auth"), "token: <token>");
    EXPECT_EQ(result->at("Title"), "kept: not an exact match");

    // An empty context becomes an absent one, which is why such lines carry no "context" at all.
    // In the next check a value of one byte is still redacted, so the exemption for short values
    // does not extend to redacted keys.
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
    // The folder is there as soon as the writer is, for readers of the log folder.
    EXPECT_EQ(modeOf(folder()), 0700);
    // The folder is created with the writer but the file only with the first record.
    EXPECT_FALSE(fs::exists(file()));
    writer->log(Category::system, Level::info, "appStart");
    scheduler.runUntilIdle();
    EXPECT_EQ(modeOf(folder()), 0700);
    EXPECT_EQ(modeOf(file()), 0600);
}

TEST_F(VelLogWriterTest, NarrowsAFolderAndFileThatOthersCouldRead) {
    // The mode given to open() is reduced by the process's umask. The chmod() that follows makes
    // sure the file really starts out readable by others.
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
    // Longer than the ten seconds between identity checks, so this write has to notice that the
    // folder is gone.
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
    // An open descriptor follows a renamed file. Without the check the second record would end up
    // in "moved.log".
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

    // The last check was at 1 s. This write comes at 6 s and goes into the deleted file. The one
    // after it comes at 11 s, when ten seconds have passed, and creates a new file.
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
        // The first batch only half reaches the disk, then the disk is full.
        ++calls;
        // The writer asks again for the rest of the batch, and this second call is the one that
        // fails. errno is set because the real write() reports its reason there.
        if (calls == 2) {
            errno = ENOSPC;
            return -1;
        }
        return ::write(fd, data, calls == 1 ? size / 2 : size);
    };
    auto writer = makeWriter();
    writer->log(Category::system, Level::info, "halfWritten");
    scheduler.runUntilIdle();
    writer->log(Category::system, Level::info, "whole");
    writer->log(Category::system, Level::info, "alsoWhole");
    scheduler.runUntilIdle();

    auto all = lines();
    // The next batch has to start with a line feed, since the file ends in the middle of a line.
    // The fragment then spoils its own line only, and the two later records can be read.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_THROW(json::parseJson(all[0]), DecodingError);
    EXPECT_EQ(VelLog::Event::fromJson(json::parseJson(all[1])).event, "whole");
    EXPECT_EQ(VelLog::Event::fromJson(json::parseJson(all[2])).event, "alsoWhole");
}

TEST_F(VelLogWriterTest, AShortWriteIsContinuedSoEveryRecordStaysWhole) {
    int calls = 0;
    write = [&calls](int fd, const void* data, std::size_t size) -> ssize_t {
        ++calls;
        // Accepts at most 37 bytes a call, less than one record, so that records are split at
        // arbitrary places.
        return ::write(fd, data, std::min<std::size_t>(size, 37));
    };
    auto writer = makeWriter();
    for (int i = 0; i < 5; ++i)
        writer->log(Category::system, Level::info, "record" + std::to_string(i), {{"n", std::to_string(i)}});
    scheduler.runUntilIdle();
    auto read = events();
    ASSERT_EQ(read.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(read[static_cast<std::size_t>(i)].event, "record" + std::to_string(i));
    // Each line is 107 bytes long. Five of them make 535, which takes at least fifteen calls of 37
    // bytes.
    EXPECT_GT(calls, 5);
}

// What piles up while the queue is busy goes out with one write call, and still one line per record.
TEST_F(VelLogWriterTest, RecordsHandedOverTogetherAreWrittenWithOneCall) {
    std::vector<std::size_t> writes;
    write = [&writes](int fd, const void* data, std::size_t size) -> ssize_t {
        writes.push_back(size);
        return ::write(fd, data, size);
    };
    auto writer = makeWriter();
    // The number in each event name gives every record its own key. With one shared name only ten
    // would get through.
    for (int i = 0; i < 200; ++i)
        writer->log(Category::pipeline, i == 150 ? Level::error : Level::info, "step" + std::to_string(i));
    scheduler.runUntilIdle();
    EXPECT_EQ(writes.size(), 1u);
    EXPECT_EQ(events().size(), 200u);
    EXPECT_EQ(syncs, 1) << "the error record in the batch is still forced to disk";

    writer->log(Category::pipeline, Level::info, "later");
    scheduler.runUntilIdle();
    EXPECT_EQ(writes.size(), 2u);
    EXPECT_EQ(events().back().event, "later");
}

TEST_F(VelLogWriterTest, ALongBacklogGoesOutInPiecesOfWholeLines) {
    std::vector<char> lastBytes;
    write = [&lastBytes](int fd, const void* data, std::size_t size) -> ssize_t {
        // Reads the final byte of the piece, which takes for granted that the writer never hands
        // over an empty one.
        lastBytes.push_back(static_cast<const char*>(data)[size - 1]);
        return ::write(fd, data, size);
    };
    auto writer = makeWriter();
    constexpr int kRecords = 6000;
    const std::string padding(300, 'x'); // in the event name, which is not scrubbed
    // Each line is more than 380 bytes long, so the backlog comes to over two megabytes before the
    // queue runs for the first time.
    for (int i = 0; i < kRecords; ++i)
        writer->log(Category::pipeline, Level::info, padding + std::to_string(i));
    scheduler.runUntilIdle();
    EXPECT_GT(lastBytes.size(), 1u);
    // Every piece ends on a line feed, so a failure between two pieces cannot cut a record in
    // half.
    for (char last : lastBytes)
        EXPECT_EQ(last, '\n');
    const auto all = lines();
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kRecords));
    EXPECT_EQ(VelLog::Event::fromJson(json::parseJson(all.back())).event,
              padding + std::to_string(kRecords - 1));
}

TEST_F(VelLogWriterTest, AFileLeftWithoutItsLastLineFeedGetsOneFirst) {
    createOwnerOnlyDirectory(folder());
    // Stands for a file whose last record was cut off in an earlier run.
    atomicReplace(file(), "{\"category\":\"system\",\"event\":\"cut", 0600);
    auto writer = makeWriter();
    writer->log(Category::system, Level::info, "appStart");
    scheduler.runUntilIdle();
    auto all = lines();
    // The fragment keeps a line to itself. Appended directly, "appStart" would have been joined to
    // it and become unreadable.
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
    // Nothing of the failed record reached the file, so there is no broken line to close and no
    // line feed is put in front. That is the difference from a write that was cut off halfway.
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
    // The next two urgent records come 100 ms and 200 ms after the first sync, too soon for
    // another. They are written at once, but their sync waits.
    scheduler.advance(100ms);
    writer->log(Category::system, Level::fault, "two");
    scheduler.advance(100ms);
    writer->log(Category::system, Level::error, "three");
    scheduler.runUntilIdle();
    EXPECT_EQ(syncs, 1);
    // This reaches 1000 ms after the first sync. One deferred sync covers both waiting records,
    // and the following five seconds show that it does not repeat.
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
    // Anything the writer had scheduled falls due in these two seconds and must not touch the
    // destroyed object.
    scheduler.advance(2s);
    EXPECT_EQ(syncs, 1);
}

// Adds archive helpers and a writer with a tiny size limit, so that a handful of records is enough
// to force a rotation.
class VelLogRotationTest : public VelLogWriterTest {
protected:
    // A "step" record with one context value takes 107 to 109 bytes. Three of them fit, at most
    // 327 bytes, and a fourth would exceed the limit.
    static constexpr std::uint64_t kLimit = 400;

    // With gz set to false this names the plain file that a rotation leaves until it has been
    // compressed.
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
    // 410 bytes and a line feed put the file over the limit of 400 before the writer even opens
    // it.
    const std::string old(kLimit + 10, 'o');
    atomicReplace(file(), old + "\n", 0600);

    auto writer = makeSmallWriter();
    // The size of the file is known only once it is open: the first record still goes into it.
    writer->log(Category::system, Level::info, "first");
    scheduler.runUntilIdle();
    EXPECT_FALSE(fs::exists(archive(1, false)));
    // Nothing has moved yet: the old archive 1 is still in its place after the first record.
    EXPECT_EQ(archiveText(1), "archive 1\n");

    writer->log(Category::system, Level::info, "second");
    scheduler.runUntilIdle();
    auto rotated = splitLines(archiveText(1));
    ASSERT_EQ(rotated.size(), 2u);
    EXPECT_EQ(rotated[0], old);
    EXPECT_EQ(VelLog::Event::fromJson(json::parseJson(rotated[1])).event, "first");
    // Each archive has moved up by one, so number 2 now holds "archive 1". The former number 5 had
    // nowhere to go and was dropped.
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
        // The size is checked after every record, so a rotation has to come before the write that
        // would pass the limit and not after it.
        ASSERT_LE(fs::file_size(file()), kLimit);
    }
    std::vector<std::string> all;
    // The highest number is the oldest archive, so counting down and ending with the live file
    // gives the records in the order they were logged.
    for (int number = 5; number >= 1; --number)
        for (auto& line : splitLines(archiveText(number)))
            all.push_back(line);
    for (auto& line : lines())
        all.push_back(line);
    // The newest records are all there, in order, up to the last.
    ASSERT_GT(all.size(), 10u);
    // The number of the oldest record left follows from how many there are: 18 lines would begin
    // at "step42". Counting up from there exposes a gap, a repeat or a swap.
    int expected = 60 - static_cast<int>(all.size());
    for (auto& line : all)
        EXPECT_EQ(VelLog::Event::fromJson(json::parseJson(line)).event, "step" + std::to_string(expected++));
    EXPECT_FALSE(fs::exists(archive(6)));
}

TEST_F(VelLogRotationTest, ARecordLargerThanTheLimitGoesIntoAnEmptyFile) {
    auto writer = makeSmallWriter();
    // The value alone is 800 bytes, twice the limit. Rotating an empty file would gain nothing, so
    // the record is written as it is and no archive appears.
    writer->log(Category::system, Level::info, "big", {{"blob", std::string(2 * kLimit, 'b')}});
    scheduler.runUntilIdle();
    EXPECT_FALSE(fs::exists(archive(1)));
    ASSERT_EQ(events().size(), 1u);
}

TEST_F(VelLogRotationTest, CompressesAndNarrowsArchivesAnEarlierRunLeft) {
    createOwnerOnlyDirectory(folder());
    // Number 2 exists only as plain text and has to be compressed. Number 3 exists in both forms,
    // and there the compressed one is kept and the plain one removed. Numbers 4 and 5 only need
    // narrower permissions.
    atomicReplace(archive(2, false), "two\n", 0644);
    atomicReplace(archive(3, false), "three plain\n", 0644);
    atomicReplace(archive(3), Gzip::compress("three\n"), 0644);
    atomicReplace(archive(4), Gzip::compress("four\n"), 0664);
    atomicReplace(archive(5), Gzip::compress("five\n"), 0640);
    // A link in an archive's place is not followed: what it points to keeps its mode.
    const fs::path outside = home.path() / "outside.txt";
    atomicReplace(outside, "not ours", 0644);
    fs::create_symlink(outside, archive(1));
    auto writer = makeSmallWriter();
    writer->log(Category::system, Level::info, "appStart");
    scheduler.runUntilIdle();
    EXPECT_FALSE(fs::exists(archive(2, false)));
    EXPECT_EQ(archiveText(2), "two\n");
    EXPECT_FALSE(fs::exists(archive(3, false)));
    EXPECT_EQ(archiveText(3), "three\n");
    for (int number = 2; number <= 5; ++number)
        EXPECT_EQ(modeOf(archive(number)), 0600) << number;
    EXPECT_EQ(modeOf(outside), 0644);
}

// Rotation cannot move the log file (here: every archive name is taken by a folder with something in
// it): the file stays, and records keep going into it.
TEST_F(VelLogRotationTest, AFailedMoveKeepsAppendingToTheSameFile) {
    createOwnerOnlyDirectory(folder());
    // A file cannot be renamed onto a folder, and a folder with contents cannot be removed by a
    // simple delete. All five names are taken because archives move up by one: a folder at number
    // 1 alone could itself be moved out of the way.
    for (int number = 1; number <= 5; ++number)
        createDirectories(archive(number, false) / "occupied");
    auto writer = makeSmallWriter();
    writer->log(Category::pipeline, Level::info, "step0");
    scheduler.runUntilIdle();
    struct stat first {};
    ASSERT_EQ(::stat(file().c_str(), &first), 0);
    for (int i = 1; i < 20; ++i) {
        writer->log(Category::pipeline, Level::info, "step" + std::to_string(i));
        scheduler.runUntilIdle();
    }
    struct stat last {};
    ASSERT_EQ(::stat(file().c_str(), &last), 0);
    // The same inode shows that the file was neither replaced nor recreated during the failed
    // attempts, and its size shows that it was allowed to grow past the limit.
    EXPECT_EQ(last.st_ino, first.st_ino);
    EXPECT_GT(static_cast<std::uint64_t>(last.st_size), kLimit);
    auto read = events();
    ASSERT_EQ(read.size(), 20u);
    EXPECT_EQ(read.back().event, "step19");
    for (int number = 1; number <= 5; ++number)
        EXPECT_TRUE(fs::is_directory(archive(number, false))) << number;
    EXPECT_FALSE(fs::exists(archive(1)));

    // Once the way is clear the next record rotates as usual.
    fs::remove_all(archive(1, false));
    writer->log(Category::pipeline, Level::info, "afterwards");
    scheduler.runUntilIdle();
    // All twenty records that piled up go into archive 1 together, and the live file starts again
    // with the new one.
    EXPECT_EQ(splitLines(archiveText(1)).size(), 20u);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].event, "afterwards");
}

class VelLogArchiveQueueTest : public VelLogRotationTest {
protected:
    // Runs after the members have been initialised, so the address is that of a finished object.
    // It takes effect for writers made afterwards, since makeWriter() copies the pointer.
    VelLogArchiveQueueTest() { archiveQueue = &archives; }

    // Logs until the file has rotated once more.
    void rotateOnce(VelLogWriter& writer, const std::string& tag) {
        for (int i = 0; i < 40; ++i) {
            // All records use one tag and so one rate limit key. A file holds about three of them,
            // so the rotation comes well before the ten per window are used up.
            writer.log(Category::pipeline, Level::info, tag, {{"i", std::to_string(i)}});
            scheduler.runUntilIdle();
            // A file that is back to a single line has just been rotated. The very first record of
            // a new file looks the same, which is why i must be above 0.
            if (i > 0 && lines().size() == 1)
                return;
        }
        // Ends only this helper. The calling test goes on with the failure recorded.
        FAIL() << "no rotation";
    }

    // Compression runs only when the test lets it.
    ManualScheduler archives;
};

TEST_F(VelLogArchiveQueueTest, AFailedCompressionKeepsThePlainArchiveAndMovesItUpLater) {
    auto writer = makeSmallWriter();
    rotateOnce(*writer, "first");
    ASSERT_TRUE(fs::exists(archive(1, false)));
    const std::string firstFile = readFile(archive(1, false));

    // The compressed archive cannot be written: a folder with something in it holds its name.
    createDirectories(archive(1) / "occupied");
    // The attempt fails and must leave the plain archive complete, since it is the only copy of
    // those records.
    archives.runUntilIdle();
    EXPECT_EQ(readFile(archive(1, false)), firstFile);
    fs::remove_all(archive(1));

    // The first file's compression has already run and failed, so this rotation moves it to number
    // 2 as plain text. The queued work then compresses only the new number 1.
    rotateOnce(*writer, "second");
    archives.runUntilIdle();
    EXPECT_EQ(readFile(archive(2, false)), firstFile);
    EXPECT_FALSE(fs::exists(archive(2)));
    EXPECT_FALSE(fs::exists(archive(1, false)));
    EXPECT_NE(archiveText(1).find("\"second\""), std::string::npos);
    EXPECT_EQ(modeOf(archive(1)), 0600);
}

// Compression runs off the writer's queue; a rotation that comes before it has run does it first, so
// the files never move under it.
TEST_F(VelLogArchiveQueueTest, ARotationFinishesACompressionThatHasNotRunYet) {
    auto writer = makeSmallWriter();
    rotateOnce(*writer, "first");
    EXPECT_TRUE(fs::exists(archive(1, false)));
    EXPECT_FALSE(fs::exists(archive(1)));

    // The first file's compression is still waiting. The rotation carries it out itself and moves
    // the result to number 2, while the second file stays plain at number 1.
    rotateOnce(*writer, "second");
    EXPECT_FALSE(fs::exists(archive(2, false)));
    EXPECT_NE(archiveText(2).find("\"first\""), std::string::npos);
    EXPECT_TRUE(fs::exists(archive(1, false)));

    // The queued work that the rotation took over finds nothing left but the newest file.
    archives.runUntilIdle();
    EXPECT_FALSE(fs::exists(archive(1, false)));
    EXPECT_NE(archiveText(1).find("\"second\""), std::string::npos);
    EXPECT_NE(archiveText(2).find("\"first\""), std::string::npos);
}

// The writer encodes lines itself; they must be byte for byte what the JSON coder makes of the record.
TEST_F(VelLogWriterTest, LinesAreWhatTheJsonCoderMakesOfTheRecord) {
    // A mix of characters that need escaping, multi-byte text and byte sequences that are not
    // valid UTF-8. The lengths are given explicitly where a literal holds control bytes or a zero
    // byte, which would otherwise end the string early.
    const std::string values[] = {
        "plain",
        "quote \" backslash \\ slash / end",
        std::string("controls \x01\x1f\b\f\n\r\t\x7f", 17),
        std::string(1, '\0'),
        "ёжик и 😀 в тексте, длиннее восьми байт",
        "\xff",
        "bad \xe0\x80 overlong \xc0\xaf surrogate \xed\xa0\x80 cut \xf0\x9f\x98",
        "past max \xf4\x90\x80\x80 and \xf5",
        "",
    };
    struct Stamp {
        Date at;
        std::string_view label;
    };
    const Date base = sampleDate();
    // Across a second, and back again: each text is that of its own instant.
    const Stamp stamps[] = {{base, "start"},
                            {base + 876ms, "end of the second"},
                            {base + 877ms, "next second"},
                            {base - 3s, "clock went back"},
                            {base - 3s + 999ms, "last millisecond"}};
    auto writer = makeWriter();
    std::vector<VelLog::Event> expected;
    int n = 0;
    for (const Stamp& stamp : stamps) {
        for (const std::string& value : values) {
            scheduler.setNow(stamp.at);
            // The counter makes all 45 names different, so the rate limit drops none of them.
            // Short values also go into the name, which puts the zero byte and the invalid byte
            // through the encoding of events.
            const std::string event = "ev/" + std::to_string(n++) + (value.size() < 4 ? value : "");
            // Cutting after three bytes can split a character: "ёж" takes four, so that key ends
            // in half a letter. Keys are therefore tested with broken text as well.
            const VelLog::Context context = {{"v", value}, {"k\"/" + value.substr(0, 3), "x"}};
            writer->log(Category::streamRecovery, Level::warn, event, context);
            // The expected record gets the same redaction as the written one, so a difference can
            // only come from the encoding.
            expected.push_back({formatIso8601(stamp.at, IsoFraction::milliseconds), Level::warn,
                                Category::streamRecovery, event, VelLogWriter::sanitize(context)});
        }
    }
    scheduler.runUntilIdle();
    const auto written = lines();
    ASSERT_EQ(written.size(), expected.size());
    for (std::size_t i = 0; i < written.size(); ++i)
        EXPECT_EQ(written[i], expected[i].encodeLine()) << i;
}

// A sink that drops a level gets nothing to format for it.
TEST_F(VelLogWriterTest, MirrorsOnlyWhatTheSinkTakes) {
    class ErrorsOnly final : public LogSink {
    public:
        void write(const LogEntry& entry) override { texts.push_back(entry.text); }
        // Relies on the levels being ordered by severity. A VelLog warning is mirrored as an error
        // and therefore passes.
        bool accepts(LogLevel level) const override { return level >= LogLevel::error; }
        std::vector<std::string> texts;
    } errorsOnly;
    VelLogWriter::Options options;
    options.file = file();
    options.systemLogSink = &errorsOnly;
    VelLogWriter writer(std::move(options), scheduler, queue);
    writer.log(Category::ui, Level::info, "menuOpened");
    writer.log(Category::ui, Level::warn, "menuSlow");
    scheduler.runUntilIdle();
    EXPECT_EQ(errorsOnly.texts, std::vector<std::string>{"ui.menuSlow"});
    // The sink's choice affects the mirror alone. The file still receives both records.
    EXPECT_EQ(events().size(), 2u);
}

TEST_F(VelLogWriterTest, WithoutAFileRecordsAreStillMirrored) {
    VelLogWriter::Options options;
    options.systemLogSink = &sink;
    VelLogWriter writer(std::move(options), scheduler, queue);
    writer.log(Category::system, Level::info, "appStart");
    scheduler.runUntilIdle();
    EXPECT_EQ(sink.texts(), std::vector<std::string>{"system.appStart"});
    // Without a path in the options there is no file to report, and logging goes on all the same.
    EXPECT_FALSE(writer.file());
}

TEST_F(VelLogWriterTest, FlushCannotWaitOnItsOwnQueue) {
    auto writer = makeWriter();
    // Starts out empty, so a closure that never ran cannot be mistaken for a flush that returned
    // false.
    std::optional<bool> flushed;
    // The queue is busy with this closure for as long as flush() runs, so the records it would
    // wait for cannot be written meanwhile. It has to give up and return false.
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
    // The 2000 records share one key, and a smaller limit would hold most of them back and spoil
    // the count.
    options.limits.perWindow = 100000;
    CaptureLogSink sink;
    options.systemLogSink = &sink;
    VelLogWriter writer(std::move(options), SystemClock::instance(), queue);

    std::promise<void> release;
    // A shared future can be copied, so the queued lambda can carry its own copy of it.
    auto released = release.get_future().share();
    queue.post([released] { released.wait(); });

    constexpr int kRecords = 2000;
    auto logging = std::async(std::launch::async, [&] {
        // Installed for the length of this lambda, which has ended by the time logging.get()
        // returns. The writer outlives it.
        VelLog::ScopedWriter installed(writer);
        for (int i = 0; i < kRecords; ++i)
            VelLog::info(Category::system, "burst", {{"i", std::to_string(i)}});
    });
    // Finishes while the queue is still held; a blocking log call would hang here.
    logging.get();
    // The queue is still held, so the records are waiting in memory and the short wait must fail.
    EXPECT_FALSE(writer.flush(10ms));

    release.set_value();
    ASSERT_TRUE(writer.flush(60s));
    auto lines = splitLines(readFile(*writer.file()));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kRecords));
    EXPECT_EQ(VelLog::Event::fromJson(json::parseJson(lines.back())).context->at("i"),
              std::to_string(kRecords - 1));
}

TEST(VelLogWriterThreads, ManyThreadsLoggingAtOnceLeaveWholeLines) {
    TempHome home;
    const fs::path file = home.path() / "logs" / "velnor.log";
    constexpr int kThreads = 8;
    // Eight threads with 300 records each give 2400 lines of up to about 110 bytes, some 260 KB.
    // At 64 KiB a file that is about four files' worth, which five archives can hold without
    // dropping any.
    constexpr int kRecords = 300;
    {
        VelLogWriter::Options options;
        options.file = file;
        // Each thread logs under a single key, so the 300 records would otherwise run into the
        // rate limit.
        options.limits.perWindow = 100000;
        // A few rotations (fewer while a compression runs), none that drops an archive.
        options.limits.maxFileBytes = 64 * 1024;
        CaptureLogSink sink;
        options.systemLogSink = &sink;
        // Given a name instead of a queue, the writer runs a queue of its own. The sink is
        // declared before it and so is still there while the writer finishes its work at the end
        // of the block.
        VelLogWriter writer(std::move(options), SystemClock::instance(), "com.velnor.app.vellog");
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&writer, t] {
                for (int i = 0; i < kRecords; ++i)
                    writer.log(Category::capture, i % 50 == 0 ? Level::error : Level::info,
                               "thread" + std::to_string(t), {{"i", std::to_string(i)}});
            });
        for (auto& thread : threads)
            thread.join();
        ASSERT_TRUE(writer.flush(60s));
    }
    // Rotated and compressed on the archive queue, which the writer finished before it went. Oldest
    // first, each thread's records are all there, whole lines in the order it logged them.
    std::vector<std::string> all;
    ASSERT_TRUE(fs::exists(VelLogWriter::archivePath(file, 1, true)));
    for (int number = 5; number >= 1; --number) {
        // A plain archive left over would mean that a compression was still outstanding when the
        // writer went.
        EXPECT_FALSE(fs::exists(VelLogWriter::archivePath(file, number, false))) << number;
        if (!fs::exists(VelLogWriter::archivePath(file, number, true)))
            continue;
        for (auto& line :
             splitLines(Gzip::decompress(readFile(VelLogWriter::archivePath(file, number, true)))))
            all.push_back(line);
    }
    for (auto& line : splitLines(readFile(file)))
        all.push_back(line);
    std::map<std::string, int> next;
    for (const auto& line : all) {
        const auto event = VelLog::Event::fromJson(json::parseJson(line));
        // A counter starts at 0 for a new thread name and goes up with each of its records, so it
        // is both the next number expected and, in the end, the total. A lost, repeated or swapped
        // record breaks the comparison.
        EXPECT_EQ(std::stoi(event.context->at("i")), next[event.event]++) << event.event;
    }
    ASSERT_EQ(next.size(), static_cast<std::size_t>(kThreads));
    for (const auto& [event, count] : next)
        EXPECT_EQ(count, kRecords) << event;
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
        // There is no flush() here on purpose of the check: leaving the block has to be enough to
        // get all five records written before the file is read.
        for (int i = 0; i < 5; ++i)
            writer.log(Category::system, Level::info, "queued" + std::to_string(i));
    }
    EXPECT_EQ(splitLines(readFile(file)).size(), 5u);
}

} // namespace
} // namespace velnor

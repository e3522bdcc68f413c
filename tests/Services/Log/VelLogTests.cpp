/*
 * Covers the logging front end: the switch that turns debug records on for a limited time, the
 * static calls that pass records to the installed writer, the bridge for old free-text lines, and
 * the conversions of errors, events, names and paths. The fixture joins a writer, an in-memory
 * defaults store and a manual scheduler, so records reach the file only when a test runs the
 * queue. The switch caches its answer, so tests that change it must also move the clock before the
 * change is seen.
 */
#include "App/DebugLog.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Support/Dates.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/LogTestHelpers.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/Json.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Text.hpp"
#include "Support/UserDefaults.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Category = VelLog::Category;
using Level = VelLog::Level;

const std::string kDebug(VelLog::DebugSwitch::debugKey);
const std::string kSince(VelLog::DebugSwitch::sinceKey);

// Each call makes a fresh store in memory. Copies of the returned object share that store, which
// is how a writer holding one copy sees what a test sets through another.
UserDefaults memoryDefaults() {
    return UserDefaults("velnor-tests-vellog", std::make_shared<InMemoryDefaultsStore>());
}

TEST(VelLogDebugSwitch, TurnsOnForADayFromWhenItWasFirstSeen) {
    ManualScheduler clock;
    UserDefaults defaults = memoryDefaults();
    VelLog::DebugSwitch debugSwitch(defaults, clock);
    EXPECT_FALSE(debugSwitch.isOn());

    // A change is seen only once the cached answer is 30 s old.
    defaults.set(kDebug, true);
    clock.advance(29s);
    EXPECT_FALSE(debugSwitch.isOn());
    clock.advance(1s);
    const Date start = clock.now();
    EXPECT_TRUE(debugSwitch.isOn());
    ASSERT_TRUE(defaults.dateForKey(kSince));
    // The stored start may differ a little from the clock's own value, hence a tolerance of one
    // millisecond instead of equality.
    EXPECT_LE(*defaults.dateForKey(kSince) - start, 1ms);

    // Each evaluation 30 s apart; the one that finds the period a day old ends it.
    clock.advance(86400s - 30s);
    EXPECT_TRUE(debugSwitch.isOn());
    clock.advance(30s);
    EXPECT_FALSE(debugSwitch.isOn());
    // Both keys are removed at the end of the period. A debug key left behind would start another
    // day at the next evaluation.
    EXPECT_FALSE(defaults.object(kDebug));
    EXPECT_FALSE(defaults.object(kSince));
}

TEST(VelLogDebugSwitch, AStartInTheFutureIsResetAndSwitchingOffClearsIt) {
    ManualScheduler clock;
    UserDefaults defaults = memoryDefaults();
    defaults.set(kDebug, true);
    // Taken at its word, this start would keep debug on for 48 hours plus the day itself. It is
    // moved to the present, so the period is again one day from now.
    defaults.set(kSince, clock.now() + 48h);
    VelLog::DebugSwitch debugSwitch(defaults, clock);
    EXPECT_TRUE(debugSwitch.isOn());
    EXPECT_LE(*defaults.dateForKey(kSince) - clock.now(), 1ms);

    defaults.set(kDebug, false);
    // Lets the cached "on" expire, since the changed default is not looked at before that.
    clock.advance(30s);
    EXPECT_FALSE(debugSwitch.isOn());
    EXPECT_FALSE(defaults.object(kSince));

    // A start that is not a date counts as missing.
    defaults.set(kDebug, true);
    defaults.set(kSince, "yesterday");
    clock.advance(30s);
    EXPECT_TRUE(debugSwitch.isOn());
    EXPECT_TRUE(defaults.dateForKey(kSince));
}

TEST(VelLogDebugSwitch, AClockThatWentBackDoesNotKeepAStaleAnswer) {
    ManualScheduler clock;
    UserDefaults defaults = memoryDefaults();
    VelLog::DebugSwitch debugSwitch(defaults, clock);
    EXPECT_FALSE(debugSwitch.isOn());
    defaults.set(kDebug, true);
    // The cached answer now has an age of minus one hour. A plain test for "younger than 30 s"
    // would accept it until the clock had caught up.
    clock.setNow(clock.now() - 1h);
    EXPECT_TRUE(debugSwitch.isOn());
}

// VelLog's calls, through a writer of the test's own.
class VelLogTest : public ::testing::Test {
protected:
    // The writer gets a copy of the defaults and a pointer to the sink, then becomes the one the
    // static calls use. Installing comes last because it needs the finished writer.
    VelLogTest() {
        VelLogWriter::Options options;
        options.file = home.path() / "logs" / "velnor.log";
        options.systemLogSink = &sink;
        options.defaults = defaults;
        writer = std::make_unique<VelLogWriter>(std::move(options), scheduler, queue);
        installed.emplace(*writer);
    }

    // Log calls only queue their records, so the queue has to run before the file is read.
    std::vector<VelLog::Event> events() {
        scheduler.runUntilIdle();
        return readLogEvents(*writer->file());
    }

    // Setting the default is not enough once an answer has been cached. Moving on by 30 s makes
    // the next query read it, and shifts later timestamps as well.
    void switchDebugOn() {
        defaults.set(kDebug, true);
        scheduler.advance(30s);
    }

    TempHome home;
    ManualScheduler scheduler;
    Executor& queue = scheduler.makeExecutor("com.velnor.app.vellog");
    CaptureLogSink sink;
    UserDefaults defaults = memoryDefaults();
    std::unique_ptr<VelLogWriter> writer;
    // Declared last and so destroyed first, while the writer it was given still exists.
    std::optional<VelLog::ScopedWriter> installed;
};

TEST_F(VelLogTest, LevelCallsReachTheInstalledWriter) {
    EXPECT_EQ(&VelLog::writer(), writer.get());
    VelLog::info(Category::system, "appStart", {{"version", "1.0"}});
    VelLog::warn(Category::queue, "queueFileCorrupt");
    VelLog::error(Category::server, "sendFailed");
    VelLog::event(Category::capture, Level::fault, "tapLost");
    VelLog::debug(Category::ui, "hidden");
    VelLog::event(Category::ui, Level::trace, "hidden");
    auto read = events();
    // Six calls but four records: debug and trace are dropped while the switch is off.
    ASSERT_EQ(read.size(), 4u);
    EXPECT_EQ(read[0].level, Level::info);
    EXPECT_EQ(read[0].context, (VelLog::Context{{"version", "1.0"}}));
    EXPECT_EQ(read[1].level, Level::warn);
    EXPECT_EQ(read[2].level, Level::error);
    EXPECT_EQ(read[3].level, Level::fault);
    EXPECT_EQ(read[3].category, Category::capture);
    EXPECT_FALSE(sink.contains("hidden"));
    EXPECT_EQ(VelLog::logDirectory(), home.path() / "logs");
}

TEST_F(VelLogTest, DebugAndTraceAreTakenWhileTheSwitchIsOn) {
    EXPECT_FALSE(VelLog::isEnabled(Level::debug));
    EXPECT_TRUE(VelLog::isEnabled(Level::info));
    switchDebugOn();
    EXPECT_TRUE(VelLog::isEnabled(Level::trace));
    VelLog::debug(Category::ui, "menuBuilt");
    VelLog::event(Category::ui, Level::trace, "menuItem");
    auto read = events();
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].level, Level::debug);
    EXPECT_EQ(read[1].level, Level::trace);
}

TEST_F(VelLogTest, FlushIsFalseWhileTheQueueHasNotRun) {
    // A ManualScheduler queue runs only when the test says so.
    VelLog::info(Category::system, "pending");
    // Nothing runs the queue during the wait, so the pending record cannot be written and the time
    // runs out.
    EXPECT_FALSE(VelLog::flush(1ms));
}

TEST_F(VelLogTest, DebugLogShortensAndRedactsLegacyLines) {
    DebugLog::append("dropped while debug is off");
    EXPECT_TRUE(events().empty());
    switchDebugOn();

    // 9 characters plus 191 make exactly 200, the longest message kept whole. The next one has 7 +
    // 189 + 5 = 201 and contains Cyrillic letters of two bytes each, which shows that the limit
    // counts characters and not bytes.
    const std::string exact = "Pipeline " + std::string(191, 'a');
    ASSERT_EQ(text::graphemeCount(exact), 200u);
    const std::string longer = "Запись " + std::string(189, 'b') + "ёжики"; // 201 characters
    ASSERT_EQ(text::graphemeCount(longer), 201u);
    DebugLog::append(exact);
    DebugLog::append(longer);
    DebugLog::append("UN delivered: job 42 to ivan@example.org");
    // At 313 characters this is over the length limit too, yet it comes out as the redaction
    // alone, without an ellipsis.
    DebugLog::append("UN delivered:" + std::string(300, 'x'));

    auto read = events();
    ASSERT_EQ(read.size(), 4u);
    for (const auto& event : read) {
        EXPECT_EQ(event.category, Category::system);
        EXPECT_EQ(event.level, Level::debug);
        EXPECT_EQ(event.event, "legacy");
        EXPECT_EQ(event.context->at("legacy"), "true");
    }
    EXPECT_EQ(read[0].context->at("msg"), exact);
    EXPECT_EQ(read[1].context->at("msg"), text::graphemePrefix(longer, 200) + "…");
    EXPECT_EQ(read[2].context->at("msg"), "UN delivered: <redacted>");
    EXPECT_EQ(read[3].context->at("msg"), "UN delivered: <redacted>");
}

TEST_F(VelLogTest, LegacyLinesShareAWindowByTheirFirstWord) {
    switchDebugOn();
    for (int i = 0; i < 12; ++i)
        DebugLog::append("Poll: tick " + std::to_string(i));
    DebugLog::append("Upload: started");
    auto read = events();
    // Ten of the twelve "Poll" lines pass and two are held back. "Upload" has a window of its own,
    // which makes eleven.
    ASSERT_EQ(read.size(), 11u);
    EXPECT_EQ(read.back().context->at("msg"), "Upload: started");
}

TEST(VelLogDescribe, NamesTypeDomainAndCode) {
    struct Case {
        std::exception_ptr error;
        std::string text;
    };
    // The type name loses its namespace and the message is left out, so "нет файла" does not
    // appear in the text. An exception without a domain or code of its own gets its full type name
    // and 0 instead.
    const Case cases[] = {
        {std::make_exception_ptr(Error("нет файла", "NSCocoaErrorDomain", 260, nullptr, "velnor::FileError")),
         "FileError NSCocoaErrorDomain 260"},
        {std::make_exception_ptr(posixError(2, "open")), "POSIXError NSPOSIXErrorDomain 2"},
        {std::make_exception_ptr(DecodingError(DecodingError::Kind::keyNotFound, {"ts"}, "missing")),
         "DecodingError NSCocoaErrorDomain 4865"},
        {std::make_exception_ptr(std::runtime_error("boom")), "runtime_error std::runtime_error 0"},
        {std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::io_error))),
         "system_error generic 5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VelLog::describe(c.error), c.text);
    EXPECT_EQ(VelLog::describe(posixError(2, "open")), "POSIXError NSPOSIXErrorDomain 2");
}

TEST(VelLogEvent, DecodesItsOwnLinesAndRejectsOthers) {
    auto parse = [](std::string_view line) { return VelLog::Event::fromJson(json::parseJson(line)); };
    auto event = parse(R"({"category":"server","event":"e","level":"warn","ts":"2026-12-15T13:12:24.123Z"})");
    EXPECT_EQ(event.category, Category::server);
    EXPECT_EQ(event.level, Level::warn);
    EXPECT_FALSE(event.context);
    // An empty context object reads the same as none at all. The timestamp "t" is accepted,
    // because it is kept as text and not parsed here.
    EXPECT_FALSE(parse(R"({"category":"ui","context":{},"event":"e","level":"info","ts":"t"})").context);

    // In turn: an unknown level, an unknown category, a missing event and a context value that is
    // not text.
    for (std::string_view bad : {
             R"({"category":"ui","event":"e","level":"loud","ts":"t"})",
             R"({"category":"unknown","event":"e","level":"info","ts":"t"})",
             R"({"category":"ui","level":"info","ts":"t"})",
             R"({"category":"ui","event":"e","level":"info","ts":"t","context":{"n":1}})",
         })
        EXPECT_THROW(parse(bad), DecodingError) << bad;
}

TEST(VelLogNames, LevelsAndCategoriesRoundTrip) {
    // Listed in the order of the enum, since the loop casts the index to a category. A category
    // added at the end must be added here too, or it goes untested.
    const std::vector<std::string> categories = {
        "capture", "streamRecovery", "transcribe", "merge", "pipeline",     "server", "poll",
        "orphan",  "queue",          "model",      "ui",    "notification", "auth",   "system"};
    for (std::size_t i = 0; i < categories.size(); ++i) {
        EXPECT_EQ(toString(static_cast<Category>(i)), categories[i]);
        EXPECT_EQ(categoryFromString(categories[i]), static_cast<Category>(i));
    }
    const std::vector<std::string> levels = {"trace", "debug", "info", "warn", "error", "fault"};
    for (std::size_t i = 0; i < levels.size(); ++i) {
        EXPECT_EQ(toString(static_cast<Level>(i)), levels[i]);
        EXPECT_EQ(levelFromString(levels[i]), static_cast<Level>(i));
    }
    EXPECT_FALSE(levelFromString("Info"));
    EXPECT_LT(Level::trace, Level::debug);
    EXPECT_LT(Level::error, Level::fault);
}

TEST(VelLogLocation, TestHostsLogIntoAPrivateFolderOfTheirRun) {
    TempHome home;
    const auto& folders = home.folders();
    // The first flag selects the temporary folder, where the run's name keeps parallel runs apart.
    // Without it the run's name has no effect, and the second flag picks the folder.
    auto testFile = VelLog::logFileLocation(folders, true, false, "run-1");
    ASSERT_TRUE(testFile);
    EXPECT_EQ(*testFile, folders.temporary() / "velnor-tests-logs" / "run-1" / "velnor.log");
    EXPECT_NE(VelLog::logFileLocation(folders, true, false, "run-2"), testFile);

    EXPECT_EQ(VelLog::logFileLocation(folders, false, false, "run-1"),
              home.path() / ".local/state/com.velnor.app/velnor.log");
    EXPECT_EQ(VelLog::logFileLocation(folders, false, true, "run-1"),
              home.path() / ".local/state/com.velnor.app.ostrine/velnor.log");
}

} // namespace
} // namespace velnor

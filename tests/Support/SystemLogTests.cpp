/*
 * Checks how log messages are formatted, redacted and routed to sinks. formatLogMessage renders a
 * format and its arguments with private values either hidden or revealed. SystemLog passes a
 * message with its subsystem, category and level to a LogSink, which is a CaptureLogSink where a
 * test wants to inspect the entries. A logger made without a sink follows the default one, which
 * ScopedDefaultLogSink replaces for the length of a block.
 */
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/SystemLog.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace velnor {
namespace {

// shown is the text with private values hidden and revealed the text with them visible; they are
// equal when nothing in the row is private.
struct FormatCase {
    const char* name;
    std::string format;
    std::vector<LogArg> args;
    std::string shown;
    std::string revealed;
};

TEST(SystemLogFormat, RendersPrivacyAndConversions) {
    const std::string label = "pending";
    // Strings and objects are hidden unless marked public, and numbers are shown unless marked
    // private. In the star row the first argument, 0, is the precision, so 48000.0 prints without
    // decimals and 2 goes to %u. %5d pads 42 with three spaces, and %x writes 255 as ff. Bad
    // formats do not throw: a missing argument prints as <missing>, and a dangling percent or an
    // unclosed marker stays as typed.
    const FormatCase cases[] = {
        {"public strings",
         "%{public}s: failed to save: %{public}s",
         {label, "disk full"},
         "pending: failed to save: disk full",
         "pending: failed to save: disk full"},
        {"strings are private by default",
         "rejected (got %s)",
         {"http://x"},
         "rejected (got <private>)",
         "rejected (got http://x)"},
        {"object strings too", "note %@", {"x"}, "note <private>", "note x"},
        {"numbers are public by default",
         "%ld of %{public}ld entries",
         {3, 10L},
         "3 of 10 entries",
         "3 of 10 entries"},
        {"private numbers", "token %{private}ld", {42}, "token <private>", "token 42"},
        {"star precision",
         "tap started: %.*f Hz, %u ch",
         {0, 48000.0, 2u},
         "tap started: 48000 Hz, 2 ch",
         "tap started: 48000 Hz, 2 ch"},
        {"percent and width",
         "100%% |%{public}-4s|%5d|%x",
         {"ab", 42, 255},
         "100% |ab  |   42|ff",
         "100% |ab  |   42|ff"},
        {"several markers", "%{public, mask.hash}s", {"id"}, "id", "id"},
        {"number passed to a string conversion", "%{public}@", {7}, "7", "7"},
        {"missing argument", "%{public}s and %{public}s", {"a"}, "a and <missing>", "a and <missing>"},
        {"dangling percent", "50%", {}, "50%", "50%"},
        {"bool marker",
         "up=%{bool}d, busy=%{public,bool}d",
         {1, 0},
         "up=true, busy=false",
         "up=true, busy=false"},
        {"unterminated marker", "x %{public", {"a"}, "x %{public", "x %{public"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(formatLogMessage(c.format, c.args, false), c.shown);
        EXPECT_EQ(formatLogMessage(c.format, c.args, true), c.revealed);
    }
}

TEST(SystemLog, SendsEntriesWithChannelAndLevel) {
    CaptureLogSink sink;
    SystemLog log("com.velnor.app", "QueueFile", &sink);
    log.debug("d");
    log.info("i");
    log.notice("n");
    // A call that names no level arrives as notice, which is why notice appears twice in the
    // expected list.
    log.log("default");
    log.warning("w");
    log.error("%{public}s: cannot read: %s", "queue", "/Users/me/file");
    log.fault("f");

    auto entries = sink.entries();
    // Stops the test here on a wrong count, because entries[5] is read below.
    ASSERT_EQ(entries.size(), 7u);
    std::vector<LogLevel> levels;
    for (const auto& e : entries) {
        EXPECT_EQ(e.subsystem, "com.velnor.app");
        EXPECT_EQ(e.category, "QueueFile");
        levels.push_back(e.level);
    }
    // The platform's warning call is an error-level message.
    EXPECT_EQ(levels, (std::vector{LogLevel::debug, LogLevel::info, LogLevel::notice, LogLevel::notice,
                                   LogLevel::error, LogLevel::error, LogLevel::fault}));
    // An entry keeps the raw format beside both renderings. The path is hidden in text because its
    // %s is not marked public.
    EXPECT_EQ(entries[5].format, "%{public}s: cannot read: %s");
    EXPECT_EQ(entries[5].text, "queue: cannot read: <private>");
    EXPECT_EQ(entries[5].revealed, "queue: cannot read: /Users/me/file");
    EXPECT_EQ(sink.texts("QueueFile").size(), 7u);
    EXPECT_TRUE(sink.texts("Other").empty());
    EXPECT_TRUE(sink.contains("cannot read"));
}

TEST(SystemLog, DefaultSinkSwapReachesEarlierLoggersAndIsRestored) {
    // No sink is given, so the logger has to look up the default when it logs; one remembered from
    // construction would miss both swaps.
    SystemLog log("com.velnor.app", "Test"); // made before the swap
    CaptureLogSink outer;
    {
        ScopedDefaultLogSink scope(outer);
        {
            CaptureLogSink inner;
            // Declared after inner and so destroyed before it, which puts outer back while inner
            // still exists.
            ScopedDefaultLogSink nested(inner);
            log.notice("to inner");
            EXPECT_EQ(inner.texts(), std::vector<std::string>{"to inner"});
        }
        log.notice("to outer");
        systemLogLine("Velnor main: 100% %s verbatim");
    }
    auto entries = outer.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text, "to outer");
    // A plain line is not a format and has no channel.
    EXPECT_EQ(entries[1].text, "Velnor main: 100% %s verbatim");
    EXPECT_EQ(entries[1].subsystem, "");
    EXPECT_EQ(entries[1].level, LogLevel::notice);
    // By now the default must no longer be outer, which goes away when the test ends.
    EXPECT_NE(&defaultLogSink(), static_cast<LogSink*>(&outer));
}

TEST(SystemLog, CaptureSinkTakesMessagesFromManyThreads) {
    CaptureLogSink sink;
    SystemLog log("com.velnor.app", "Threads", &sink);
    std::vector<std::thread> threads;
    // All threads share the one logger and sink, while t is captured by value because the loop
    // goes on changing it.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 200; ++i)
                log.info("thread %d message %d", t, i);
        });
    for (auto& thread : threads)
        thread.join();
    // 8 threads with 200 messages each make 1600 entries; a smaller number would mean that
    // messages were lost.
    EXPECT_EQ(sink.entries().size(), 8u * 200u);
}

TEST(SystemLog, StderrSinkWritesOneRedactedLinePerMessage) {
    StderrLogSink sink;
    SystemLog log("com.velnor.app", "VelLog", &sink);
    ::testing::internal::CaptureStderr();
    log.debug("hidden debug");
    // The newline sits in the format itself and must come out as a backslash and an n, so that the
    // message stays on one line.
    log.error("two\nlines %s", "secret");
    systemLogLine("Velnor main: starting", &sink);
    std::string out = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(out.find("hidden debug"), std::string::npos);
    EXPECT_EQ(out.find("secret"), std::string::npos);
    // Two messages are expected to reach the stream, one line each. The debug message must not be
    // among them, and an unescaped newline would make the count 3.
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
    auto first = out.substr(0, out.find('\n'));
    EXPECT_NE(first.find("<error> [com.velnor.app:VelLog] two\\nlines <private>"), std::string::npos)
        << first;
    EXPECT_NE(out.find("] Velnor main: starting\n"), std::string::npos) << out;
}

} // namespace
} // namespace velnor

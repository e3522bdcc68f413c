#pragma once

#include "Support/SharedInstance.hpp"

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velnor {

// Levels of the system log (the platform's os_log types). `notice` is the default type.
enum class LogLevel { debug, info, notice, error, fault };

std::string_view toString(LogLevel level);

// One message as it reaches a sink.
struct LogEntry {
    std::string subsystem; // empty for plain lines
    std::string category;  // empty for plain lines
    LogLevel level = LogLevel::notice;
    std::string format;   // the format as the caller wrote it (the text itself for plain lines)
    std::string text;     // as the system shows it: private arguments replaced by "<private>"
    std::string revealed; // every argument shown; for tests, never printed by the host sink

    bool operator==(const LogEntry&) const = default;
};

// Where messages go. write() may be called from any thread at the same time.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(const LogEntry& entry) = 0;
    // False when write() would drop a message of this level, so that it need not be formatted.
    virtual bool accepts(LogLevel) const { return true; }
};

// Writes one line per message to standard error. Debug messages are dropped unless `minimum` lets them
// through, as the platform keeps them out of the log unless asked.
class StderrLogSink final : public LogSink {
public:
    explicit StderrLogSink(LogLevel minimum = LogLevel::info)
        : minimum_(minimum) {}
    void write(const LogEntry& entry) override;
    bool accepts(LogLevel level) const override { return level >= minimum_; }

private:
    LogLevel minimum_;
    std::mutex mutex_;
};

// The process-default sink: the one shared instance of the logging layer, standing for the system's
// own log daemon, which is there before anything else: the installed sink (SharedInstance<LogSink>),
// else a StderrLogSink. Tests swap it with ScopedDefaultLogSink. Loggers built without an explicit sink
// look it up on every message, so a swap also reaches loggers made earlier.
LogSink& defaultLogSink();
// Installs `sink` (null restores the standard-error sink) and returns the previous one. The caller
// keeps `sink` alive while it is installed.
LogSink* setDefaultLogSink(LogSink* sink);

// Installs a sink as the process default for the scope's lifetime.
using ScopedDefaultLogSink = SharedInstance<LogSink>::Scope;

// One argument of a log message. Holds views: it lives only for the call that formats it.
class LogArg {
public:
    using Value = std::variant<std::string_view, std::int64_t, std::uint64_t, double, const void*>;

    LogArg(std::string_view s)
        : value_(s) {}
    LogArg(const std::string& s)
        : value_(std::string_view(s)) {}
    LogArg(const char* s)
        : value_(s ? std::string_view(s) : std::string_view("(null)")) {}
    LogArg(bool b)
        : value_(static_cast<std::int64_t>(b)) {}
    template <std::signed_integral T>
    LogArg(T v)
        : value_(static_cast<std::int64_t>(v)) {}
    template <std::unsigned_integral T>
    LogArg(T v)
        : value_(static_cast<std::uint64_t>(v)) {}
    template <std::floating_point T>
    LogArg(T v)
        : value_(static_cast<double>(v)) {}
    LogArg(const void* p)
        : value_(p) {}

    const Value& value() const { return value_; }

private:
    Value value_;
};

// Renders an os_log-style format: printf conversions (%s %@ %d %ld %u %x %f %.*f %c %p %% ...) with the
// privacy markers {public} and {private}. Without a marker, strings are private and numbers public.
// `revealPrivate` shows private arguments instead of "<private>". Never fails: a missing argument
// renders as "<missing>", an argument of the wrong kind is converted where it can be.
std::string formatLogMessage(std::string_view format, std::span<const LogArg> args, bool revealPrivate);

// A channel of the system log: a subsystem ("com.velnor.app") and a category ("QueueFile").
// Cheap to copy. The format is the first argument, as with os_log: pass variable text as an argument,
// never as the format.
class SystemLog {
public:
    // `sink` null means the process default at the time of each message.
    SystemLog(std::string subsystem, std::string category, LogSink* sink = nullptr);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    template <class... Args> void debug(std::string_view format, const Args&... args) const {
        write(LogLevel::debug, format, {LogArg(args)...});
    }
    template <class... Args> void info(std::string_view format, const Args&... args) const {
        write(LogLevel::info, format, {LogArg(args)...});
    }
    // The default type.
    template <class... Args> void notice(std::string_view format, const Args&... args) const {
        write(LogLevel::notice, format, {LogArg(args)...});
    }
    template <class... Args> void log(std::string_view format, const Args&... args) const {
        write(LogLevel::notice, format, {LogArg(args)...});
    }
    // The platform's warning call logs at error level.
    template <class... Args> void warning(std::string_view format, const Args&... args) const {
        write(LogLevel::error, format, {LogArg(args)...});
    }
    template <class... Args> void error(std::string_view format, const Args&... args) const {
        write(LogLevel::error, format, {LogArg(args)...});
    }
    template <class... Args> void fault(std::string_view format, const Args&... args) const {
        write(LogLevel::fault, format, {LogArg(args)...});
    }

    void write(LogLevel level, std::string_view format, std::initializer_list<LogArg> args) const;

private:
    std::string subsystem_;
    std::string category_;
    LogSink* sink_;
};

// A plain line without subsystem or category (the platform's NSLog with a fixed "%@" format): the
// text is written as it is, at the default level, and is not private.
void systemLogLine(std::string_view text, LogSink* sink = nullptr);

} // namespace velnor

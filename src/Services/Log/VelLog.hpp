#pragma once

#include "Support/Clock.hpp"
#include "Support/SharedInstance.hpp"

#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velnor {

class Error;
class SystemFolders;
class UserDefaults;
class VelLogWriter;

// The structured log every part of the application writes to. A record is a time, a level, a
// category, an event name (lower camel case: "appStart", "queueFileCorrupt") and an optional context
// of text values. A call only decides whether the record is taken, stamps it with the writer's clock
// and hands it to the writer's queue; it never waits for the disk.
//
//   VelLog::info(VelLog::Category::server, "pairStart", {{"attempt", "2"}});
//   VelLog::warn(VelLog::Category::queue, "queueFileCorrupt", {{"error", VelLog::describe(error)}});
class VelLog {
public:
    VelLog() = delete;

    // Ordered by rank: trace is the lowest, fault the highest.
    enum class Level { trace, debug, info, warn, error, fault };

    enum class Category {
        capture,
        streamRecovery,
        transcribe,
        merge,
        pipeline,
        server,
        poll,
        orphan,
        queue,
        model,
        ui,
        notification,
        auth,
        system
    };

    // Keys come out sorted in the line, as std::map keeps them.
    using Context = std::map<std::string, std::string>;

    // One stored record: a line of the log file.
    struct Event {
        std::string ts; // ISO 8601, UTC, milliseconds: "2026-12-15T13:12:24.123Z"
        Level level = Level::info;
        Category category = Category::system;
        std::string event;
        std::optional<Context> context; // none when empty

        bool operator==(const Event&) const = default;

        // {"category":..,"context":{..},"event":..,"level":..,"ts":..}; no "context" when there is none.
        nlohmann::json toJson() const;
        // Throws DecodingError for a missing key, a value that is not text, an unknown level or
        // category. An empty or missing context reads as none.
        static Event fromJson(const nlohmann::json& value);
        // The compact line without its line feed ("/" written as "\/").
        std::string encodeLine() const;
    };

    static void info(Category category, std::string_view event, Context context = {});
    static void warn(Category category, std::string_view event, Context context = {});
    static void error(Category category, std::string_view event, Context context = {});
    static void debug(Category category, std::string_view event, Context context = {});
    // Any level, trace and fault included.
    static void event(Category category, Level level, std::string_view event, Context context = {});

    // True when a record of `level` would be taken now.
    static bool isEnabled(Level level);

    // "<unqualified type> <domain> <code>" of an error, for context values: "DecodingError
    // NSCocoaErrorDomain 4864".
    static std::string describe(const std::exception_ptr& error);
    static std::string describe(const Error& error);

    // Waits until every record handed over before the call has been written; false when that took
    // longer than `timeout`.
    static bool flush(Duration timeout);

    // The folder that holds the current writer's log file; none when the log has no file.
    static std::optional<std::filesystem::path> logDirectory();

    // The writer records go to, as the composition root installed it (setWriter): the application's
    // writer has its own queue ("com.velnor.app.vellog") and is never destroyed, so records logged
    // while the process exits still have somewhere to go. Logging before a writer is installed is a
    // programming error (std::logic_error).
    static VelLogWriter& writer();
    // Installs `writer` (null uninstalls) and returns the previous one. The caller keeps it alive while
    // it is installed.
    static VelLogWriter* setWriter(VelLogWriter* writer);

    // Where the application's writer puts "velnor.log": in a test host a folder of its own run under
    // the user's private temporary folder (`runComponent` keeps parallel and later runs apart);
    // otherwise the application's folder ("com.velnor.app", or "com.velnor.app.ostrine" in a
    // custom-server build) in the user's logs folder. None when that folder cannot be told.
    static std::optional<std::filesystem::path> logFileLocation(const SystemFolders& folders,
                                                                bool runningTests, bool customServerBuild,
                                                                std::string_view runComponent);

    class DebugSwitch;
    class ScopedWriter;
};

std::string_view toString(VelLog::Level level);
std::string_view toString(VelLog::Category category);
std::optional<VelLog::Level> levelFromString(std::string_view text);
std::optional<VelLog::Category> categoryFromString(std::string_view text);

// Lets trace and debug records through while the user-defaults key "VelLogDebug" is true, for at most
// one day: the first time it is seen on, the start is stored under "VelLogDebugSince", and 86400 s
// later both keys are removed. Switching it off by hand clears the start. An answer is reused for up
// to 30 s, so the user defaults are read at most twice a minute. Safe from any thread.
class VelLog::DebugSwitch {
public:
    static constexpr std::string_view debugKey = "VelLogDebug";
    static constexpr std::string_view sinceKey = "VelLogDebugSince";

    DebugSwitch(const UserDefaults& defaults, Clock& clock);
    ~DebugSwitch();
    DebugSwitch(const DebugSwitch&) = delete;
    DebugSwitch& operator=(const DebugSwitch&) = delete;

    bool isOn();

private:
    bool evaluate(Date now);

    std::unique_ptr<UserDefaults> defaults_;
    Clock& clock_;
    std::mutex mutex_;
    std::optional<std::pair<bool, Date>> cached_;
};

// Installs a writer for the scope's lifetime (tests).
class VelLog::ScopedWriter : public SharedInstance<VelLogWriter>::Scope {
public:
    using SharedInstance<VelLogWriter>::Scope::Scope;
};

} // namespace velnor

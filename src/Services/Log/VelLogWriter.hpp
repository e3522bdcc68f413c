#pragma once

#include "Services/Log/VelLog.hpp"
#include "Support/Clock.hpp"
#include "Support/Executor.hpp"
#include "Support/UserDefaults.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace velnor {

class LogSink;
class SerialQueue;

// Turns the records VelLog hands over into lines of the log file. On its own serial queue it limits
// each category and event to a few records a minute (and says how many it held back), redacts personal
// and secret values and scrubs identifiers out of the rest, mirrors each record (category and event
// only) to the system log, appends the lines, forces error and fault records to disk within about a
// second, reopens the file when it was moved or deleted, and rotates it into gzip archives
// ("velnor.log.1.gz" newest ... ".5.gz" oldest), compressed off the writer's queue. The folder is made
// 0700 and the files 0600.
//
// log() only reads the clock and appends to an in-memory batch; the queue writes a whole batch with one
// write call, each record one whole line.
class VelLogWriter {
public:
    struct Limits {
        std::uint64_t maxFileBytes = 10 * 1024 * 1024;
        int maxArchives = 5;
        int perWindow = 10;
        Duration window = std::chrono::seconds(60);
        Duration syncInterval = std::chrono::seconds(1);
        Duration identityCheckInterval = std::chrono::seconds(10);
    };

    // The system calls the writer makes on its file; tests substitute short writes and count syncs.
    using WriteFunction = std::function<ssize_t(int fd, const void* data, std::size_t size)>;
    using SyncFunction = std::function<int(int fd)>;

    struct Options {
        // The log file; none: records are admitted and mirrored but not written anywhere.
        std::optional<std::filesystem::path> file;
        Limits limits;
        // Where the debug switch ("VelLogDebug") is read. None: the standard user defaults installed
        // when the writer is built; without those, trace and debug records are never taken.
        std::optional<UserDefaults> defaults;
        // The system log the records are mirrored to; null: the process's default sink.
        LogSink* systemLogSink = nullptr;
        // Where rotated files are compressed. Null: a queue of the writer's own when it has one,
        // otherwise the writer's queue, as separate work after the records.
        Executor* archiveQueue = nullptr;
        WriteFunction write; // default ::write
        SyncFunction sync;   // default ::fsync
    };

    // Processes records on `queue` (which must outlive the writer), stamping them with `clock`.
    // Builds the debug switch and creates the log folder.
    VelLogWriter(Options options, Clock& clock, Executor& queue);
    // Processes records on a serial queue of its own with this label and priority utility.
    VelLogWriter(Options options, Clock& clock, std::string queueLabel);
    // Records still queued on an own queue are written first; on an injected queue they are dropped.
    ~VelLogWriter();
    VelLogWriter(const VelLogWriter&) = delete;
    VelLogWriter& operator=(const VelLogWriter&) = delete;

    // Info and above always; trace and debug while the debug switch is on.
    bool accepts(VelLog::Level level) const;
    // Takes the record when accepts(level): reads the clock once and hands it to the queue.
    void log(VelLog::Category category, VelLog::Level level, std::string_view event,
             VelLog::Context context = {});
    // True when every record handed over before the call was written within `timeout`. Called on
    // the writer's own queue it cannot wait and returns false.
    bool flush(Duration timeout);

    const std::optional<std::filesystem::path>& file() const { return file_; }
    const Limits& limits() const { return limits_; }
    Executor& queue() const { return *queue_; }

    // "<category>.<event>"; for "legacy" records with a message, "<category>.legacy:" and the
    // message's first word (up to ":", "(" or a space, at most 48 characters).
    static std::string rateKey(VelLog::Category category, std::string_view event,
                               const VelLog::Context& context);
    // Personal and secret keys become "<redacted>", other values pass through the scrubber's
    // identifier rules; an empty result is none.
    static std::optional<VelLog::Context> sanitize(const VelLog::Context& context);
    // Keys whose values are never written: the personal ones by name, and any key that names a
    // secret (token, secret, password, passwd, authorization, cookie, in any case).
    static bool isPersonalKey(std::string_view key);
    // "velnor.log.3.gz" beside "velnor.log".
    static std::filesystem::path archivePath(const std::filesystem::path& file, int number, bool gz);

    struct State;

private:
    std::optional<std::filesystem::path> file_;
    Limits limits_;
    std::unique_ptr<VelLog::DebugSwitch> debugSwitch_;
    Clock& clock_;
    std::unique_ptr<SerialQueue> ownQueue_;
    std::unique_ptr<SerialQueue> ownArchiveQueue_;
    Executor* queue_;
    std::shared_ptr<State> state_;
};

} // namespace velnor

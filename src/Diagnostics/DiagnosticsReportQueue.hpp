#pragma once

#include "Support/Clock.hpp"
#include "Support/Uuid.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

// One queued report.
struct DiagnosticsReportEntry {
    Uuid id;
    std::string kind;  // "crash", "crash_detail" or "error"
    std::string event; // "app_crash", or the error code's text
    std::optional<std::string> message;
    std::optional<std::string> context; // a JSON object as text, opaque here
    std::optional<std::string> logFile; // "<id>.gz" in the queue folder
    std::optional<std::string> appVersion;
    Date createdAt;
    std::int64_t attempts = 0;
    std::optional<Date> notBefore;
    std::optional<std::int32_t> crashedPid;

    friend bool operator==(const DiagnosticsReportEntry&, const DiagnosticsReportEntry&) = default;
};

// The on-disk queue of crash and error reports: "queue.json" (the entries, oldest first), one gzip log
// excerpt per report beside it, and "reported-crashes.json", the crashes already reported. Nothing is
// kept in memory: every operation reads, changes and writes back the files under the queue's lock, so
// any thread may use it. No operation throws; file failures are absorbed (a damaged index reads as an
// empty queue, a failed write loses that change).
class DiagnosticsReportQueue {
public:
    // A crash of a process that was reported.
    struct ReportedCrash {
        std::int32_t pid = 0;
        std::optional<std::string> appVersion;
        Date at;
        friend bool operator==(const ReportedCrash&, const ReportedCrash&) = default;
    };

    static constexpr std::string_view folderName = "diagnostics-queue";
    static constexpr std::string_view indexName = "queue.json";
    static constexpr std::string_view reportedCrashesName = "reported-crashes.json";
    static constexpr Duration maxAge = std::chrono::seconds(1'209'600);
    static constexpr std::size_t maxEntries = 20;
    static constexpr std::size_t maxReportedCrashes = 50;

    // Creates `directory` (a failure is ignored).
    explicit DiagnosticsReportQueue(const std::filesystem::path& directory);
    DiagnosticsReportQueue(const DiagnosticsReportQueue&) = delete;
    DiagnosticsReportQueue& operator=(const DiagnosticsReportQueue&) = delete;

    const std::filesystem::path& directory() const { return directory_; }
    const std::filesystem::path& indexURL() const { return indexURL_; }
    std::filesystem::path reportedCrashesURL() const { return directory_ / reportedCrashesName; }

    // Appends a report with a fresh identifier and its (already compressed) log, then prunes to 14 days
    // and the 20 newest. A log that cannot be written leaves the report without one.
    void enqueue(const std::string& kind, const std::string& event, const std::optional<std::string>& message,
                 const std::optional<std::string>& context, const std::optional<std::string>& log,
                 const std::optional<std::string>& appVersion, std::optional<std::int32_t> crashedPid,
                 Date now);
    // The whole index as read now, oldest first.
    std::vector<DiagnosticsReportEntry> entries() const;
    // Replaces what is given of the entry's message, context and log; false when no entry has `id`.
    bool amend(const Uuid& id, const std::optional<std::string>& message,
               const std::optional<std::string>& context, const std::optional<std::string>& log);
    // Writes back an entry that is still queued; one removed meanwhile is not brought back.
    void update(const DiagnosticsReportEntry& entry);
    // Removes the entry and its log.
    void remove(const Uuid& id);
    // Applies the pruning rule; the index is rewritten only when entries were dropped. Excerpts that no
    // entry names (left by a damaged index or a failed index write) are deleted too.
    void removeExpired(Date now);
    // Empties the index, deletes every excerpt and the remembered crashes.
    void removeAll();
    // The entry's excerpt as stored (compressed); none without one. Does not take the lock.
    std::optional<std::string> logData(const DiagnosticsReportEntry& entry) const;
    // Remembers a reported crash: kept 14 days, the 50 newest.
    void rememberReportedCrash(std::int32_t pid, const std::optional<std::string>& appVersion, Date now);
    // True when a crash of `pid` remembered at most 14 days ago has a version `sameBuild` accepts.
    bool wasReported(std::int32_t pid, Date now,
                     const std::function<bool(const std::optional<std::string>&)>& sameBuild) const;

    static std::string logFileName(const Uuid& id) { return id.toString() + ".gz"; }

private:
    std::vector<DiagnosticsReportEntry> load() const;
    void save(const std::vector<DiagnosticsReportEntry>& entries) const;
    std::optional<std::string> writeLog(const std::optional<std::string>& data, const Uuid& id) const;
    void deleteLog(const DiagnosticsReportEntry& entry) const;
    std::vector<DiagnosticsReportEntry> prune(const std::vector<DiagnosticsReportEntry>& entries,
                                              Date now) const;
    void deleteUnnamedLogs(const std::vector<DiagnosticsReportEntry>& entries) const;
    std::vector<ReportedCrash> loadReportedCrashes() const;

    std::filesystem::path directory_;
    std::filesystem::path indexURL_;
    mutable std::mutex lock_;
};

} // namespace velnor

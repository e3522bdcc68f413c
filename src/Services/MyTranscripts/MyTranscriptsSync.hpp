#pragma once

// Keeps a read-only Markdown copy of each of the user's server transcripts: a run lists what changed
// in the last 30 days, downloads new and newer transcripts one after another, writes them beside the
// recordings and records them in the per-server ledger. Runs follow the poll worker's signals (never
// before `notBefore`), collapse into one further run while one is going on, and are retried with a
// growing delay after a transient failure. All state lives on the sync's own executor; the object is
// shared-owned so that work still queued when its owner lets go touches nothing freed.

#include "Services/MyTranscripts/MyTranscriptCopies.hpp"
#include "Services/MyTranscripts/MyTranscriptRecord.hpp"
#include "Support/Async.hpp"
#include "Support/Clock.hpp"
#include "Support/Dates.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Task.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class Executor;
class FileSystem;
class MyTranscriptsServing;
class StorageLocations;

class MyTranscriptsSync : public std::enable_shared_from_this<MyTranscriptsSync> {
public:
    using FolderTarget = mytranscripts::FolderTarget;

    // Why a run starts.
    struct Trigger {
        enum class Kind { transcriptReady, serverAnswersAgain, retry };
        Kind kind = Kind::serverAnswersAgain;
        std::int64_t id = 0; // transcriptReady only
        static Trigger transcriptReady(std::int64_t id) { return {Kind::transcriptReady, id}; }
        static Trigger serverAnswersAgain() { return {Kind::serverAnswersAgain, 0}; }
        static Trigger retry() { return {Kind::retry, 0}; }
        friend bool operator==(const Trigger&, const Trigger&) = default;
    };

    enum class Outcome {
        completed,       // all that could be done was done
        failedTransient, // may work later: a retry is scheduled
        blocked,         // needs a change elsewhere: no retry
    };

    // A transcript copied and recorded for the first time.
    struct Downloaded {
        std::int64_t id = 0;
        std::string title;
        std::filesystem::path fileURL;
        Date updatedAt{};
        friend bool operator==(const Downloaded&, const Downloaded&) = default;
    };

    struct Report {
        Outcome outcome = Outcome::completed;
        // No ledger file existed when the run read it.
        bool initial = false;
        std::vector<Downloaded> downloaded;
        std::vector<std::int64_t> updated;
        std::vector<std::int64_t> markedDeleted;
        friend bool operator==(const Report&, const Report&) = default;
    };

    // What a failed Markdown request means for the run.
    struct DownloadVerdict {
        enum class Kind { abort, skip, fail };
        Kind kind = Kind::fail;
        Outcome outcome = Outcome::failedTransient; // abort only
        static DownloadVerdict abort(Outcome outcome) { return {Kind::abort, outcome}; }
        static DownloadVerdict skip() { return {Kind::skip, Outcome::completed}; }
        static DownloadVerdict fail() { return {Kind::fail, Outcome::failedTransient}; }
        friend bool operator==(const DownloadVerdict&, const DownloadVerdict&) = default;
    };

    // A copy that exists now, for the menu.
    struct RecentFile {
        std::int64_t id = 0;
        std::string title;
        Date startedAt{};
        std::filesystem::path fileURL;
        friend bool operator==(const RecentFile&, const RecentFile&) = default;
    };

    // Called on the sync's executor and awaited; they hop to where they work themselves.
    using Announcer = std::function<Task<void>(std::vector<Downloaded>)>;
    using RecentChanged = std::function<Task<void>(std::vector<RecentFile>)>;

    struct Dependencies {
        MyTranscriptsServing& server;
        // The sync's own serial executor.
        Executor& queue;
        // Reachability probes and the file system the ledger and existence tests go through.
        const StorageLocations& storage;
        // The ledger of the server address in use at the moment of asking.
        std::function<std::filesystem::path()> ledgerURL;
        // Where copies go now.
        std::function<Task<FolderTarget>()> folderProvider;
        // No run starts before it.
        std::optional<Date> notBefore;
        Clock& clock;
        // The zone of file names, fixed when the sync is built.
        TimeZone timeZone = TimeZone::current();
    };

    static constexpr std::string_view ledgerLabel = "myTranscripts";
    static constexpr Duration launchDelay = std::chrono::seconds(30);
    static constexpr std::int64_t listLimit = 200;
    static constexpr Duration listWindow = std::chrono::seconds(2'592'000);  // 30 days
    static constexpr Duration pruneAfter = std::chrono::seconds(15'552'000); // 180 days
    static constexpr Duration newsWindow = std::chrono::seconds(86'400);
    static constexpr int failuresBeforeStop = 3;

    static std::shared_ptr<MyTranscriptsSync> create(Dependencies dependencies);
    // The application's sync: shared() is what the composition root installed (SharedInstance).
    static MyTranscriptsSync& shared();

    // The providers of the application: the ledger of the client's current address in the data folder,
    // and "Расшифровки" beside the next recording.
    static std::function<std::filesystem::path()> ledgerURLProvider(const StorageLocations& storage,
                                                                    std::function<std::string()> serverURL);
    static std::function<Task<FolderTarget>()> folderProvider(const StorageLocations& storage);

    ~MyTranscriptsSync();
    MyTranscriptsSync(const MyTranscriptsSync&) = delete;
    MyTranscriptsSync& operator=(const MyTranscriptsSync&) = delete;

    // Starts a run, or asks the running loop for one more; returns when that loop ends. Never fails.
    Task<void> sync(Trigger trigger);
    // One run; every failure ends up in the report.
    Task<Report> runOnce();
    // Up to `limit` copies that exist now, newest meeting first.
    Task<std::vector<RecentFile>> recentFiles(std::size_t limit);
    // The copies folder, created when missing (a failure is ignored).
    Task<std::filesystem::path> currentFolder();
    // Replaces both callbacks (none: not called).
    Task<void> configure(Announcer announcer, RecentChanged onRecentChanged);
    // Cancels the running loop and a pending retry; for the owner's teardown.
    void shutDown();

    static Duration retryDelay(std::int64_t attempt);
    static Outcome listOutcome(const std::exception_ptr& error);
    static DownloadVerdict downloadVerdict(const std::exception_ptr& error);
    // Where the record's copy is: its own folder first, then the current copies folder.
    static std::optional<std::filesystem::path> existingCopy(const MyTranscriptRecord& record,
                                                             const std::filesystem::path& currentFolder,
                                                             FileSystem& fileSystem);
    // An internet date-time, without and then with fractional seconds.
    static std::optional<Date> parseDate(std::string_view text);
    static std::vector<Downloaded> news(const Report& report, const std::set<std::int64_t>& requested,
                                        Date now);

    // Read on the sync's executor (tests).
    std::int64_t retryAttempt() const { return retryAttempt_; }
    bool retryPending() const { return retryTask_.valid() && !retryTask_.isDone(); }
    const std::optional<Date>& notBefore() const { return notBefore_; }
    const TimeZone& timeZone() const { return timeZone_; }

private:
    using Ledger = std::map<std::int64_t, MyTranscriptRecord>;
    // Whether a missing copy in a folder counts as deleted, asked once per folder in one run or listing.
    class DeletionJudge;
    // The ledger's file text, kept per record between the saves of one run.
    class LedgerText;

    explicit MyTranscriptsSync(Dependencies dependencies);

    static Task<void> runLoop(std::shared_ptr<MyTranscriptsSync> self);
    Task<void> finish(Report report, std::set<std::int64_t> requested);
    void scheduleRetry();
    static Task<void> retryAfter(std::weak_ptr<MyTranscriptsSync> weak, Duration delay);
    bool saveLedger(const Ledger& ledger, const std::filesystem::path& url, LedgerText& text);
    // Removes the partial files an earlier process left in `folder`, once per folder and process, before
    // this one writes there.
    void removeLeftoverPartialsOnce(const std::filesystem::path& folder);
    FileSystem& fileSystem() const;

    MyTranscriptsServing& server_;
    Executor& queue_;
    const StorageLocations& storage_;
    std::function<std::filesystem::path()> ledgerURL_;
    std::function<Task<FolderTarget>()> folderProvider_;
    std::optional<Date> notBefore_;
    Clock& clock_;
    TimeZone timeZone_;
    SystemLog logger_{"com.velnor.app", "MyTranscripts"};
    Announcer announcer_;
    RecentChanged onRecentChanged_;

    TaskHandle<void> running_;
    bool rerunRequested_ = false;
    std::set<std::int64_t> requestedIds_;
    std::int64_t retryAttempt_ = 0;
    TaskHandle<void> retryTask_;
    bool shutDown_ = false;
    std::set<std::filesystem::path> partialsRemoved_;
};

std::string_view toString(MyTranscriptsSync::Outcome outcome);

} // namespace velnor

#pragma once

#include "Services/Server/AppVersionInfo.hpp"
#include "Support/Async.hpp"
#include "Support/Clock.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/Published.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Task.hpp"
#include "Support/UserDefaults.hpp"
#include "Updates/BundleSwapper.hpp"
#include "Updates/QuietWindowPolicy.hpp"
#include "Updates/UpdateAssessment.hpp"
#include "Updates/UpdatePaths.hpp"
#include "Updates/UpdateSigningChecking.hpp"
#include "Updates/UpdateStagedRecord.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace velnor {

class AppRelaunching;
class DiagnosticsSending;
class Executor;
class UpdateArchiveExtracting;
class UpdateDownloading;
class UpdateFeedFetching;
class UpdateFileSystem;
class UpdateHealthSignalStore;
class UpdateNotifying;
struct UpdateFeed;
enum class ClientErrorCode;

// The version the user declined by rolling back away from it; offered again only when mandatory.
class UpdateDeclinedStore {
public:
    static constexpr std::string_view key = "updates.declinedVersion";
    explicit UpdateDeclinedStore(UserDefaults defaults)
        : defaults_(std::move(defaults)) {}
    void decline(const AppVersionInfo& version);
    bool isDeclined(const AppVersionInfo& version) const;

private:
    UserDefaults defaults_;
};

// Self-update: checks the version feed, announces an offer, stages it in the background (downloaded,
// its digest, version and signature checked, unpacked into the staging folder), and keeps what the
// menu and the settings read about updates and roll-backs. Built only where the build fixes the server.
// Main queue only; timers and tasks it starts hold it weakly.
class UpdateController {
public:
    // Where the update work stands. `failed` carries the text shown to the user.
    struct Phase {
        enum class Kind { failed, idle, checking, downloading, installing };
        Kind kind = Kind::idle;
        std::string failure;

        static Phase failed(std::string text) { return {Kind::failed, std::move(text)}; }
        static Phase idle() { return {Kind::idle, {}}; }
        static Phase checking() { return {Kind::checking, {}}; }
        static Phase downloading() { return {Kind::downloading, {}}; }
        static Phase installing() { return {Kind::installing, {}}; }
        bool is(Kind k) const { return kind == k; }
        friend bool operator==(const Phase&, const Phase&) = default;
    };

    // A verified bundle waiting in the staging folder.
    struct StagedUpdate {
        AppVersionInfo target;
        std::filesystem::path bundle;
        bool isRollback = false;
        // The signer differs from the running copy's: the system will ask for permissions again.
        bool resetsPermissions = false;
        Date stagedAt;
        std::optional<std::string> sha256;
        friend bool operator==(const StagedUpdate&, const StagedUpdate&) = default;
    };

    using ReportContext = std::map<std::string, std::string>;

    // What the controller works with. The shell passes the real services; tests their own.
    struct Dependencies {
        // The main queue the controller lives on; its clock runs the timers.
        Executor* mainQueue = nullptr;
        // Where hashing, unpacking and signature checks run; none: the global utility pool.
        Executor* blockingQueue = nullptr;

        std::shared_ptr<UpdateFeedFetching> feed;
        std::shared_ptr<UpdateDownloading> downloader;
        std::shared_ptr<UpdateArchiveExtracting> extractor;
        std::shared_ptr<UpdateSigningChecking> signature;
        // Whether the running copy's own signature is ad hoc.
        std::function<bool()> runningIsAdHoc = [] { return false; };
        std::shared_ptr<UpdateFileSystem> fileSystem;
        UpdatePaths paths;
        std::shared_ptr<AppRelaunching> relauncher;
        std::shared_ptr<UpdateHealthSignalStore> health;
        std::optional<UserDefaults> defaults;
        AppVersionInfo current;
        std::filesystem::path currentBundle;
        std::string bundleID = "com.velnor.app";
        std::filesystem::path homeDirectory;
        // The settings' server address; none when absent or not a URL.
        std::function<std::optional<std::string>()> serverURL = [] { return std::nullopt; };
        std::function<Date()> now = [] { return std::chrono::system_clock::now(); };
        std::shared_ptr<DiagnosticsSending> diagnosticsSender;
        std::function<bool()> diagnosticsAllowed;
        std::function<bool()> callDetected = [] { return false; };
        std::function<bool()> screenLocked = [] { return false; };
        // Seconds since the user's last input; none when it cannot be told.
        std::function<std::optional<double>()> idleSeconds = [] { return std::nullopt; };
        // Hands a failure to client error reporting; answers whether a report was queued.
        std::function<bool(ClientErrorCode, const std::string& message, const ReportContext& context)>
            reportError;
        Duration recheckTimeout = std::chrono::seconds(4);
        // The build fixes the server: archives must come from its origin.
        bool pinsToServer = false;

        // Installing. True while queued deliveries are being sent; an install would cut them.
        std::function<bool()> uploadsInFlight = [] { return false; };
        // Blocks the quitting main thread until `delivered` holds or `timeout` has passed; none: a real
        // wait. Tests drive their mock time here.
        std::function<void(Duration timeout, const std::function<bool()>& delivered)> waitAtQuit;
    };

    static constexpr Duration checkInterval = std::chrono::seconds(3600);
    static constexpr Duration quietWindowInterval = std::chrono::seconds(60);
    static constexpr Duration firstCheckDelay = std::chrono::seconds(20);
    static constexpr double mandatoryRenotifyInterval = 3300;
    static constexpr double mismatchReportWindow = 86'400;

    explicit UpdateController(Dependencies dependencies);
    virtual ~UpdateController();
    UpdateController(const UpdateController&) = delete;
    UpdateController& operator=(const UpdateController&) = delete;

    // Held weakly: the owner keeps it alive.
    UpdateNotifying* notifier = nullptr;
    // Whether the user is busy with something an update would cut short.
    std::function<bool()> isBusy = [] { return false; };

    Published<std::optional<UpdateAssessment>>& assessment() { return assessment_; }
    Published<Phase>& phase() { return phase_; }
    Published<std::optional<Date>>& lastCheckedAt() { return lastCheckedAt_; }
    Published<std::optional<std::string>>& message() { return message_; }
    Published<bool>& installWhenIdle() { return installWhenIdle_; }
    Published<std::optional<StagedUpdate>>& staged() { return staged_; }
    Published<std::map<std::string, UpdateSigningVerdict>>& rollbackVerdicts() { return rollbackVerdicts_; }
    Published<std::map<std::string, std::string>>& rollbackRefusals() { return rollbackRefusals_; }
    const Published<bool>& autoCheckEnabled() const { return autoCheckEnabled_; }
    // Publishes, then stores the switch under "updates.autoCheck"; starts and stops nothing.
    void setAutoCheckEnabled(bool enabled);

    // Sweeps the staging folder, shows a held just-installed banner, starts the hourly check and the
    // one-minute quiet-window timers, and checks 20 s later when automatic checks are on.
    virtual void start();
    virtual void stop();
    // Fetches and assesses the feed and acts on it; a no-op while a check, download or install runs.
    Task<void> check();
    // Installs the offered update now, or once the user is no longer busy.
    virtual Task<void> installUpdate();
    // Rolls back to rollbackOption(): on the user's request, or `automatic` away from a blocked version.
    virtual Task<void> rollback(bool automatic);
    virtual void busyStateChanged();
    virtual void wokeFromSleep();
    virtual void quietWindowSourceChanged();
    // At termination: swaps in a staged update that keeps permissions when it is due; never relaunches.
    virtual void installOnQuitIfSafe();

    // Stages `target` from `url`; one pipeline at a time, callers of the same target share it.
    Task<StagedUpdate> stage(AppVersionInfo target, Url url, std::string sha256, bool isRollback);
    // Verifies the kept previous bundle and records its verdict or refusal.
    Task<UpdateSigningVerdict> verifyKeptPrevious(AppVersionInfo version);

    std::string statusLine() const;
    RollbackOption rollbackOption() const;
    bool rollbackRecommended() const;
    std::optional<std::string> permissionsWarning() const;
    std::optional<std::string> rollbackPermissionsWarning() const;
    std::optional<std::string> rollbackRefusal() const;

    // The form of a status in log contexts.
    static std::string describe(const UpdateStatus& status);
    // Whether a staged bundle no longer matches what the assessment offers.
    static bool isStale(const StagedUpdate& staged, const UpdateAssessment& assessment);
    // The feed, or the URL error timedOut once `timeout` has passed (the fetch is then cancelled).
    static Task<UpdateFeed> fetch(std::shared_ptr<UpdateFeedFetching> feed, Duration timeout);
    // When `version` was first found offered; none for another version.
    std::optional<Date> firstOfferedAt(const AppVersionInfo& version) const;
    bool isHeldBackByDecline(const AppVersionInfo& version) const;

    // --- Roll-back ---
    // Starts the automatic roll-back away from a blocked version when nobody records or is in a call;
    // the quiet-window evaluation calls it while the running version is blocked.
    void evaluateAutoRollback();
    // The first request for `key` only shows the roll-back permission warning; the next one goes on.
    bool confirmRollbackWarning(const std::string& key);
    // "local|" or "remote|" and the target's header value; none for none.
    static std::string rollbackKey(const RollbackOption& option);

    // The failure texts and reports of an operation that ended in `error`.
    void fail(const std::exception_ptr& error, const std::optional<AppVersionInfo>& target);

    const Dependencies& dependencies() const { return deps_; }

private:
    using Weak = LifetimeToken<UpdateController>::Weak;
    struct Repeating;

    // Installing and the quiet window.
    struct InstallPath {
        bool silent = false;
        std::string trigger;
        static InstallPath button() { return {}; }
        static InstallPath silentBy(std::string trigger) { return {true, std::move(trigger)}; }
        std::string logName() const { return silent ? "silent" : "button"; }
    };
    enum class RecheckKind { unchanged, changed, unreachable };
    struct RecheckOutcome {
        RecheckKind kind = RecheckKind::unreachable;
        std::optional<UpdateAssessment> assessment;
    };
    class FeedBox;
    std::optional<QuietWindowPolicy::State> silentInstallState(const StagedUpdate& staged) const;
    Task<bool> replaceBundle(StagedUpdate staged, InstallPath path, bool justVerified);
    bool abortSwap(const InstallPath& path, std::optional<std::string> text);
    Task<RecheckOutcome> recheckBeforeSwap(StagedUpdate staged);
    RecheckOutcome recheckBlocking(const StagedUpdate& staged);
    RecheckOutcome evaluate(const UpdateFeed& feed, const StagedUpdate& against);
    Task<void> performSilentInstall(AppVersionInfo version, std::string trigger);
    static Task<void> installLater(Weak weak);
    static Task<void> silentInstallLater(Weak weak, AppVersionInfo version, std::string trigger);

    UserDefaults& defaults() { return *deps_.defaults; }
    const UserDefaults& defaults() const { return *deps_.defaults; }
    Date now() const { return deps_.now(); }
    Executor& main() const { return *deps_.mainQueue; }

    UpdateAssessment assess(const UpdateFeed& feed);
    void adopt(UpdateAssessment assessment);
    void noteOffered(const UpdateOffer& offer);
    void announceAvailable(const UpdateOffer& offer);
    void announceBlocked();
    void deferOrRun(std::function<void()> action);
    void evaluateQuietWindow();
    void presentJustInstalledBanner();

    Task<void> prepareOfferInBackground();
    static Task<void> prepareLater(Weak weak);
    Task<StagedUpdate> performStage(AppVersionInfo target, Url url, std::string sha256, bool isRollback);
    Task<std::optional<StagedUpdate>> reuseSavedCopy(AppVersionInfo target, std::string sha256);
    Task<UpdateSigningVerdict> reverify(std::filesystem::path bundle);
    Executor& blockingPool() const;
    static std::string offerKey(const UpdateOffer& offer);

    Task<void> rollbackToKeptCopy(AppVersionInfo target, bool automatic);
    Task<void> rollbackToServerCopy(RollbackOption::Remote target, bool automatic);

    void discardStaged();
    void removeStagingFolder(const std::filesystem::path& bundle);
    void sweepStagingLeftovers();

    void reportUpdateFailure(const std::exception_ptr& error, const std::optional<AppVersionInfo>& target);
    void reportSignatureMismatch(const AppVersionInfo& target, const std::string& detail);
    bool diagnosticsAllowed() const;

    Dependencies deps_;
    Published<std::optional<UpdateAssessment>> assessment_;
    Published<Phase> phase_{Phase::idle()};
    Published<std::optional<Date>> lastCheckedAt_;
    Published<std::optional<std::string>> message_;
    Published<bool> installWhenIdle_{false};
    Published<std::optional<StagedUpdate>> staged_;
    Published<std::map<std::string, UpdateSigningVerdict>> rollbackVerdicts_;
    Published<std::map<std::string, std::string>> rollbackRefusals_;
    Published<bool> autoCheckEnabled_{true};

    BundleSwapper swapper_;
    UpdateStagingFolder stagingFolder_;
    std::shared_ptr<Repeating> timer_;
    std::shared_ptr<Repeating> quietWindowTimer_;
    SystemLog logger_{"com.velnor.app", "Updates"};
    std::function<void()> deferredNotification_;
    bool preparePending_ = false;
    TaskHandle<StagedUpdate> stagingTask_;
    std::optional<std::string> stagingKey_;
    bool swapInFlight_ = false;
    std::optional<std::string> confirmedRollbackKey_;
    LifetimeToken<UpdateController> self_{this};
};

} // namespace velnor

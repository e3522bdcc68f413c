#pragma once

#include "Diagnostics/CrashReporter.hpp"
#include "Diagnostics/MetricKitCrash.hpp"
#include "Platform/BundleInfo.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/Published.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Task.hpp"
#include "Support/UserDefaults.hpp"
#include "Updates/UpdateController.hpp"
#include "Updates/UpdateCrashLoopGuard.hpp"
#include "Updates/UpdateNotifying.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velnor {

class AlertPresenter;
class AppRelaunching;
class ChildProcesses;
class ClientDiagnostics;
class CodeSignatures;
class DiagnosticsSending;
class HttpTransport;
class SystemFolders;
class UpdateFeedFetching;
class Executor;
class MeetingCoordinator;
class MenuItem;
class NotificationManager;
class NotificationPosting;
class PendingAudioUploadQueue;
class PendingTranscriptQueue;
class SessionState;
class SettingsManager;

// The shell's side of crash reports and updates: feeds the crash reporter its providers and follows
// the crash-report setting and the server's permission, consults the crash-loop guard at launch, and,
// in builds with a fixed server, runs the update controller, keeps the two update menu items and
// answers the update alerts and banners. Main queue only; whatever it hands out holds it weakly.
class UpdateCrashWiring {
public:
    struct Dependencies {
        Executor& mainQueue;
        SettingsManager& settings;
        // The poll worker's copy of the server's diagnostics permission.
        Published<bool>& serverDiagnosticsEnabled;
        ClientDiagnostics& diagnostics;
        std::shared_ptr<CrashReporter> crashReporter;
        PendingTranscriptQueue& pendingTranscripts;
        PendingAudioUploadQueue& pendingAudioUploads;
        // The words reports never carry, for the user's name; none: the scrubber's defaults over the
        // audio devices seen on this Mac.
        std::function<std::vector<std::string>(const std::optional<std::string>& userName)> sensitiveWords;
        BundleInfo bundle;
        // The server address is fixed by the build (AppConstants::isCustomServerBuild).
        bool isCustomServerBuild = false;
        // Where the crash-loop guard keeps its keys: the standard user defaults.
        UserDefaults defaults;
        // Delivers the crashes of earlier runs that the system captured until the subscription ends;
        // none where the platform captures none.
        std::function<Subscription(std::function<void(const MetricKitCrash&)>)> subscribeSystemCrashes;

        // Updates.
        NotificationPosting& notifications;
        // Where the update banners' answers arrive; none installs no handlers.
        NotificationManager* bannerActions = nullptr;
        std::function<MeetingCoordinator&()> coordinator;
        // The dictation controller: recording a clip, still recognising clips; none: false.
        std::function<bool()> isDictationRecording;
        std::function<bool()> isProcessingClips;
        // Calls `changed` after each change of the dictation state and when its clip queue drains;
        // none for no dictation.
        std::function<Subscription(std::function<void()> changed)> observeDictationBusy;
        // The call detector has an active call; none: false.
        std::function<bool()> hasActiveCall;
        // The poll worker is sending queued deliveries; none: false.
        std::function<bool()> isDrainingQueues;
        SessionState& session;
        // Builds the update controller; none builds the plain one.
        std::function<std::unique_ptr<UpdateController>(UpdateController::Dependencies)> makeUpdateController;
        AlertPresenter& alerts;
        // Brings the application to the front before an alert.
        std::function<void()> activate;
        std::shared_ptr<MenuItem> updateMenuItem;
        std::shared_ptr<MenuItem> rollbackMenuItem;
        SystemLog logger{"com.velnor.app", "AppDelegate"};

        // What the update controller works with; a missing one leaves that part of it unused. The
        // crash-loop guard rolls back only with the folders, the signatures and the relauncher.
        UpdateFeedFetching* updateFeed = nullptr;
        DiagnosticsSending* diagnosticsSender = nullptr;
        HttpTransport* http = nullptr;
        const SystemFolders* folders = nullptr;
        CodeSignatures* codeSignatures = nullptr;
        AppRelaunching* relauncher = nullptr;
        // Where downloads and the archive tool keep their temporary files.
        std::filesystem::path temporaryFolder;
    };

    static constexpr Duration drainInterval = std::chrono::seconds(900);

    explicit UpdateCrashWiring(Dependencies dependencies);
    ~UpdateCrashWiring();
    UpdateCrashWiring(const UpdateCrashWiring&) = delete;
    UpdateCrashWiring& operator=(const UpdateCrashWiring&) = delete;

    // True when launch must stop here: the crash-loop guard started a roll-back.
    bool setupCrashReporting();
    void setupUpdates();
    // Null in builds without a fixed server, and before setupUpdates.
    UpdateController* updateController() { return updateController_.get(); }
    // A recording, dictation, a detected call or queued processing keeps an update away.
    bool isBusyForUpdate();
    void refreshUpdateMenu();
    void updateFromMenu();
    void rollbackFromMenu();

    // The build number as the crash-loop guard takes it: a decimal integer, else none.
    static std::optional<std::int64_t> buildNumber(std::string_view build);
    // The crash reporter's extra context: the engines and whether dictation is on.
    static CrashReporter::Context extraContext(bool dictationEnabled);

    // Ends the system crash subscription (at termination).
    void unregisterSystemCrashes() { systemCrashes_.reset(); }
    // Ends its subscriptions (at termination).
    void cancelSubscriptions() { subscriptions_.clear(); }

private:
    using Weak = LifetimeToken<UpdateCrashWiring>::Weak;

    // At launch: counts an unclean end of a freshly installed version and, in a crash loop, puts the
    // kept copy back and relaunches into it; true when it did and launch must stop.
    bool handleUpdateCrashLoopGuard(const AppVersionInfo& currentVersion,
                                    const std::optional<CrashReporter::SessionRecord>& previousSession);
    UpdateCrashLoopRollback::Outcome rollBackCrashLoop(const AppVersionInfo& currentVersion);
    bool crashReportsAllowed() const;
    void crashReportsSettingChanged();
    std::optional<UpdateOffer> currentOffer() const;
    static Task<void> drainReports(std::shared_ptr<CrashReporter> reporter);
    static Task<void> installUpdate(Weak weak);
    static Task<void> rollback(Weak weak);
    static Task<void> presentUpdate(Weak weak, UpdateOffer offer);
    static Task<void> presentRollback(Weak weak, std::string version);
    // Runs `work` on the main queue if the wiring still exists then; callable from any thread.
    static void onMainQueue(Executor& main, Weak weak, std::function<void(UpdateCrashWiring&)> work);
    void assertOnMainQueue() const;

    Dependencies deps_;
    std::string version_;
    std::string build_;
    bool crashReportsEnabled_ = false;
    Subscription systemCrashes_;
    UpdateBannerAdapter updateBanners_;
    std::unique_ptr<ChildProcesses> childProcesses_;
    std::unique_ptr<UpdateController> updateController_;
    std::vector<Subscription> subscriptions_;
    LifetimeToken<UpdateCrashWiring> self_{this};
};

} // namespace velnor

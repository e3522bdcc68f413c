#pragma once

#include "Notifications/NotificationThrottleStore.hpp"
#include "Platform/NotificationCentering.hpp"
#include "Services/Notifications/NotificationPosting.hpp"
#include "Support/Clock.hpp"
#include "Support/Dates.hpp"
#include "Support/SystemLog.hpp"
#include "Support/UserDefaults.hpp"
#include "Support/Uuid.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class Executor;
class Workspace;

// The one gate every banner of the application passes: quiet periods, the launch budget and the
// throttle decide whether a banner is shown, held back until the user is free, or dropped; the
// notification centre gets the request, and the user's answers come back through the callbacks.
//
// Every notify and withdraw operation may be called from any thread; the centre's completions and
// delegate calls arrive on its own threads. The mutable state lives behind one lock that is never held
// while calling out (the centre, the throttle store, a provider, a callback, a log). Providers and
// callbacks sit in slots that are replaced whole and read under their own lock, so installing one
// while banners are posted is safe; a provider runs on the posting thread and must read only state
// that is safe from any thread (an atomic flag), never main-queue state.
//
// Built by create() and owned by a shared_ptr: completions hold it weakly and do nothing once it is
// gone.
class NotificationManager final : public NotificationPosting,
                                  public NotificationCenterDelegate,
                                  public std::enable_shared_from_this<NotificationManager> {
public:
    // The answer to a call prompt.
    struct Context {
        enum class Kind { spontaneousCall };
        Kind kind = Kind::spontaneousCall;
        std::optional<std::string> title;
        std::optional<std::string> callIdentity;
        friend bool operator==(const Context&, const Context&) = default;
    };

    // What is needed to process a recording again.
    struct FailedTranscriptionContext {
        Uuid jobId;
        Date createdAt;
        std::filesystem::path micURL;
        std::filesystem::path systemURL;
        double duration = 0;
        friend bool operator==(const FailedTranscriptionContext&,
                               const FailedTranscriptionContext&) = default;
    };

    // A transcript the server prepared and that was downloaded.
    struct ReadyTranscript {
        std::int64_t id = 0;
        std::string title;
        std::filesystem::path fileURL;
        friend bool operator==(const ReadyTranscript&, const ReadyTranscript&) = default;
    };

    // A callback or provider: replaced whole, read from any thread.
    template <class Signature> class Slot;
    template <class R, class... Args> class Slot<R(Args...)> {
    public:
        using Function = std::function<R(Args...)>;
        void set(Function function) {
            auto installed = function ? std::make_shared<const Function>(std::move(function)) : nullptr;
            std::lock_guard lock(mutex_);
            function_ = std::move(installed);
        }
        std::shared_ptr<const Function> get() const {
            std::lock_guard lock(mutex_);
            return function_;
        }

    private:
        mutable std::mutex mutex_;
        std::shared_ptr<const Function> function_;
    };

    struct Dependencies {
        NotificationCentering& center;
        // Where the throttle store keeps its entries.
        UserDefaults defaults;
        Clock& clock;
        // Authorization results reach the callbacks here.
        Executor& mainQueue;
        // The zone of the "HH:mm" times in banners: the user's current zone.
        std::function<TimeZone()> timeZone = [] { return TimeZone::current(); };
        // The free-text debug log ("UN error: ...", "UN delivered: id=..."); none writes nothing.
        std::function<void(std::string_view)> debugLog = {};
        // Opens files and folders the banners point to; none opens nothing. Called on the centre's thread.
        Workspace* workspace = nullptr;
        // Shows a recording's track in the file manager, also when it moved to another known folder
        // (RecordingsFinder); none shows the file where the banner says it is. Called on the centre's
        // thread, so it must hand its work on.
        std::function<void(const std::filesystem::path&)> revealRecording = {};
        // Whether the desktop knows an application that opens the file; none answers yes.
        std::function<bool(const std::filesystem::path&)> hasApplicationToOpen = {};
    };

    // Opens a location a banner points to.
    using OpenAction = std::function<void(const std::filesystem::path&)>;

    static constexpr Duration launchWindow = std::chrono::seconds(25);

    // Builds the manager, makes it the centre's delegate and registers the banner categories.
    static std::shared_ptr<NotificationManager> create(Dependencies dependencies);
    // The instance the composition root installed (SharedInstance).
    static NotificationManager& shared();

    static bool isCritical(std::string_view topic);
    static bool isQuietExempt(std::string_view topic);

    // Installed by the application shell at launch.
    Slot<void(const Context&)> onRecord;
    Slot<void(const Context&)> onSkip;
    Slot<void()> onRequiresPairingClicked;
    Slot<void(const FailedTranscriptionContext&)> onRetryTranscription;
    // True when notifications are denied.
    Slot<void(bool)> onAuthorizationStatusChanged;
    Slot<void()> onUpdateNow;
    Slot<void()> onUpdateLater;
    Slot<void()> onRollbackNow;
    // A one-line failure text for the menu.
    Slot<void(const std::string&)> onFailureRecorded;
    // True while the user is busy (a recording runs or a call is detected); false when not installed.
    Slot<bool()> isQuietPeriod;
    // True while a recording runs; false when not installed.
    Slot<bool()> isRecordingActive;

    // Opens the launch window: for 25 s critical banners pass and at most one other is shown.
    void noteLaunchStarted(Date now);
    // Withdraws the banners of an earlier run that must not outlive it (prompt, pairing, update,
    // dictation unavailable).
    void reconcileAtLaunch();
    void setup();
    void refreshAuthorizationStatus();
    // Asks the user; `completion` receives the granted flag on the main queue.
    void requestAuthorization(std::function<void(bool granted)> completion);
    // Straight from the centre, on its thread.
    void authorizationStatus(std::function<void(AuthorizationStatus)> completion);

    // Removes one banner, shown or held back. `force` also reaches banners of an earlier run.
    void withdraw(const std::string& id, const std::string& topic, const std::string& reason, bool force);

    // The my-transcripts banner for newly downloaded transcripts, shown only for the instance mode
    // "закрытый". Transcripts not announced yet (held back, refused) are announced with the next one.
    void notifyMyTranscriptsReady(const std::vector<ReadyTranscript>& transcripts,
                                  const std::optional<std::string>& instanceMode);
    static bool myTranscriptsBannerAllowed(const std::optional<std::string>& instanceMode);
    static NotificationContent myTranscriptsContent(const std::vector<ReadyTranscript>& transcripts);
    // The Russian word for "transcript" that goes with the count.
    static std::string transcriptsWord(std::int64_t count);
    // Opens the file a my-transcripts banner names when it still exists, else its folder. Empty actions
    // use the workspace: the file with its application (or shown in the file manager when none opens
    // it), the folder in the file manager.
    void performMyTranscriptsAction(const NotificationUserInfo& userInfo, OpenAction open = {},
                                    OpenAction openFolder = {});
    // The answer to a processing-failed or given-up banner: reveal the recording, or process it again.
    // `answeredIdentifier` is the banner's own identifier, withdrawn with the job's on a retry.
    void
    performTranscriptionFailedAction(std::string_view action, const NotificationUserInfo& userInfo,
                                     const std::optional<std::string>& answeredIdentifier = std::nullopt);

    // NotificationPosting.
    void notifyRecordingResult(const Uuid& jobId, Date startedAt,
                               const RecordingSendOutcome& outcome) override;
    void notifyTranscriptionFailed(Date startedAt, const std::string& reason, const Uuid& jobId,
                                   const std::filesystem::path& micURL,
                                   const std::optional<std::filesystem::path>& systemURL,
                                   double duration) override;
    void notifyQueueUnwritable(const std::string& reason) override;
    bool notifySpontaneousCall(const std::string& appName,
                               const std::optional<std::string>& callIdentity) override;
    void notifyRecordingStarted(const std::string& title) override;
    void notifyRecordingFailed(const std::string& appName, const std::optional<std::string>& reason,
                               bool userInitiated, Date now) override;
    void notifyRecordingStopFailed(const std::string& reason) override;
    void notifyRecordingStoppedAfterCall() override;
    void notifyCallEndedRecordingContinues() override;
    void notifyRecordingStillPaused() override;
    void notifyRecordingStoppedForSleep(bool offerRecord) override;
    void notifyRecordingResumedAfterSleep(const std::string& appName) override;
    void notifyOrphanRecordingsRecovered(int count) override;
    void notifyLowDiskSpace(std::int64_t availableBytes, bool critical) override;
    void notifySystemAudioSuspected() override;
    void notifyCaptureStopped(const std::string& reason) override;
    bool notifyMicrophoneSwitched(const std::string& deviceName, Date now) override;
    void notifyMicrophoneNotResponding() override;
    void notifyRequiresPairing() override;
    void notifyRecordingGaveUp(const GaveUpRecording& recording,
                               std::function<void(bool told)> told) override;
    bool notifyDictationUnavailable(const std::string& reason, Date now) override;
    bool notifyDictationNotice(DictationNotice notice, Date now) override;
    void notifyDictationRecognitionFailed(const std::filesystem::path& clipURL) override;
    void notifyDictationInClipboard() override;
    void notifyUpdateAvailable(const std::string& version, const std::string& notes, bool mandatory) override;
    void notifyVersionBlocked(const std::string& current, const std::optional<std::string>& rollbackTo,
                              bool permissionsReset) override;
    bool notifyUpdateInstalled(const std::string& version, bool permissionsReset) override;
    bool notifyVersionRolledBack(const std::string& version, bool permissionsReset) override;
    void snoozeUpdateBanner() override;
    void withdrawPrompt(const std::string& reason) override;
    void withdrawPrompt(const std::string& reason, const std::string& onlyIfKey) override;
    void withdrawPairing(const std::string& reason) override;
    void withdrawDictationUnavailable(const std::string& reason) override;
    void withdrawUpdateBanner(const std::string& reason) override;
    void noteRecordingResumed() override;
    void flushDeferred(Date now) override;

    // NotificationCenterDelegate, on the centre's thread.
    void willPresent(const DeliveredNotification& notification,
                     std::function<void(PresentationOptions)> completion) override;
    void didReceive(const NotificationResponse& response, std::function<void()> completion) override;

    // The prompt's answer as the user info of a banner gives it.
    static Context promptContext(const NotificationContent& content);

    // State, for the shell and tests.
    std::optional<std::string> currentPromptKey() const;
    bool isLive(const std::string& id) const;
    // Transcripts not announced yet, oldest first.
    std::vector<ReadyTranscript> unshownTranscripts() const;
    // Identifiers of the held-back banners, in the order they would be posted.
    std::vector<std::string> deferredIdentifiers() const;
    NotificationThrottleStore& throttle() { return throttle_; }

private:
    struct Passkey {};

public:
    NotificationManager(Passkey, Dependencies dependencies);

private:
    struct DeferredBanner {
        std::string identifier;
        std::string topic;
        NotificationContent content;
        std::optional<std::string> cause;
        bool logBody = true;
    };
    // A banner's content.
    struct Banner {
        std::string title;
        std::string body;
        NotificationSound sound = NotificationSound::standard;
        std::optional<InterruptionLevel> level;
        std::string category = {};
        NotificationUserInfo userInfo = {};
        NotificationContent content() const;
    };

    // `checkQuiet` false: the caller has just decided the topic is not quiet (postOrDefer), and a
    // second look could refuse what it meant to hold back.
    bool mayPost(const std::string& topic, const std::optional<std::string>& cause, Date now,
                 bool applyTopicWindow, bool checkQuiet = true);
    bool isQuiet(const std::string& topic) const;
    bool launchBudgetUsed() const;
    // True when the banner was handed to the centre (neither held back nor refused).
    bool postOrDefer(const std::string& identifier, const std::string& topic, NotificationContent content,
                     const std::optional<std::string>& cause, bool applyTopicWindow, bool logBody);
    // `onAnswered` learns whether the centre showed the banner, also when the manager is gone by then.
    void add(const std::string& identifier, const std::string& topic, NotificationContent content,
             const std::optional<std::string>& cause, bool logBody, std::function<void()> onDelivered = {},
             std::function<void(bool delivered)> onAnswered = {});
    void didPost(const std::string& topic, const std::string& id, const std::optional<std::string>& cause,
                 Date now);
    // The whole pipeline of a banner that is never held back: gate, then add.
    bool postNow(const std::string& identifier, const std::string& topic, const Banner& banner,
                 const std::optional<std::string>& cause, bool applyTopicWindow, Date now);
    // The note that the privacy permissions must be given again, after an update or a roll-back.
    bool postPermissionsNote(const std::string& title);
    bool postPrompt(const std::string& body, const std::string& meetingTitle,
                    const std::optional<std::string>& promptKey,
                    const std::optional<std::string>& callIdentity);
    void setCurrentPromptKey(std::optional<std::string> key);
    void reconcile(const std::vector<std::string>& ids);
    void registerCategory();
    void handleUpdateAvailableResponse(const NotificationResponse& response);
    void handleTranscriptionFailedResponse(const NotificationResponse& response);
    void revealRecording(const std::filesystem::path& file) const;
    void recordFailure(const std::string& text) const;
    void writeDebugLog(const std::string& line) const;
    std::string timeText(Date date) const;

    NotificationCentering& center_;
    NotificationThrottleStore throttle_;
    Clock& clock_;
    Executor& mainQueue_;
    std::function<TimeZone()> timeZone_;
    std::function<void(std::string_view)> debugLog_;
    Workspace* workspace_;
    std::function<void(const std::filesystem::path&)> revealRecording_;
    std::function<bool(const std::filesystem::path&)> hasApplicationToOpen_;
    SystemLog logger_{"com.velnor.app", "NotificationManager"};

    mutable std::mutex stateLock_;
    std::optional<Date> launchStartedAt_;
    bool launchBannerUsed_ = false;
    std::optional<std::string> currentPromptKey_;
    std::set<std::string> liveIdentifiers_;
    // Oldest first; one entry per identifier.
    std::vector<DeferredBanner> deferred_;
    std::vector<ReadyTranscript> unshownTranscripts_;
};

} // namespace velnor

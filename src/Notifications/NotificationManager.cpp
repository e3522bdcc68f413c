#include "Notifications/NotificationManager.hpp"

#include "Platform/Workspace.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Storage/RecordingIdentity.hpp"
#include "Services/Storage/StorageController.hpp"
#include "Services/Storage/TranscriptPersistence.hpp"
#include "Support/Executor.hpp"
#include "Support/FileURL.hpp"
#include "Support/SharedInstance.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <system_error>
#include <utility>

namespace velnor {

using namespace std::string_literals;

namespace {

constexpr std::array<std::string_view, 11> criticalTopics = {
    "disk-space-critical",     "capture-stopped",    "system-audio-suspected", "recording-started",
    "recording-failed",        "mic-switched",       "update-permissions",     "recording-stopped-sleep",
    "recording-resumed-sleep", "mic-not-responding", "recording-stop-failed",
};
constexpr std::array<std::string_view, 2> quietExemptTopics = {"call-ended-recording-continues",
                                                               "pause-reminder"};
// Compared with request identifiers, not topics.
constexpr std::array<std::string_view, 4> launchReconcileIdentifiers = {"prompt", "requires-pairing",
                                                                        "update", "dictation-unavailable"};

constexpr std::string_view promptID = "prompt";
constexpr std::string_view promptCategory = "MEETING_PROMPT";
constexpr std::string_view pairingCategory = "REQUIRES_PAIRING";
constexpr std::string_view transcriptionFailedCategory = "TRANSCRIPTION_FAILED";
constexpr std::string_view dictationFailedCategory = "DICTATION_FAILED";
constexpr std::string_view updateAvailableCategory = "UPDATE_AVAILABLE";
constexpr std::string_view versionBlockedCategory = "VERSION_BLOCKED";
constexpr std::string_view myTranscriptsCategory = "MY_TRANSCRIPTS_READY";
constexpr std::string_view myTranscriptsID = "my-transcripts-ready";
constexpr std::string_view failedPrefix = "transcription-failed-";
constexpr std::string_view updateID = "update";
constexpr std::string_view updateAvailableTopic = "update-available";
constexpr std::string_view recordAction = "RECORD";
constexpr std::string_view spontaneousCallKind = "spontaneousCall";

bool contains(const auto& set, std::string_view value) {
    return std::ranges::find(set, value) != set.end();
}

void logNotification(std::string_view event, VelLog::Context context) {
    VelLog::info(VelLog::Category::notification, event, std::move(context));
}

template <class Slot, class... Args> void call(const Slot& slot, Args&&... args) {
    if (auto function = slot.get())
        (*function)(std::forward<Args>(args)...);
}

} // namespace

NotificationContent NotificationManager::Banner::content() const {
    return NotificationContent{title, body, sound, category, userInfo, level};
}

std::shared_ptr<NotificationManager> NotificationManager::create(Dependencies dependencies) {
    auto manager = std::make_shared<NotificationManager>(Passkey{}, std::move(dependencies));
    manager->center_.setDelegate(manager);
    manager->registerCategory();
    return manager;
}

NotificationManager& NotificationManager::shared() {
    return SharedInstance<NotificationManager>::get();
}

NotificationManager::NotificationManager(Passkey, Dependencies dependencies)
    : center_(dependencies.center)
    , throttle_(std::move(dependencies.defaults), dependencies.clock.now())
    , clock_(dependencies.clock)
    , mainQueue_(dependencies.mainQueue)
    , timeZone_(std::move(dependencies.timeZone))
    , debugLog_(std::move(dependencies.debugLog))
    , workspace_(dependencies.workspace)
    , revealRecording_(std::move(dependencies.revealRecording))
    , hasApplicationToOpen_(std::move(dependencies.hasApplicationToOpen)) {}

bool NotificationManager::isCritical(std::string_view topic) {
    return contains(criticalTopics, topic);
}
bool NotificationManager::isQuietExempt(std::string_view topic) {
    return contains(quietExemptTopics, topic);
}

// MARK: State

void NotificationManager::noteLaunchStarted(Date now) {
    std::lock_guard lock(stateLock_);
    launchStartedAt_ = now;
    launchBannerUsed_ = false;
}

bool NotificationManager::launchBudgetUsed() const {
    std::lock_guard lock(stateLock_);
    return launchBannerUsed_;
}

void NotificationManager::setCurrentPromptKey(std::optional<std::string> key) {
    std::lock_guard lock(stateLock_);
    currentPromptKey_ = std::move(key);
}

std::optional<std::string> NotificationManager::currentPromptKey() const {
    std::lock_guard lock(stateLock_);
    return currentPromptKey_;
}

bool NotificationManager::isLive(const std::string& id) const {
    std::lock_guard lock(stateLock_);
    return liveIdentifiers_.contains(id);
}

std::vector<std::string> NotificationManager::deferredIdentifiers() const {
    std::lock_guard lock(stateLock_);
    std::vector<std::string> ids;
    for (const auto& banner : deferred_)
        ids.push_back(banner.identifier);
    return ids;
}

void NotificationManager::writeDebugLog(const std::string& line) const {
    if (debugLog_)
        debugLog_(line);
}

void NotificationManager::recordFailure(const std::string& text) const {
    call(onFailureRecorded, text);
}

std::string NotificationManager::timeText(Date date) const {
    auto zone = timeZone_ ? timeZone_() : TimeZone::current();
    auto local =
        std::chrono::floor<std::chrono::minutes>(date + std::chrono::seconds(zone.secondsFromGmt(date)));
    auto minuteOfDay = (local.time_since_epoch().count() % 1440 + 1440) % 1440;
    return fmt::format("{:02}:{:02}", minuteOfDay / 60, minuteOfDay % 60);
}

// MARK: The gate

bool NotificationManager::isQuiet(const std::string& topic) const {
    if (isQuietExempt(topic))
        return false;
    auto provider = topic == promptID ? isRecordingActive.get() : isQuietPeriod.get();
    return provider && (*provider)();
}

bool NotificationManager::mayPost(const std::string& topic, const std::optional<std::string>& cause, Date now,
                                  bool applyTopicWindow, bool checkQuiet) {
    bool critical = isCritical(topic);
    if (!critical && checkQuiet && isQuiet(topic)) {
        logNotification("notifySuppressedQuiet", {{"topic", topic}});
        return false;
    }
    std::optional<Date> launchStartedAt;
    {
        std::lock_guard lock(stateLock_);
        launchStartedAt = launchStartedAt_;
    }
    // A critical banner passes whatever the launch budget and the throttle say: a stopped recording,
    // for one, must never go unannounced.
    if (critical)
        return true;
    if (launchStartedAt && now - *launchStartedAt < launchWindow && launchBudgetUsed()) {
        logNotification("notifySuppressedLaunchBudget", {{"topic", topic}});
        return false;
    }
    if (!throttle_.allows(topic, cause, now, applyTopicWindow)) {
        logNotification("notifySuppressedThrottle", {{"topic", topic}});
        return false;
    }
    return true;
}

bool NotificationManager::postOrDefer(const std::string& identifier, const std::string& topic,
                                      NotificationContent content, const std::optional<std::string>& cause,
                                      bool applyTopicWindow, bool logBody) {
    if (isQuiet(topic)) {
        {
            std::lock_guard lock(stateLock_);
            std::erase_if(deferred_,
                          [&](const DeferredBanner& banner) { return banner.identifier == identifier; });
            deferred_.push_back({identifier, topic, std::move(content), cause, logBody});
        }
        logNotification("notifyDeferredQuiet", {{"topic", topic}, {"id", identifier}});
        return false;
    }
    // The user may turn busy right now; the banner is then shown, not lost to the gate's quiet rule.
    if (!mayPost(topic, cause, clock_.now(), applyTopicWindow, false))
        return false;
    add(identifier, topic, std::move(content), cause, logBody);
    return true;
}

bool NotificationManager::postNow(const std::string& identifier, const std::string& topic,
                                  const Banner& banner, const std::optional<std::string>& cause,
                                  bool applyTopicWindow, Date now) {
    if (!mayPost(topic, cause, now, applyTopicWindow))
        return false;
    add(identifier, topic, banner.content(), cause, true);
    return true;
}

void NotificationManager::add(const std::string& identifier, const std::string& topic,
                              NotificationContent content, const std::optional<std::string>& cause,
                              bool logBody, std::function<void()> onDelivered,
                              std::function<void(bool delivered)> onAnswered) {
    Date postedAt = clock_.now();
    std::string body = logBody ? content.body : std::string();
    auto bookkeeping = [weak = weak_from_this(), identifier, topic, cause, logBody, body = std::move(body),
                        postedAt, onDelivered = std::move(onDelivered)](const std::optional<Error>& error) {
        auto self = weak.lock();
        if (!self)
            return;
        if (error) {
            self->logger_.error("notification error: %{private}s", error->description());
            self->writeDebugLog("UN error: " + error->description());
            VelLog::warn(VelLog::Category::notification, "notifyFailed",
                         {{"topic", topic}, {"id", identifier}});
            return;
        }
        self->didPost(topic, identifier, cause, postedAt);
        if (onDelivered)
            onDelivered();
        else if (logBody)
            self->logger_.info("delivered: %{private}s", body);
        self->writeDebugLog("UN delivered: id=" + identifier);
    };
    center_.add(NotificationRequest{identifier, std::move(content), std::nullopt},
                [bookkeeping = std::move(bookkeeping),
                 onAnswered = std::move(onAnswered)](const std::optional<Error>& error) {
                    bookkeeping(error);
                    if (onAnswered)
                        onAnswered(!error);
                });
}

void NotificationManager::didPost(const std::string& topic, const std::string& id,
                                  const std::optional<std::string>& cause, Date now) {
    bool critical = isCritical(topic);
    {
        std::lock_guard lock(stateLock_);
        if (launchStartedAt_ && now - *launchStartedAt_ < launchWindow && !critical)
            launchBannerUsed_ = true;
        liveIdentifiers_.insert(id);
    }
    throttle_.record(topic, cause, now);
    logNotification("notifyPosted", {{"topic", topic}, {"id", id}});
}

void NotificationManager::flushDeferred(Date) {
    std::vector<std::pair<std::string, std::string>> held; // identifier, topic
    {
        std::lock_guard lock(stateLock_);
        for (const auto& banner : deferred_)
            held.emplace_back(banner.identifier, banner.topic);
    }
    for (const auto& [identifier, topic] : held) {
        if (isQuiet(topic))
            continue;
        std::optional<DeferredBanner> banner;
        {
            // The entry as it is now: a newer deferral of the identifier replaced its content.
            std::lock_guard lock(stateLock_);
            auto found = std::ranges::find(deferred_, identifier, &DeferredBanner::identifier);
            if (found != deferred_.end()) {
                banner = std::move(*found);
                deferred_.erase(found);
            }
        }
        if (!banner)
            continue;
        logNotification("notifyDeferredPosted", {{"topic", banner->topic}, {"id", banner->identifier}});
        if (banner->identifier == myTranscriptsID) {
            // Everything not announced yet, also what arrived after the banner was held back.
            std::vector<ReadyTranscript> unshown;
            {
                std::lock_guard lock(stateLock_);
                unshown = std::exchange(unshownTranscripts_, {});
            }
            if (!unshown.empty())
                banner->content = myTranscriptsContent(unshown);
        }
        add(banner->identifier, banner->topic, std::move(banner->content), banner->cause, banner->logBody);
    }
}

// MARK: Withdrawal

void NotificationManager::withdraw(const std::string& id, const std::string& topic, const std::string& reason,
                                   bool force) {
    bool wasLive = false;
    bool wasDeferred = false;
    {
        std::lock_guard lock(stateLock_);
        wasLive = liveIdentifiers_.erase(id) > 0;
        wasDeferred = std::erase_if(deferred_, [&](const DeferredBanner& banner) {
                          return banner.identifier == id;
                      }) > 0;
    }
    if (!wasLive && !wasDeferred && !force)
        return;
    center_.removeDeliveredNotifications({id});
    center_.removePendingNotificationRequests({id});
    logNotification("notifyWithdrawn", {{"topic", topic}, {"id", id}, {"reason", reason}});
}

void NotificationManager::withdrawPrompt(const std::string& reason) {
    setCurrentPromptKey(std::nullopt);
    withdraw("prompt", "prompt", reason, false);
    // The offer to record again after sleep is void once a recording runs.
    if (reason == "recordingStarted")
        withdraw("recording-stopped-sleep", "recording-stopped-sleep", reason, false);
}

void NotificationManager::withdrawPrompt(const std::string& reason, const std::string& onlyIfKey) {
    bool matches = false;
    {
        std::lock_guard lock(stateLock_);
        matches = currentPromptKey_ && *currentPromptKey_ == onlyIfKey;
    }
    if (matches)
        withdrawPrompt(reason);
}

void NotificationManager::withdrawPairing(const std::string& reason) {
    withdraw("requires-pairing", "pairing", reason, false);
}

void NotificationManager::withdrawDictationUnavailable(const std::string& reason) {
    withdraw("dictation-unavailable", "dictation-unavailable", reason, false);
}

void NotificationManager::withdrawUpdateBanner(const std::string& reason) {
    withdraw("update", "update", reason, false);
}

void NotificationManager::noteRecordingResumed() {
    throttle_.clearLastCause("capture-stopped");
}

void NotificationManager::reconcileAtLaunch() {
    auto reconcileWeakly = [weak = weak_from_this()](std::vector<std::string> ids) {
        if (auto self = weak.lock())
            self->reconcile(ids);
    };
    center_.getDeliveredIdentifiers(reconcileWeakly);
    center_.getPendingIdentifiers(reconcileWeakly);
}

void NotificationManager::reconcile(const std::vector<std::string>& ids) {
    for (const auto& id : ids)
        if (contains(launchReconcileIdentifiers, id))
            withdraw(id, id, "launchReconcile", true);
}

// MARK: Authorization and categories

void NotificationManager::setup() {
    refreshAuthorizationStatus();
}

void NotificationManager::refreshAuthorizationStatus() {
    center_.getAuthorizationStatus([weak = weak_from_this(), main = &mainQueue_](AuthorizationStatus status) {
        main->post([weak, denied = status == AuthorizationStatus::denied] {
            if (auto self = weak.lock())
                call(self->onAuthorizationStatusChanged, denied);
        });
    });
}

void NotificationManager::requestAuthorization(std::function<void(bool granted)> completion) {
    center_.requestAuthorization(
        AuthorizationOptions{.sound = true, .alert = true},
        [weak = weak_from_this(), main = &mainQueue_,
         completion = std::move(completion)](bool granted, const std::optional<Error>& error) mutable {
            if (auto self = weak.lock())
                self->logger_.info("auth: granted=%{bool}d error=%{private}s", granted,
                                   error ? error->description() : "nil"s);
            main->post([weak, granted, completion = std::move(completion)] {
                if (auto self = weak.lock())
                    call(self->onAuthorizationStatusChanged, !granted);
                if (completion)
                    completion(granted);
            });
        });
}

void NotificationManager::authorizationStatus(std::function<void(AuthorizationStatus)> completion) {
    center_.getAuthorizationStatus(std::move(completion));
}

void NotificationManager::registerCategory() {
    auto category = [](std::string identifier, std::vector<NotificationAction> actions) {
        return NotificationCategory{std::move(identifier), std::move(actions), {}, 0};
    };
    center_.setNotificationCategories({
        category("MEETING_PROMPT",
                 {{"RECORD", "Записать", NotificationAction::foreground}, {"SKIP", "Пропустить", 0}}),
        category("REQUIRES_PAIRING", {}),
        category("TRANSCRIPTION_FAILED", {{"OPEN_FOLDER", "Открыть папку", 0}, {"RETRY", "Повторить", 0}}),
        category("DICTATION_FAILED", {{"OPEN_CLIP", "Открыть", 0}}),
        category("UPDATE_AVAILABLE", {{"UPDATE_NOW", "Обновить", 0}, {"UPDATE_LATER", "Позже", 0}}),
        category("VERSION_BLOCKED", {{"ROLLBACK_NOW", "Откатить", 0}, {"ROLLBACK_KEEP", "Оставить", 0}}),
        category("MY_TRANSCRIPTS_READY", {{"OPEN", "Открыть", 0}}),
    });
}

// MARK: Answers

void NotificationManager::willPresent(const DeliveredNotification&,
                                      std::function<void(PresentationOptions)> completion) {
    if (completion)
        completion(PresentationOptions{.banner = true, .sound = true});
}

NotificationManager::Context NotificationManager::promptContext(const NotificationContent& content) {
    // The only kind there is; an unknown or missing one reads as it.
    return Context{Context::Kind::spontaneousCall, content.text("meetingTitle"),
                   content.text("callIdentity")};
}

void NotificationManager::didReceive(const NotificationResponse& response, std::function<void()> completion) {
    const auto& content = response.notification.request.content;
    const auto& category = content.categoryIdentifier;
    const auto& action = response.actionIdentifier;
    // A dismissal never opens anything: the user sent the banner away.
    const bool dismissed = action == NotificationResponse::dismissActionIdentifier;
    if (category == pairingCategory) {
        if (!dismissed)
            call(onRequiresPairingClicked);
    } else if (category == updateAvailableCategory) {
        handleUpdateAvailableResponse(response);
    } else if (category == versionBlockedCategory) {
        if (action == "ROLLBACK_NOW")
            call(onRollbackNow);
    } else if (category == transcriptionFailedCategory) {
        handleTranscriptionFailedResponse(response);
    } else if (category == dictationFailedCategory) {
        if (auto clip = content.text("clipURL"); clip && !dismissed && workspace_)
            workspace_->revealInFileManager(*clip);
    } else if (category == myTranscriptsCategory) {
        if (!dismissed)
            performMyTranscriptsAction(content.userInfo);
    } else if (category == promptCategory) {
        auto context = promptContext(content);
        if (action == NotificationResponse::defaultActionIdentifier || action == recordAction)
            call(onRecord, context);
        else
            call(onSkip, context);
    }
    if (completion)
        completion();
}

void NotificationManager::handleUpdateAvailableResponse(const NotificationResponse& response) {
    const auto& action = response.actionIdentifier;
    if (action == "UPDATE_NOW" || action == NotificationResponse::defaultActionIdentifier)
        call(onUpdateNow);
    else if (action == "UPDATE_LATER")
        snoozeUpdateBanner();
}

void NotificationManager::handleTranscriptionFailedResponse(const NotificationResponse& response) {
    const auto& request = response.notification.request;
    performTranscriptionFailedAction(response.actionIdentifier, request.content.userInfo, request.identifier);
}

void NotificationManager::revealRecording(const std::filesystem::path& file) const {
    if (revealRecording_)
        revealRecording_(file);
    else if (workspace_)
        workspace_->revealInFileManager(file);
}

void NotificationManager::performTranscriptionFailedAction(
    std::string_view action, const NotificationUserInfo& userInfo,
    const std::optional<std::string>& answeredIdentifier) {
    // Revealing needs only the microphone track: a recording without system audio is still shown.
    auto mic = userInfoText(userInfo, "micURL");
    if (!mic)
        return;
    const std::filesystem::path micURL = *mic;
    if (action == "OPEN_FOLDER" || action == NotificationResponse::defaultActionIdentifier) {
        revealRecording(micURL);
        return;
    }
    if (action != "RETRY")
        return;
    auto jobText = userInfoText(userInfo, "jobId");
    auto jobId = jobText ? Uuid::parse(*jobText) : std::nullopt;
    auto createdAtSeconds = userInfoNumber(userInfo, "createdAt");
    auto createdAt = createdAtSeconds ? dateFromSecondsSince1970(*createdAtSeconds) : std::nullopt;
    auto duration = userInfoNumber(userInfo, "duration");
    if (!jobId || !createdAt || !duration) {
        revealRecording(micURL);
        return;
    }
    // A recording without a system track is retried with the microphone alone: its system track is
    // named but absent, which the pipeline takes as no other voices.
    const std::filesystem::path systemURL =
        userInfoText(userInfo, "systemURL")
            .value_or(
                (micURL.parent_path() / (TranscriptPersistence::baseName(micURL) + "_system.caf")).string());
    const auto jobBannerID = std::string(failedPrefix) + jobId->toString();
    withdraw(jobBannerID, jobBannerID, "retryRequested", true);
    // A given-up banner is named after the recording's base name, not the job: without this it would
    // stay, and a second press would queue the recording again.
    if (answeredIdentifier && *answeredIdentifier != jobBannerID)
        withdraw(*answeredIdentifier, *answeredIdentifier, "retryRequested", true);
    call(onRetryTranscription, FailedTranscriptionContext{*jobId, *createdAt, micURL, systemURL, *duration});
}

// MARK: Recording and call banners

bool NotificationManager::notifySpontaneousCall(const std::string& appName,
                                                const std::optional<std::string>& callIdentity) {
    std::optional<std::string> promptKey;
    if (callIdentity)
        promptKey = "call:" + *callIdentity;
    return postPrompt("Обнаружен звонок: " + appName, appName, promptKey, callIdentity);
}

bool NotificationManager::postPrompt(const std::string& body, const std::string& meetingTitle,
                                     const std::optional<std::string>& promptKey,
                                     const std::optional<std::string>& callIdentity) {
    if (!mayPost(std::string(promptID), std::nullopt, clock_.now(), false))
        return false;
    Banner banner{
        "Velnor",
        body + "\n→ Нажмите для записи",
        NotificationSound::standard,
        InterruptionLevel::active,
        std::string(promptCategory),
        NotificationUserInfo{{"kind", std::string(spontaneousCallKind)}, {"meetingTitle", meetingTitle}}};
    if (callIdentity)
        banner.userInfo["callIdentity"] = *callIdentity;
    setCurrentPromptKey(promptKey);
    add(std::string(promptID), std::string(promptID), banner.content(), std::nullopt, false,
        [logger = logger_, body] { logger.info("delivered: %{private}s", body); });
    return true;
}

void NotificationManager::notifyRecordingStarted(const std::string& title) {
    postNow("recording-started", "recording-started",
            {"Velnor", "Запись начата: " + title, NotificationSound::standard, std::nullopt}, std::nullopt,
            true, clock_.now());
}

void NotificationManager::notifyRecordingFailed(const std::string& appName,
                                                const std::optional<std::string>& reason, bool userInitiated,
                                                Date now) {
    const std::string topic = "recording-failed";
    auto key = topic + "|" + appName + "|" + reason.value_or("");
    if (!userInitiated && !throttle_.allowsCustomWindow(key, 600, now)) {
        logNotification("notifySuppressedThrottle", {{"topic", topic}});
        return;
    }
    if (!mayPost(topic, std::nullopt, now, true))
        return;
    // A start the user asked for also restarts the window of the automatic ones.
    throttle_.recordCustomWindow(key, now);
    auto body = reason ? "Не удалось начать запись «" + appName + "»: " + *reason + "."
                       : "Не удалось начать запись: " + appName + ". Проверьте разрешения и привязку.";
    add(topic, topic, Banner{"Velnor", body, NotificationSound::standard, std::nullopt}.content(),
        std::nullopt, true);
}

void NotificationManager::notifyRecordingStopFailed(const std::string& reason) {
    // As urgent as a failed start: the user may believe the recording ended and was saved.
    postNow("recording-stop-failed", "recording-stop-failed",
            {"Velnor — запись не остановлена", reason, NotificationSound::standard, std::nullopt},
            std::nullopt, true, clock_.now());
}

void NotificationManager::notifyRecordingStoppedAfterCall() {
    postNow("recording-stopped-call-ended", "recording-stopped-call-ended",
            {"Velnor — запись остановлена", "Звонок завершён. Записанное сохранено и будет обработано.",
             NotificationSound::none, InterruptionLevel::passive},
            std::nullopt, true, clock_.now());
}

void NotificationManager::notifyCallEndedRecordingContinues() {
    postNow("call-ended-recording-continues", "call-ended-recording-continues",
            {"Velnor — звонок завершён",
             "Запись, начатую вручную, я не останавливаю. Остановите её из меню Velnor, когда закончите.",
             NotificationSound::none, InterruptionLevel::active},
            std::nullopt, true, clock_.now());
}

void NotificationManager::notifyRecordingStillPaused() {
    postNow("pause-reminder", "pause-reminder",
            {"Velnor — запись на паузе",
             "Запись стоит на паузе уже 15 минут, и сейчас ничего не пишется. Продолжите её или остановите.",
             NotificationSound::none, InterruptionLevel::active},
            std::nullopt, true, clock_.now());
}

void NotificationManager::notifyRecordingStoppedForSleep(bool offerRecord) {
    Banner banner{"Velnor — запись остановлена", "Mac уходил в сон. Записанное сохранено и будет обработано.",
                  NotificationSound::standard, InterruptionLevel::timeSensitive};
    if (offerRecord) {
        banner.body =
            "Mac уходил в сон, запись остановилась, а звонок ещё идёт. Записанное сохранено и будет "
            "обработано.\n→ Нажмите, чтобы продолжить запись";
        banner.category = promptCategory;
        banner.userInfo = {{"kind", std::string(spontaneousCallKind)}, {"meetingTitle", "звонок"s}};
    }
    postNow("recording-stopped-sleep", "recording-stopped-sleep", banner, std::nullopt, false, clock_.now());
}

void NotificationManager::notifyRecordingResumedAfterSleep(const std::string& appName) {
    postNow(
        "recording-resumed-sleep", "recording-resumed-sleep",
        {"Velnor — запись продолжена",
         "Mac уходил в сон, прежняя запись остановилась. Звонок идёт — начата новая запись: " + appName + ".",
         NotificationSound::standard, std::nullopt},
        std::nullopt, false, clock_.now());
}

void NotificationManager::notifyOrphanRecordingsRecovered(int count) {
    if (count < 1)
        return;
    auto body = count == 1
                    ? "Найдена незавершённая запись — обрабатывается автоматически."s
                    : fmt::format("Найдено незавершённых записей: {} — обрабатываются автоматически.", count);
    postNow("orphan-recordings-recovered", "orphan",
            {"Velnor", body, NotificationSound::none, InterruptionLevel::passive}, std::nullopt, true,
            clock_.now());
}

void NotificationManager::notifyLowDiskSpace(std::int64_t availableBytes, bool critical) {
    auto gigabytes = fmt::format("{:.1f}", static_cast<double>(availableBytes) / 1073741824.0);
    if (critical)
        postNow("disk-space-critical", "disk-space-critical",
                {"Velnor — мало места на диске",
                 "Осталось " + gigabytes + " ГБ — запись остановлена, чтобы не потерять уже записанное.",
                 NotificationSound::standard, InterruptionLevel::timeSensitive},
                std::nullopt, true, clock_.now());
    else
        postNow("disk-space-warning", "disk-space-warning",
                {"Velnor", "Мало места: осталось " + gigabytes + " ГБ — запись может оборваться.",
                 NotificationSound::standard, InterruptionLevel::active},
                std::nullopt, true, clock_.now());
}

void NotificationManager::notifySystemAudioSuspected() {
    postNow("system-audio-suspected", "system-audio-suspected",
            {"Velnor — похоже, системный звук не пишется",
             "Собеседников может не быть в записи. Проверьте Системные настройки → Конфиденциальность и "
             "безопасность → Запись системного звука. Микрофон пишется как обычно.",
             NotificationSound::standard, std::nullopt},
            std::nullopt, true, clock_.now());
}

void NotificationManager::notifyCaptureStopped(const std::string& reason) {
    recordFailure("Запись остановлена: " + reason);
    // The topic is critical: the gate lets every stop through, a repeated reason included.
    postNow("capture-stopped", "capture-stopped",
            {"Velnor — запись остановлена", reason + ". Записанное сохранено и будет обработано.",
             NotificationSound::standard, InterruptionLevel::timeSensitive},
            reason, true, clock_.now());
}

bool NotificationManager::notifyMicrophoneSwitched(const std::string& deviceName, Date now) {
    const std::string windowKey = "mic-switched-60s";
    if (!throttle_.allowsCustomWindow(windowKey, 60, now))
        return false;
    throttle_.recordCustomWindow(windowKey, now);
    return postNow("mic-switched", "mic-switched",
                   {"Velnor — микрофон переключён", "Запись продолжается с «" + deviceName + "».",
                    NotificationSound::none, std::nullopt},
                   std::nullopt, false, now);
}

void NotificationManager::notifyMicrophoneNotResponding() {
    postNow("mic-not-responding", "mic-not-responding",
            {"Velnor — микрофон не отвечает",
             "Ваш голос сейчас не записывается. Проверьте, что микрофон подключён и выбран в Системных "
             "настройках → "
             "Звук → Вход. Запись собеседников продолжается.",
             NotificationSound::standard, InterruptionLevel::timeSensitive},
            std::nullopt, true, clock_.now());
}

void NotificationManager::notifyRequiresPairing() {
    postNow("requires-pairing", "pairing",
            {"Velnor — требуется привязка",
             "Сервер не принимает это устройство. Нажмите, чтобы открыть привязку через 6-значный код.",
             NotificationSound::standard, InterruptionLevel::active, std::string(pairingCategory)},
            std::nullopt, true, clock_.now());
}

// MARK: Processing banners

void NotificationManager::notifyRecordingResult(const Uuid& jobId, Date startedAt,
                                                const RecordingSendOutcome& outcome) {
    const auto uuid = jobId.toString();
    const auto recordingID = "recording-" + uuid;
    const auto failedID = "transcription-failed-" + uuid;
    const auto time = timeText(startedAt);
    switch (outcome.kind) {
    case RecordingSendOutcome::Kind::sent:
        // An earlier failure or not-sent banner of this job goes, one of an earlier run too.
        withdraw(failedID, failedID, "jobSent", true);
        withdraw(recordingID, recordingID, "jobSent", true);
        postNow(
            recordingID, recordingID,
            {"Velnor", "Запись " + time + " отправлена на сервер", NotificationSound::standard, std::nullopt},
            "sent"s, true, clock_.now());
        return;
    case RecordingSendOutcome::Kind::queuedForRetry:
        withdraw(failedID, failedID, "jobQueuedForRetry", true);
        postNow(recordingID, recordingID,
                {"Velnor — не отправлено",
                 "Запись " + time + " не отправлена — отправим, когда появится связь.",
                 NotificationSound::standard, InterruptionLevel::active},
                "pendingRetry"s, true, clock_.now());
        return;
    case RecordingSendOutcome::Kind::notDelivered: {
        Banner banner{std::string(notDeliveredTitle),
                      "Запись " + time + " не отправлена: " + outcome.reason + ". ID: " + uuid.substr(0, 8) +
                          ".",
                      NotificationSound::standard, InterruptionLevel::timeSensitive};
        recordFailure("Запись " + time + " не доставлена: " + outcome.reason);
        postOrDefer(recordingID, recordingID, banner.content(), "dropped"s, true, true);
        return;
    }
    }
}

void NotificationManager::notifyTranscriptionFailed(Date startedAt, const std::string& reason,
                                                    const Uuid& jobId, const std::filesystem::path& micURL,
                                                    const std::optional<std::filesystem::path>& systemURL,
                                                    double duration) {
    const auto failedID = "transcription-failed-" + jobId.toString();
    Banner banner{"Velnor — обработка не удалась",
                  "Запись " + timeText(startedAt) + " не расшифрована. Аудио сохранено. Причина: " + reason +
                      ".",
                  NotificationSound::standard,
                  InterruptionLevel::timeSensitive,
                  "TRANSCRIPTION_FAILED",
                  {{"jobId", jobId.toString()},
                   {"createdAt", secondsSince1970(startedAt)},
                   {"micURL", micURL.string()},
                   {"duration", duration}}};
    if (systemURL)
        banner.userInfo["systemURL"] = systemURL->string();
    postOrDefer(failedID, failedID, banner.content(), std::nullopt, false, true);
}

void NotificationManager::notifyQueueUnwritable(const std::string& reason) {
    recordFailure("Очередь отправки не записывается: " + reason);
    Banner banner{
        "Velnor — очередь отправки недоступна",
        "Не удалось сохранить очередь отправки: " + reason +
            ". Запись и расшифровка сохранены на диске, отправим позже. Проверьте свободное место и права "
            "на папку данных Velnor.",
        NotificationSound::none, InterruptionLevel::active};
    postOrDefer("queue-unwritable", "queue-unwritable", banner.content(), std::nullopt, true, true);
}

void NotificationManager::notifyRecordingGaveUp(const GaveUpRecording& recording,
                                                std::function<void(bool told)> told) {
    const auto identifier = std::string(failedPrefix) + recording.baseName;
    if (!mayPost(identifier, std::nullopt, clock_.now(), false)) {
        if (told)
            told(false);
        return;
    }
    // "после 1 попытки", "после 5 попыток": the genitive after "после".
    const auto attempts = recording.attempts;
    const char* attemptsWord = attempts % 10 == 1 && attempts % 100 != 11 ? "попытки" : "попыток";
    Banner banner{"Velnor — не удалось обработать запись",
                  fmt::format("Запись {} не обработана после {} {}, автоматически больше не повторяю. Аудио "
                              "сохранено в папке записей.",
                              timeText(recording.startedAt), attempts, attemptsWord),
                  NotificationSound::standard, InterruptionLevel::timeSensitive};
    if (recording.lastFailure && !recording.lastFailure->empty())
        banner.body += " Последняя причина: " + *recording.lastFailure + ".";
    if (recording.retryable) {
        banner.category = transcriptionFailedCategory;
        banner.userInfo = {
            {"jobId", RecordingIdentity::clientJobIDForBaseName(recording.baseName).toString()},
            {"createdAt", secondsSince1970(recording.startedAt)},
            {"micURL", recording.micURL.string()},
            {"duration", 0.0}};
        if (recording.systemURL)
            banner.userInfo["systemURL"] = recording.systemURL->string();
    }
    // Told only once the centre shows it; a refusal leaves it for the next sweep.
    add(identifier, identifier, banner.content(), std::nullopt, true, {}, std::move(told));
}

bool NotificationManager::notifyDictationUnavailable(const std::string& reason, Date now) {
    const std::string windowKey = "dictation-unavailable-10m";
    if (!throttle_.allowsCustomWindow(windowKey, 600, now))
        return false;
    // Recorded before the gate: a refused banner uses up the window all the same.
    throttle_.recordCustomWindow(windowKey, now);
    return postNow("dictation-unavailable", "dictation-unavailable",
                   {"Velnor — диктовка недоступна", reason + ".", NotificationSound::standard, std::nullopt},
                   std::nullopt, false, now);
}

bool NotificationManager::notifyDictationNotice(DictationNotice notice, Date now) {
    struct Wording {
        const char* name;
        double window;
        const char* title;
        const char* body;
    };
    auto wording = [&]() -> Wording {
        switch (notice) {
        case DictationNotice::passwordField:
            return {"passwordField", 30, "Диктовка", "Поле пароля — текст не вставлен."};
        case DictationNotice::noSpeech:
            return {"noSpeech", 600, "Диктовка", "Речь не распознана — проверьте микрофон."};
        case DictationNotice::clipWriteFailed:
            break;
        }
        return {"clipWriteFailed", 600, "Диктовка остановлена",
                "Не удалось записать звук на диск — проверьте свободное место. Что успели записать, "
                "распознаём."};
    }();
    const auto key = "dictation-notice-"s + wording.name;
    if (!throttle_.allowsCustomWindow(key, wording.window, now))
        return false;
    if (!mayPost(key, std::nullopt, now, false))
        return false;
    throttle_.recordCustomWindow(key, now);
    add(key, key, Banner{wording.title, wording.body, NotificationSound::none, std::nullopt}.content(),
        std::nullopt, true);
    return true;
}

void NotificationManager::notifyDictationRecognitionFailed(const std::filesystem::path& clipURL) {
    postNow("dictation-failed-" + clipURL.filename().string(), "dictation-failed",
            {"Velnor — диктовка", "Не распознано, клип сохранён.", NotificationSound::none, std::nullopt,
             std::string(dictationFailedCategory), NotificationUserInfo{{"clipURL", clipURL.string()}}},
            std::nullopt, false, clock_.now());
}

void NotificationManager::notifyDictationInClipboard() {
    postNow("dictation-clipboard", "dictation-clipboard",
            {"Диктовка в буфере",
             "Активное окно сменилось, пока шло распознавание. Текст скопирован — вставьте его через ⌘V.",
             NotificationSound::none, InterruptionLevel::active},
            std::nullopt, true, clock_.now());
}

// MARK: Update banners

namespace {
constexpr std::string_view permissionsText =
    "macOS сбросила разрешения: выдайте заново «Микрофон», «Запись системного звука» и «Универсальный "
    "доступ» (Системные настройки → Конфиденциальность и безопасность; в списке выключите и снова включите "
    "Velnor). Без них не запишутся голоса собеседников и не заработает диктовка.";
constexpr std::size_t updateNotesLength = 240;
} // namespace

void NotificationManager::notifyUpdateAvailable(const std::string& version, const std::string& notes,
                                                bool mandatory) {
    // Cut by user-perceived characters, so a letter is never split.
    auto body = text::graphemePrefix(text::trimmed(notes), updateNotesLength);
    if (body.empty())
        body = "Нажмите «Обновить», чтобы установить.";
    postNow(std::string(updateID), std::string(updateAvailableTopic),
            {version + (mandatory ? " — важное обновление Velnor" : " — обновление Velnor"), body,
             NotificationSound::standard,
             mandatory ? InterruptionLevel::timeSensitive : InterruptionLevel::active,
             std::string(updateAvailableCategory)},
            std::nullopt, false, clock_.now());
}

void NotificationManager::notifyVersionBlocked(const std::string& current,
                                               const std::optional<std::string>& rollbackTo,
                                               bool permissionsReset) {
    Banner banner{"В версии " + current + " найдена ошибка",
                  "Рекомендуем дождаться исправления или обратиться к администратору.",
                  NotificationSound::standard, InterruptionLevel::timeSensitive};
    if (rollbackTo) {
        banner.body = "Рекомендуем вернуться к " + *rollbackTo + ".";
        if (permissionsReset)
            banner.body += " После отката разрешения «Микрофон», «Запись системного звука» и «Универсальный "
                           "доступ» придётся выдать заново; перед откатом закройте Системные настройки (⌘Q).";
        banner.category = versionBlockedCategory;
    }
    postNow(std::string(updateID), "update-blocked", banner, std::nullopt, false, clock_.now());
}

bool NotificationManager::notifyUpdateInstalled(const std::string& version, bool permissionsReset) {
    return !permissionsReset || postPermissionsNote("Velnor обновлён до " + version);
}

bool NotificationManager::notifyVersionRolledBack(const std::string& version, bool permissionsReset) {
    const auto title = "Velnor возвращён к версии " + version;
    if (permissionsReset)
        return postPermissionsNote(title);
    return postNow(std::string(updateID), "update-rollback",
                   {title, "Если что-то не так — обратитесь к администратору.", NotificationSound::none,
                    InterruptionLevel::passive},
                   std::nullopt, false, clock_.now());
}

bool NotificationManager::postPermissionsNote(const std::string& title) {
    const std::string topic = "update-permissions";
    if (!mayPost(topic, std::nullopt, clock_.now(), false))
        return false;
    Banner banner{title, std::string(permissionsText), NotificationSound::none, InterruptionLevel::active};
    // The note says more than an update offer still shown, and outlives it.
    withdraw(std::string(updateID), std::string(updateID), "replacedByPermissionsBanner", false);
    add("update-installed", topic, banner.content(), std::nullopt, true);
    return true;
}

void NotificationManager::snoozeUpdateBanner() {
    throttle_.snooze(std::string(updateAvailableTopic), 24, clock_.now());
    logNotification("notifySnoozed", {{"topic", std::string(updateAvailableTopic)}});
    call(onUpdateLater);
}

// MARK: My transcripts

bool NotificationManager::myTranscriptsBannerAllowed(const std::optional<std::string>& instanceMode) {
    return instanceMode && text::lowercased(text::trimmed(*instanceMode)) == "закрытый";
}

std::string NotificationManager::transcriptsWord(std::int64_t count) {
    const auto lastDigit = count % 10;
    const auto lastTwo = count % 100;
    if (lastDigit == 1 && lastTwo != 11)
        return "расшифровка";
    if (lastDigit >= 2 && lastDigit <= 4 && (lastTwo < 12 || lastTwo > 14))
        return "расшифровки";
    return "расшифровок";
}

NotificationContent
NotificationManager::myTranscriptsContent(const std::vector<ReadyTranscript>& transcripts) {
    Banner banner{
        {}, {}, NotificationSound::none, InterruptionLevel::active, std::string(myTranscriptsCategory)};
    if (transcripts.empty())
        return banner.content();
    const auto& last = transcripts.back();
    const auto folder = last.fileURL.parent_path().string();
    if (transcripts.size() == 1) {
        banner.title = "Расшифровка готова";
        banner.body = "«" + last.title + "»\n→ Нажмите, чтобы открыть";
        banner.userInfo = {{"fileURL", last.fileURL.string()}, {"folderURL", folder}};
    } else {
        const auto count = static_cast<std::int64_t>(transcripts.size());
        banner.title = fmt::format("Готово {} {}", count, transcriptsWord(count));
        banner.body = "Последняя: «" + last.title + "»\n→ Нажмите, чтобы открыть папку «Расшифровки»";
        banner.userInfo = {{"folderURL", folder}};
    }
    return banner.content();
}

std::vector<NotificationManager::ReadyTranscript> NotificationManager::unshownTranscripts() const {
    std::lock_guard lock(stateLock_);
    return unshownTranscripts_;
}

void NotificationManager::notifyMyTranscriptsReady(const std::vector<ReadyTranscript>& transcripts,
                                                   const std::optional<std::string>& instanceMode) {
    if (transcripts.empty() || !myTranscriptsBannerAllowed(instanceMode))
        return;
    NotificationContent content;
    std::vector<std::int64_t> announced;
    {
        std::lock_guard lock(stateLock_);
        for (const auto& transcript : transcripts)
            if (std::ranges::find(unshownTranscripts_, transcript.id, &ReadyTranscript::id) ==
                unshownTranscripts_.end())
                unshownTranscripts_.push_back(transcript);
        content = myTranscriptsContent(unshownTranscripts_);
        for (const auto& transcript : unshownTranscripts_)
            announced.push_back(transcript.id);
    }
    const std::string id(myTranscriptsID);
    if (!postOrDefer(id, id, std::move(content), std::nullopt, true, false))
        return;
    std::lock_guard lock(stateLock_);
    // Only what this banner named: a transcript that arrived meanwhile waits for the next one.
    std::erase_if(unshownTranscripts_, [&](const ReadyTranscript& transcript) {
        return std::ranges::count(announced, transcript.id) > 0;
    });
    std::erase_if(deferred_, [&](const DeferredBanner& banner) { return banner.identifier == id; });
}

void NotificationManager::performMyTranscriptsAction(const NotificationUserInfo& userInfo, OpenAction open,
                                                     OpenAction openFolder) {
    if (auto file = userInfoText(userInfo, "fileURL")) {
        std::error_code error;
        if (std::filesystem::exists(*file, error)) {
            if (open)
                open(*file);
            else if (workspace_) {
                if (hasApplicationToOpen_ && !hasApplicationToOpen_(*file))
                    workspace_->revealInFileManager(*file);
                else if (auto url = Url::parse(FileURL::encode(*file)))
                    workspace_->open(*url);
            }
            return;
        }
    }
    auto folder = userInfoText(userInfo, "folderURL");
    if (!folder)
        return;
    if (openFolder)
        openFolder(*folder);
    else if (workspace_)
        StorageController::workspaceOpener (*workspace_)(*folder);
}

} // namespace velnor

// The gate every banner passes (quiet periods, the launch budget, the throttle, holding back), the state
// behind its lock, withdrawal, authorization and the banner categories.

#include "Notifications/NotificationManager.hpp"

#include "Notifications/NotificationManagerInternal.hpp"
#include "Services/Log/VelLog.hpp"
#include "Support/Executor.hpp"
#include "Support/SharedInstance.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <utility>

namespace velnor {

using namespace std::string_literals;
using namespace notification_manager;

namespace {

// Decides whether a banner goes to the notification centre, waits or is dropped, and remembers
// what was shown. postNow and postOrDefer ask mayPost and hand an accepted banner to add. Once the
// centre reports success, didPost marks the identifier live, spends the launch budget and feeds
// the throttle, so a failed request costs nothing. flushDeferred later sends what was held back,
// and withdraw clears a banner from both the live and the held-back records. The topic lists below
// set which banners escape these rules, and topics are matched by exact text.
constexpr std::array<std::string_view, 11> criticalTopics = {
    "disk-space-critical",     "capture-stopped",    "system-audio-suspected", "recording-started",
    "recording-failed",        "mic-switched",       "update-permissions",     "recording-stopped-sleep",
    "recording-resumed-sleep", "mic-not-responding", "recording-stop-failed",
};
// Both topics concern a recording that is still running, which itself makes the period quiet, so
// without the exemption they would be muted just when they apply. The launch budget and the
// throttle still hold for them.
constexpr std::array<std::string_view, 2> quietExemptTopics = {"call-ended-recording-continues",
                                                               "pause-reminder"};
// Compared with request identifiers, not topics.
constexpr std::array<std::string_view, 4> launchReconcileIdentifiers = {"prompt", "requires-pairing",
                                                                        "update", "dictation-unavailable"};

bool contains(const auto& set, std::string_view value) {
    return std::ranges::find(set, value) != set.end();
}

} // namespace

NotificationContent NotificationManager::Banner::content() const {
    return NotificationContent{title, body, sound, category, userInfo, level};
}

// The delegate and the weak references need a finished shared_ptr, and weak_from_this() yields
// nothing inside the constructor, so this wiring happens after make_shared. The constructor is
// public for make_shared, but its private Passkey leaves this as the way to build a manager.
std::shared_ptr<NotificationManager> NotificationManager::create(Dependencies dependencies) {
    auto manager = std::make_shared<NotificationManager>(Passkey{}, std::move(dependencies));
    manager->center_.setDelegate(manager);
    manager->registerCategory();
    return manager;
}

NotificationManager& NotificationManager::shared() {
    return SharedInstance<NotificationManager>::get();
}

// The centre, the clock, the main queue and the workspace are kept as references or a plain
// pointer, not owned, so they must outlive the manager.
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
    // Both fields change under one lock, so no reader sees a new start with the old flag. Calling
    // this again opens a fresh window with the budget unspent.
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

// Shifts the date by the zone's offset at that moment and keeps only the minute of the day. For
// 22:30 GMT at +3 h the shifted time is 25:30, which wraps to minute 90 and prints "01:30".
std::string NotificationManager::timeText(Date date) const {
    auto zone = timeZone_ ? timeZone_() : TimeZone::current();
    auto local =
        std::chrono::floor<std::chrono::minutes>(date + std::chrono::seconds(zone.secondsFromGmt(date)));
    // The remainder of a negative count is negative in C++, so a day is added and the remainder
    // taken again: -30 becomes 1410, which is 23:30.
    auto minuteOfDay = (local.time_since_epoch().count() % 1440 + 1440) % 1440;
    return fmt::format("{:02}:{:02}", minuteOfDay / 60, minuteOfDay % 60);
}

// MARK: The gate

bool NotificationManager::isQuiet(const std::string& topic) const {
    if (isQuietExempt(topic))
        return false;
    // The general quiet period also covers a detected call, which would silence the very prompt
    // that asks about that call. The prompt therefore yields only to a running recording.
    auto provider = topic == promptID ? isRecordingActive.get() : isQuietPeriod.get();
    // The shared_ptr from the slot keeps the function alive while it runs, even if another thread
    // replaces it meanwhile. With no provider installed nothing is quiet.
    return provider && (*provider)();
}

// The checks run in order (quiet, launch budget, throttle), and the first refusal is logged and
// ends the matter. This only asks: nothing is spent or recorded until didPost, so a refused banner
// leaves no trace in the budget or the throttle.
bool NotificationManager::mayPost(const std::string& topic, const std::optional<std::string>& cause, Date now,
                                  bool applyTopicWindow, bool checkQuiet) {
    bool critical = isCritical(topic);
    if (!critical && checkQuiet && isQuiet(topic)) {
        logNotification("notifySuppressedQuiet", {{"topic", topic}});
        return false;
    }
    std::optional<Date> launchStartedAt;
    {
        // The start is copied out and the lock released here because launchBudgetUsed takes the
        // same mutex, which is not recursive. Calling it inside this block would deadlock.
        std::lock_guard lock(stateLock_);
        launchStartedAt = launchStartedAt_;
    }
    // A critical banner passes whatever the launch budget and the throttle say: a stopped recording,
    // for one, must never go unannounced.
    if (critical)
        return true;
    // With a launch at 0 s and an ordinary banner delivered for a request made at 10 s, another at
    // 20 s is refused, while one at exactly 25 s passes to the throttle. If noteLaunchStarted was
    // never called, there is no budget to check.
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

// A false result covers two different outcomes: the banner was stored for flushDeferred, or the
// gate dropped it for good. Only the log event tells them apart.
bool NotificationManager::postOrDefer(const std::string& identifier, const std::string& topic,
                                      NotificationContent content, const std::optional<std::string>& cause,
                                      bool applyTopicWindow, bool logBody) {
    if (isQuiet(topic)) {
        {
            std::lock_guard lock(stateLock_);
            // A newer banner replaces the held one with the same identifier and moves to the end:
            // A, B followed by a new A leaves B, A. This keeps one entry per identifier, which
            // flushDeferred relies on when it looks entries up.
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
    // Quiet periods are checked here too, so a banner that arrives in one is dropped rather than
    // held. A true result means the centre got the request, not that the banner was shown.
    if (!mayPost(topic, cause, now, applyTopicWindow))
        return false;
    add(identifier, topic, banner.content(), cause, true);
    return true;
}

void NotificationManager::add(const std::string& identifier, const std::string& topic,
                              NotificationContent content, const std::optional<std::string>& cause,
                              bool logBody, std::function<void()> onDelivered,
                              std::function<void(bool delivered)> onAnswered) {
    // Taken before the request goes out, so the launch window and the throttle count from the
    // moment of posting, however late the centre answers.
    Date postedAt = clock_.now();
    // Copied before the content is moved into the request below. With logBody false the text is
    // left out, so it cannot reach the log.
    std::string body = logBody ? content.body : std::string();
    auto bookkeeping = [weak = weak_from_this(), identifier, topic, cause, logBody, body = std::move(body),
                        postedAt, onDelivered = std::move(onDelivered)](const std::optional<Error>& error) {
        auto self = weak.lock();
        if (!self)
            return;
        // A failed request returns before didPost: the identifier does not become live, and a
        // later attempt is not held up by this one.
        if (error) {
            self->logger_.error("notification error: %{private}s", error->description());
            self->writeDebugLog("UN error: " + error->description());
            VelLog::warn(VelLog::Category::notification, "notifyFailed",
                         {{"topic", topic}, {"id", identifier}});
            return;
        }
        self->didPost(topic, identifier, cause, postedAt);
        // A caller's onDelivered takes the place of the standard "delivered" log line; it is not
        // called in addition to it.
        if (onDelivered)
            onDelivered();
        else if (logBody)
            self->logger_.info("delivered: %{private}s", body);
        self->writeDebugLog("UN delivered: id=" + identifier);
    };
    center_.add(NotificationRequest{identifier, std::move(content), std::nullopt},
                [bookkeeping = std::move(bookkeeping),
                 onAnswered = std::move(onAnswered)](const std::optional<Error>& error) {
                    // The bookkeeping comes first, so when onAnswered runs the identifier is
                    // already live and the throttle updated, provided the manager still exists.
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
        // Critical banners do not use up the budget, so a "recording-started" banner at launch
        // still leaves room for one ordinary banner.
        if (launchStartedAt_ && now - *launchStartedAt_ < launchWindow && !critical)
            launchBannerUsed_ = true;
        liveIdentifiers_.insert(id);
    }
    throttle_.record(topic, cause, now);
    logNotification("notifyPosted", {{"topic", topic}, {"id", id}});
}

void NotificationManager::flushDeferred(Date) {
    // Works from a copied list because isQuiet runs a provider and add calls the centre, neither
    // of which may happen under the lock. Each entry is then looked up again, as it may have been
    // withdrawn or replaced in between.
    std::vector<std::pair<std::string, std::string>> held; // identifier, topic
    {
        std::lock_guard lock(stateLock_);
        for (const auto& banner : deferred_)
            held.emplace_back(banner.identifier, banner.topic);
    }
    for (const auto& [identifier, topic] : held) {
        // Quietness is judged per topic, so one flush can release some banners and leave others
        // held in their order.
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
        // The entry was withdrawn or taken by another flush since the list was copied. Moving it
        // out and erasing it under one lock means two flushes cannot post the same entry.
        if (!banner)
            continue;
        logNotification("notifyDeferredPosted", {{"topic", banner->topic}, {"id", banner->identifier}});
        if (banner->identifier == myTranscriptsID) {
            // Everything not announced yet, also what arrived after the banner was held back.
            std::vector<ReadyTranscript> unshown;
            {
                // Taking the whole list and leaving it empty keeps the next banner from announcing
                // these transcripts again. If it is already empty, the content stored at deferral
                // is used.
                std::lock_guard lock(stateLock_);
                unshown = std::exchange(unshownTranscripts_, {});
            }
            if (!unshown.empty())
                banner->content = myTranscriptsContent(unshown);
        }
        // Goes straight to add, past the launch budget and the throttle, so a held banner is not
        // refused at this point. didPost still counts it once it is delivered.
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
        // Both records are cleared under one lock. Dropping the held-back entry matters as much as
        // the live one, since a later flush would otherwise show a banner that is already void.
        wasLive = liveIdentifiers_.erase(id) > 0;
        wasDeferred = std::erase_if(deferred_, [&](const DeferredBanner& banner) {
                          return banner.identifier == id;
                      }) > 0;
    }
    // The live set starts empty in each run, so a banner left by an earlier run looks unknown
    // here. Only force gets such a banner removed from the centre.
    if (!wasLive && !wasDeferred && !force)
        return;
    center_.removeDeliveredNotifications({id});
    center_.removePendingNotificationRequests({id});
    logNotification("notifyWithdrawn", {{"topic", topic}, {"id", id}, {"reason", reason}});
}

void NotificationManager::withdrawPrompt(const std::string& reason) {
    // The key goes even when no prompt is live or held, so a later withdrawal by key finds nothing
    // to match.
    setCurrentPromptKey(std::nullopt);
    withdraw("prompt", "prompt", reason, false);
    // The offer to record again after sleep is void once a recording runs.
    if (reason == "recordingStarted")
        withdraw("recording-stopped-sleep", "recording-stopped-sleep", reason, false);
}

void NotificationManager::withdrawPrompt(const std::string& reason, const std::string& onlyIfKey) {
    bool matches = false;
    {
        // A late withdrawal for call A must not remove the prompt that call B has since put up, so
        // the key has to match; with no current key nothing is withdrawn. The lock ends with this
        // block because withdrawPrompt takes it again.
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
    // Delivered and pending banners are listed separately, and both answers arrive later. The
    // lists carry bare identifiers that do not tell one run from another, so call this before the
    // first banner of the new run.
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
        // Only an explicit denial gives true; a user who has not been asked yet counts as not
        // denied. The queue is captured by address so the result can be posted without first
        // locking the manager.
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
            // The status callback runs before the completion, both in one task on the main queue.
            // The completion is called even if the manager is gone, so the caller always learns
            // the answer once the centre replies.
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
    // A banner gets its buttons by carrying one of these identifiers as its category, so a renamed
    // one must change in both places. REQUIRES_PAIRING has no buttons, and RECORD alone has the
    // foreground option.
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

} // namespace velnor

/*
 * Turns system readings into published permission state and derives from it what each row shows. A
 * reading comes from the snapshot hook; apply() publishes it and records grants in the history,
 * which status() consults for Accessibility. The timer, the notifications and direct calls all end
 * in refreshLoop, where two flags keep readings from overlapping. The tasks hold the model weakly
 * and look it up again after a wait, since it may be gone by then.
 */
#include "Permissions/PermissionsModel.hpp"

#include "Permissions/PermissionsReader.hpp"
#include "Permissions/SystemAudioPermissionChecking.hpp"
#include "Platform/AppRelaunching.hpp"
#include "Support/NotificationCenter.hpp"

#include <algorithm>

namespace velnor {

namespace {

// A completion that lands on the main queue, whichever thread the system answers on.
std::function<void(bool)> onMain(Executor& main, std::function<void(bool)> completion) {
    // The completion is copied into the posted job, so it stays alive until the queue runs it; the
    // queue is held by reference and must outlive the callback.
    return [&main, completion = std::move(completion)](bool answer) {
        main.post([completion, answer] { completion(answer); });
    };
}

// requestPermission is an ordinary call that returns only with its answer, so it runs on the
// background executor and the awaiting queue stays free while a consent prompt is open.
Task<BrowserAutomationState> askBrowser(Executor& background, BrowserScriptRunning& browsers,
                                        std::string bundleID) {
    const auto asked = spawn(background, [&browsers, bundleID]() -> Task<BrowserAutomationState> {
        co_return browsers.requestPermission(bundleID);
    });
    co_return co_await asked.value();
}

} // namespace

PermissionsModel::Hooks
PermissionsModel::live(Executor& mainQueue, Executor& background, PermissionsReader& reader,
                       PrivacyAccess& privacy, BrowserScriptRunning& browsers,
                       std::function<void(std::function<void(bool)>)> requestNotificationAccess) {
    // The restart guard, relauncher, bundle path and prompt callback stay at their defaults here,
    // for the owner to fill in.
    Hooks hooks;
    hooks.runningBundleIDs = [&reader] { return reader.runningBundleIDs(); };
    hooks.readSnapshot = [&reader](std::set<std::string> running) {
        return reader.readLive(std::move(running));
    };
    hooks.microphoneAuthorizationStatus = [&privacy] { return privacy.microphoneAuthorization(); };
    hooks.requestMicrophoneAccess = [&mainQueue, &privacy](std::function<void(bool)> completion) {
        privacy.requestMicrophoneAccess(onMain(mainQueue, std::move(completion)));
    };
    hooks.requestAccessibilityPrompt = [&privacy](bool prompt) {
        return privacy.accessibilityTrusted(prompt);
    };
    hooks.requestNotificationAccess =
        [&mainQueue, request = std::move(requestNotificationAccess)](std::function<void(bool)> completion) {
            // With no request function nothing is asked, and the completion does not run.
            if (request)
                request(onMain(mainQueue, std::move(completion)));
        };
    hooks.requestBrowserAutomation = [&background, &browsers](std::string bundleID) {
        return askBrowser(background, browsers, std::move(bundleID));
    };
    return hooks;
}

// The dictation flag is read from deps_, not from the moved-from parameter, which works because
// deps_ is declared before dictationEnabled_. Later changes go through the published value; the
// copy in deps_ stays as it was.
PermissionsModel::PermissionsModel(Dependencies dependencies, Hooks hooks)
    : deps_(std::move(dependencies))
    , hooks_(std::move(hooks))
    , dictationEnabled_(deps_.dictationEnabled) {}

// A task started by refresh() has no stored handle to cancel; its weak reference is what stops it
// from touching a destroyed model.
PermissionsModel::~PermissionsModel() {
    liveTask_.cancel();
    delayedRefresh_.cancel();
}

// --- Derived state ---

PermissionStatus PermissionsModel::status(PermissionKind kind) const {
    const PermissionsSnapshot& current = snapshot_.get();
    switch (kind) {
    case PermissionKind::microphone:
        return current.microphone;
    case PermissionKind::systemAudio:
        return current.systemAudio;
    case PermissionKind::accessibility:
        if (current.accessibilityTrusted)
            return PermissionStatus::granted;
        // The system only says "not trusted": asked for or held before, that is a refusal.
        if (deps_.history.wasRequested(kind) || deps_.history.wasGranted(kind))
            return PermissionStatus::denied;
        return PermissionStatus::notChecked;
    case PermissionKind::automation: {
        const auto& browsers = current.browsers;
        // This test has to come first: all_of is true for an empty list, so with no browser
        // running automation would read as granted.
        if (browsers.empty())
            return PermissionStatus::notChecked;
        const auto is = [](PermissionStatus status) {
            return [status](const BrowserPermission& browser) { return browser.status == status; };
        };
        // One refusal outweighs the rest: granted, denied and unchecked together give denied,
        // while granted and unchecked give not checked.
        if (std::ranges::any_of(browsers, is(PermissionStatus::denied)))
            return PermissionStatus::denied;
        if (std::ranges::all_of(browsers, is(PermissionStatus::granted)))
            return PermissionStatus::granted;
        return PermissionStatus::notChecked;
    }
    case PermissionKind::notifications:
        break;
    }
    return current.notifications;
}

PermissionRequirement PermissionsModel::requirement(PermissionKind kind) const {
    return velnor::requirement(kind, dictationEnabled_.get());
}

std::vector<PermissionKind> PermissionsModel::missingRequired() const {
    std::vector<PermissionKind> missing;
    // Before the first reading an empty list means "not known yet", not "nothing is missing".
    if (!hasRead_.get())
        return missing;
    for (const PermissionKind kind : allPermissionKinds) {
        if (requirement(kind) != PermissionRequirement::required)
            continue;
        const PermissionStatus current = status(kind);
        // An unchecked system-audio permission is checked at the first recording, not reported.
        const bool isMissing = kind == PermissionKind::systemAudio ? current == PermissionStatus::denied
                                                                   : current != PermissionStatus::granted;
        if (isMissing)
            missing.push_back(kind);
    }
    return missing;
}

std::vector<PermissionKind> PermissionsModel::lostGrants() const {
    std::vector<PermissionKind> lost;
    if (!hasRead_.get())
        return lost;
    for (const PermissionKind kind : allPermissionKinds) {
        const PermissionStatus current = status(kind);
        // For the microphone, Accessibility and notifications even "not checked" counts as lost
        // once a grant was recorded.
        if (!deps_.history.wasGranted(kind) || current == PermissionStatus::granted)
            continue;
        // An unchecked system-audio permission is merely unknown, so it is no sign that the grant
        // went away.
        if (kind == PermissionKind::systemAudio && current == PermissionStatus::notChecked)
            continue;
        // With no browser running there is nothing to read the automation grant from.
        if (kind == PermissionKind::automation && snapshot_.get().browsers.empty())
            continue;
        lost.push_back(kind);
    }
    return lost;
}

std::optional<PermissionAction> PermissionsModel::primaryAction(PermissionKind kind) const {
    // Automation is granted browser by browser, so the buttons come from action() and the
    // permission's own row has none.
    if (kind == PermissionKind::automation)
        return std::nullopt;
    switch (status(kind)) {
    case PermissionStatus::notChecked:
        return kind == PermissionKind::systemAudio ? PermissionAction::check : PermissionAction::request;
    case PermissionStatus::granted:
        return std::nullopt;
    case PermissionStatus::denied:
        break;
    }
    return PermissionAction::openSettings;
}

std::optional<PermissionAction> PermissionsModel::action(const BrowserPermission& browser) const {
    switch (browser.status) {
    case PermissionStatus::notChecked:
        return PermissionAction::request;
    case PermissionStatus::granted:
        return std::nullopt;
    case PermissionStatus::denied:
        break;
    }
    return PermissionAction::openSettings;
}

// Notifications can be denied but have no service to reset. Accessibility qualifies only once the
// history holds a request or a grant, since status() reports it as denied only then.
bool PermissionsModel::canReset(PermissionKind kind) const {
    return !tccServices(kind).empty() && status(kind) == PermissionStatus::denied;
}

// The first match wins, so the specific cases stand before the general reset hint. Denied
// automation with browsers running falls through to that hint.
std::optional<std::string> PermissionsModel::hint(PermissionKind kind) const {
    const bool read = hasRead_.get();
    if (kind == PermissionKind::notifications && status(kind) == PermissionStatus::denied)
        return "Включите «Уведомления» для Velnor в Системных настройках.";
    if (kind == PermissionKind::automation && read && snapshot_.get().browsers.empty())
        return "Сейчас не запущен ни один браузер: откройте его — он появится здесь.";
    if (kind == PermissionKind::systemAudio && read &&
        snapshot_.get().systemAudio == PermissionStatus::notChecked) {
        const auto note = systemAudioNote_.get();
        if (!note)
            return "Проверим при первой записи. Кнопка «Проверить» узнает сейчас; в первый раз macOS может "
                   "показать запрос.";
        if (*note == SystemAudioNote::couldNotCheck)
            return "Не удалось проверить разрешение. Проверим при первой записи.";
        return "macOS ждёт ответа на запрос — ответьте на него, статус обновится сам.";
    }
    if (canReset(kind))
        return "Если Velnor в списке уже включён, это запись от прошлой версии — сбросьте её и выдайте "
               "разрешение заново.";
    return std::nullopt;
}

// --- Readings ---

void PermissionsModel::apply(const PermissionsSnapshot& reading) {
    // Values are set only when they differ, so the timer's repeated identical readings publish
    // nothing.
    if (!hasRead_.get())
        hasRead_.set(true);
    if (!(reading == snapshot_.get()))
        snapshot_.set(reading);
    // The note explains why there is no answer yet, so a definite status makes it obsolete.
    if (reading.systemAudio != PermissionStatus::notChecked && systemAudioNote_.get())
        systemAudioNote_.set(std::nullopt);
    // Must follow the snapshot update, because status() reads the snapshot. Once a trusted
    // Accessibility reading is recorded here, a later untrusted one reads as denied instead of not
    // checked.
    for (const PermissionKind kind : allPermissionKinds)
        if (status(kind) == PermissionStatus::granted)
            deps_.history.markGranted(kind);
}

void PermissionsModel::refresh() {
    spawn(deps_.mainQueue, refreshLoop(self_.weak()));
}

Task<void> PermissionsModel::refreshNow() {
    // When another reading is already under way this finishes at once, having only asked for a
    // repeat, so its end does not mean that a new snapshot was applied.
    return refreshLoop(self_.weak());
}

Task<void> PermissionsModel::refreshLoop(Weak weak) {
    PermissionsModel* self = weak.get();
    if (!self)
        co_return;
    // Callers that arrive during a reading only leave a request behind: three refreshes in that
    // time lead to one more reading, not three.
    if (self->readInFlight_) {
        self->readAgain_ = true;
        co_return;
    }
    self->readInFlight_ = true;
    do {
        // Cleared before the reading starts, so a request made while it is awaited survives until
        // the loop's test.
        self->readAgain_ = false;
        // Only while live updates run. The check is spawned, not awaited, so it does not hold up
        // the reading.
        if (self->liveTask_.valid())
            spawn(self->deps_.mainQueue, recheckSystemAudio(weak));
        std::optional<PermissionsSnapshot> reading;
        try {
            reading = co_await self->hooks_.readSnapshot(self->hooks_.runningBundleIDs());
        } catch (...) {
            // A reading that failed keeps the last snapshot.
        }
        // The model may have been destroyed during the wait, so the pointer has to be fetched
        // again before any member is used, after a failed reading too.
        if (!(self = weak.get()))
            co_return;
        if (reading)
            self->apply(*reading);
    } while (self->readAgain_);
    // Also reached after a failed reading, because the exception was caught. If the flag stayed
    // set, later refreshes would only ask for a repeat and none would start a reading.
    self->readInFlight_ = false;
}

Task<void> PermissionsModel::recheckSystemAudio(Weak weak) {
    if (PermissionsModel* self = weak.get())
        co_await self->deps_.systemAudio.recheckAfterActivation();
}

// --- Live updates ---

void PermissionsModel::startLiveUpdates(Duration interval) {
    // A second call changes nothing, not even the interval; stop the updates first to use another
    // one. Without this test the observers would be registered twice.
    if (liveTask_.valid())
        return;
    liveTask_ = spawn(deps_.mainQueue, liveLoop(self_.weak(), interval));
    observe(deps_.defaultCenter, didBecomeActiveNotification, Duration::zero());
    observe(deps_.distributedCenter, accessibilityApiNotification, accessibilityDelay);
    observe(deps_.defaultCenter, systemAudioPermissionDidChange, Duration::zero());
}

Task<void> PermissionsModel::liveLoop(Weak weak, Duration interval) {
    // The first reading starts without waiting, and the interval counts from the end of a reading:
    // with 2 seconds between and readings of 1 second, they start 3 seconds apart. The model is
    // looked up anew on each turn, so the loop does not keep it alive while it sleeps.
    while (!co_await isCancelled()) {
        PermissionsModel* self = weak.get();
        if (!self)
            co_return;
        co_await self->refreshNow();
        try {
            co_await sleepFor(interval);
        } catch (const CancellationError&) {
            // The loop's own test ends it.
        }
    }
}

void PermissionsModel::observe(NotificationCenter& center, std::string_view name, Duration delay) {
    // The notification's content is ignored; it only triggers a fresh reading. The subscription is
    // kept in observers_ until live updates stop or the model goes.
    observers_.push_back(center.addObserver(std::string(name), &deps_.mainQueue,
                                            [weak = self_.weak(), delay](const Notification&) {
                                                if (PermissionsModel* self = weak.get())
                                                    self->refreshSoon(delay);
                                            }));
}

void PermissionsModel::refreshSoon(Duration delay) {
    // A new hint replaces the one still waiting, so three Accessibility announcements 100 ms apart
    // lead to one reading, 250 ms after the last.
    delayedRefresh_.cancel();
    delayedRefresh_ = spawn(deps_.mainQueue, delayedRefresh(self_.weak(), delay));
}

Task<void> PermissionsModel::delayedRefresh(Weak weak, Duration delay) {
    if (delay > Duration::zero()) {
        try {
            co_await sleepFor(delay);
        } catch (const CancellationError&) {
        }
    }
    // A cancelled sleep ends up here because its exception was swallowed; this test keeps a
    // replaced task from starting a reading.
    if (co_await isCancelled() || !weak.get())
        co_return;
    co_await refreshLoop(weak);
}

void PermissionsModel::stopLiveUpdates() {
    liveTask_.cancel();
    // Emptying the handle makes isLive() false and lets startLiveUpdates start again; it tests the
    // handle, not whether the task was cancelled.
    liveTask_ = {};
    delayedRefresh_.cancel();
    delayedRefresh_ = {};
    observers_.clear();
}

// --- Restart ---

bool PermissionsModel::restart() {
    // An absent guard permits the restart, the same rule as in canRestart().
    if (hooks_.canRestart && !hooks_.canRestart()) {
        notice_.set(std::string(restartRefusedNotice));
        return false;
    }
    // Without a relauncher nothing is launched, yet the answer is still true: it means the restart
    // was not refused.
    if (hooks_.relauncher)
        hooks_.relauncher->relaunch(hooks_.bundle);
    return true;
}

} // namespace velnor

// The permissions model's user actions: row and browser buttons, the system-audio check, resets and
// the restart. Main queue only; the tasks hold the model weakly and give up once it is gone.

#include "Permissions/PermissionsModel.hpp"
#include "Permissions/PermissionsReader.hpp"
#include "Permissions/SystemAudioPermissionChecking.hpp"
#include "Permissions/SystemSettingsOpener.hpp"
#include "Permissions/TCCResetter.hpp"
#include "Platform/AppRelaunching.hpp"

#include <algorithm>

namespace velnor {

namespace {

// Equals toString(PermissionKind::systemAudio), the id that reset() marks busy, so a check and a
// reset of system audio hold the same busy entry.
constexpr std::string_view systemAudioID = "systemAudio";

} // namespace

// Works on a copy and publishes only if membership really changed: insert().second is true for a
// new id, erase() returns 1 for one that was there. The set does not count, so marking
// "systemAudio" twice publishes once and a single release clears it.
void PermissionsModel::setBusy(const std::string& id, bool busy) {
    auto ids = busyIDs_.get();
    if (busy ? ids.insert(id).second : ids.erase(id) > 0)
        busyIDs_.set(std::move(ids));
}

// Applies the change to a copy and publishes it only if the result differs, so patching microphone
// to denied when it already is denied notifies nobody. The callback must not keep the reference it
// gets, since the copy is moved away or dropped right after.
void PermissionsModel::patchSnapshot(const std::function<void(PermissionsSnapshot&)>& change) {
    PermissionsSnapshot patched = snapshot_.get();
    change(patched);
    if (!(patched == snapshot_.get()))
        snapshot_.set(std::move(patched));
}

// The hook is optional, and calling an empty std::function would throw.
void PermissionsModel::promptAnswered() {
    if (hooks_.onPromptAnswered)
        hooks_.onPromptAnswered();
}

// --- Row buttons ---

void PermissionsModel::perform(PermissionKind kind) {
    // The model chooses the action from its present state; without one the click does nothing and
    // the current notice stays.
    const auto action = primaryAction(kind);
    if (!action)
        return;
    clearNotice();
    switch (*action) {
    case PermissionAction::openSettings:
        deps_.settingsOpener.open(pane(kind));
        return;
    case PermissionAction::check:
        checkSystemAudio();
        return;
    case PermissionAction::request:
        break;
    }
    // Only these three kinds have a direct request here. System audio goes through the check
    // action, and browsers through the overload that takes a BrowserPermission.
    if (kind == PermissionKind::microphone)
        requestMicrophone(false);
    else if (kind == PermissionKind::accessibility)
        requestAccessibility();
    else if (kind == PermissionKind::notifications)
        requestNotifications();
}

// Asks for access, or opens the settings pane when the reported status already is a refusal. After
// a reset that status is ignored, because it may still show the old answer. The function returns
// before the user has answered, so a caller cannot rely on the new status.
void PermissionsModel::requestMicrophone(bool afterReset) {
    const CaptureAuthorization current = hooks_.microphoneAuthorizationStatus();
    const bool refused =
        current == CaptureAuthorization::denied || current == CaptureAuthorization::restricted;
    if (afterReset || !refused) {
        hooks_.requestMicrophoneAccess([weak = self_.weak()](bool granted) {
            PermissionsModel* self = weak.get();
            if (!self)
                return;
            // Shows the answer at once; the refresh below then reads the real state.
            self->patchSnapshot([granted](PermissionsSnapshot& s) {
                s.microphone = granted ? PermissionStatus::granted : PermissionStatus::denied;
            });
            self->promptAnswered();
            self->refresh();
        });
        return;
    }
    // The system would not ask again: say so and send the user to the pane.
    patchSnapshot([](PermissionsSnapshot& s) { s.microphone = PermissionStatus::denied; });
    deps_.settingsOpener.open(SystemSettingsPane::microphone);
}

void PermissionsModel::requestAccessibility() {
    // Recorded before the prompt, so the request counts as made whatever the answer. The history
    // is not part of the snapshot, hence the explicit objectWillChange(): patchSnapshot() stays
    // silent when the trusted flag keeps its value.
    deps_.history.markRequested(PermissionKind::accessibility);
    objectWillChange();
    const bool trusted = hooks_.requestAccessibilityPrompt(true);
    patchSnapshot([trusted](PermissionsSnapshot& s) { s.accessibilityTrusted = trusted; });
    if (!trusted)
        deps_.settingsOpener.open(SystemSettingsPane::accessibility);
    refresh();
}

void PermissionsModel::requestNotifications() {
    // Only a weak handle goes into the callback, since the answer may come after the model is
    // gone. Unlike the microphone request, no earlier status is looked at first.
    hooks_.requestNotificationAccess([weak = self_.weak()](bool granted) {
        PermissionsModel* self = weak.get();
        if (!self)
            return;
        self->patchSnapshot([granted](PermissionsSnapshot& s) {
            s.notifications = granted ? PermissionStatus::granted : PermissionStatus::denied;
        });
        self->promptAnswered();
        self->refresh();
    });
}

// --- Browsers ---

void PermissionsModel::perform(const BrowserPermission& browser) {
    const auto chosen = action(browser);
    if (!chosen)
        return;
    clearNotice();
    if (*chosen == PermissionAction::openSettings) {
        deps_.settingsOpener.open(SystemSettingsPane::automation);
        return;
    }
    // The task receives the bundle id as its own string, so it does not depend on the caller's
    // browser entry staying alive.
    spawn(deps_.mainQueue, automationRequest(self_.weak(), browser.bundleID, false));
}

Task<void> PermissionsModel::requestAutomation(std::string bundleID, bool force) {
    return automationRequest(self_.weak(), std::move(bundleID), force);
}

// Asks for one browser and stores the answer under its bundle id. An id missing from the snapshot
// ends the task at once. A known refusal leads to the settings pane instead, unless force is set,
// as reset() does. The model is looked up again after the wait, because it may have gone
// meanwhile.
Task<void> PermissionsModel::automationRequest(Weak weak, std::string bundleID, bool force) {
    PermissionsModel* self = weak.get();
    if (!self)
        co_return;
    const PermissionsSnapshot current = self->snapshot_.get();
    const auto found = std::ranges::find(current.browsers, bundleID, &BrowserPermission::bundleID);
    if (found == current.browsers.end())
        co_return;
    if (!force && found->status == PermissionStatus::denied) {
        self->deps_.settingsOpener.open(SystemSettingsPane::automation);
        co_return;
    }
    self->setBusy(bundleID, true);
    std::optional<BrowserAutomationState> answer;
    try {
        answer = co_await self->hooks_.requestBrowserAutomation(bundleID);
    } catch (...) {
        // No answer: the entry stays as it was.
    }
    if (!(self = weak.get()))
        co_return;
    // A browser that is not running maps to no status, so its entry is left alone, just as when
    // the request threw.
    if (const auto mapped = answer ? PermissionsReader::status(*answer) : std::nullopt) {
        self->patchSnapshot([&bundleID, status = *mapped](PermissionsSnapshot& s) {
            // Searched anew by id: the snapshot may have been replaced during the wait, and the
            // browser may have moved or dropped out of the list.
            const auto entry = std::ranges::find(s.browsers, bundleID, &BrowserPermission::bundleID);
            if (entry != s.browsers.end())
                entry->status = status;
        });
    }
    self->promptAnswered();
    self->refresh();
    self->setBusy(bundleID, false);
}

// --- System audio ---

void PermissionsModel::checkSystemAudio() {
    // Tested before clearNotice(), so a click during a running check or reset does not wipe its
    // notice.
    if (isBusy(systemAudioID))
        return;
    clearNotice();
    spawn(deps_.mainQueue, systemAudioCheck(self_.weak()));
}

Task<void> PermissionsModel::runSystemAudioCheck() {
    return systemAudioCheck(self_.weak());
}

Task<void> PermissionsModel::systemAudioCheck(Weak weak) {
    PermissionsModel* self = weak.get();
    // Tested again here because runSystemAudioCheck() comes without the test in
    // checkSystemAudio(), and another task may have taken the id before this one starts.
    if (!self || self->isBusy(systemAudioID))
        co_return;
    self->setBusy(std::string(systemAudioID), true);
    co_await probeSystemAudioAndShow(weak);
    if ((self = weak.get()))
        self->setBusy(std::string(systemAudioID), false);
}

// Does the probe without touching the busy mark; the caller owns that. This lets reset() use it
// while holding "systemAudio" itself, where systemAudioCheck() would return at once.
Task<void> PermissionsModel::probeSystemAudioAndShow(Weak weak) {
    PermissionsModel* self = weak.get();
    if (!self)
        co_return;
    // Starts as a failure, so a probe that throws ends in the couldNotCheck branch below.
    SystemAudioProbeResult result = SystemAudioProbeResult::unknown(SystemAudioProbeResult::Reason::failed);
    try {
        result = co_await self->deps_.systemAudio.check(systemAudioCheckTimeout);
    } catch (...) {
    }
    if (!(self = weak.get()))
        co_return;
    using Kind = SystemAudioProbeResult::Kind;
    using Reason = SystemAudioProbeResult::Reason;
    // Only a definite verdict changes the status and counts as an answered prompt. The other
    // outcomes keep the previous status and affect just the note: a timeout says the answer is
    // still awaited, a running recording clears it.
    if (result.kind == Kind::granted || result.kind == Kind::denied) {
        self->patchSnapshot([granted = result.kind == Kind::granted](PermissionsSnapshot& s) {
            s.systemAudio = granted ? PermissionStatus::granted : PermissionStatus::denied;
        });
        self->systemAudioNote_.set(std::nullopt);
        self->promptAnswered();
    } else if (result.reason == Reason::timedOut) {
        self->systemAudioNote_.set(SystemAudioNote::waitingForAnswer);
    } else if (result.reason == Reason::recording) {
        self->systemAudioNote_.set(std::nullopt);
    } else {
        self->systemAudioNote_.set(SystemAudioNote::couldNotCheck);
    }
    self->refresh();
}

// --- Resets ---

void PermissionsModel::askReset(PermissionKind kind) {
    if (canReset(kind))
        resetCandidate_.set(kind);
}

void PermissionsModel::confirmReset() {
    const auto kind = resetCandidate_.get();
    if (!kind)
        return;
    // Cleared before the task starts, so a second confirmation finds no candidate and does not
    // start another reset.
    resetCandidate_.set(std::nullopt);
    spawn(deps_.mainQueue, reset(self_.weak(), *kind));
}

Task<void> PermissionsModel::performReset(PermissionKind kind) {
    return reset(self_.weak(), kind);
}

std::string PermissionsModel::resetConfirmationTitle(PermissionKind kind) {
    return "Сбросить «" + std::string(title(kind)) + "» и выдать заново?";
}

std::string PermissionsModel::resetConfirmationMessage(PermissionKind kind) {
    std::string message = "Velnor удалит свою запись о разрешении «" + std::string(title(kind)) +
                          "» в macOS и попросит его заново. Других программ это не касается.";
    if (kind == PermissionKind::accessibility)
        message += " Диктовка выключится, пока доступ не будет выдан снова.";
    else if (kind == PermissionKind::automation)
        message += " Сбросятся разрешения Автоматизации Velnor для всех браузеров.";
    return message;
}

namespace {

std::string resetDoneNotice(PermissionKind kind) {
    return "«" + std::string(title(kind)) +
           "» сброшено — Velnor просит разрешение заново. Если окно запроса не появилось "
           "или статус не меняется, перезапустите Velnor (кнопка внизу).";
}

// Copies the ids out, so the list stays valid while the snapshot is replaced.
std::vector<std::string> refusedBrowsers(const PermissionsSnapshot& snapshot) {
    std::vector<std::string> refused;
    for (const BrowserPermission& browser : snapshot.browsers)
        if (browser.status == PermissionStatus::denied)
            refused.push_back(browser.bundleID);
    return refused;
}

} // namespace

// Removes the system's record, then the model's own history, closes the settings and asks again.
// The kind's id stays busy from before the first wait until the final refresh. After each wait the
// model is looked up again, and a kind without services does nothing.
Task<void> PermissionsModel::reset(Weak weak, PermissionKind kind) {
    PermissionsModel* self = weak.get();
    const std::vector<TCCService> services = tccServices(kind);
    if (!self || services.empty())
        co_return;
    const std::string id(toString(kind));
    self->setBusy(id, true);
    self->clearNotice();
    // Taken before the reset, because a refresh during the waits below could already replace the
    // refused statuses.
    const std::vector<std::string> refused = refusedBrowsers(self->snapshot_.get());

    const TCCResetOutcome outcome = co_await self->deps_.tccReset.reset(services);
    if (!(self = weak.get()))
        co_return;
    // On failure the history and statuses stay untouched; only the notice changes and the id is
    // released.
    if (!outcome.isSuccess()) {
        self->notice_.set(outcome.failure);
        self->setBusy(id, false);
        co_return;
    }
    self->deps_.history.forget(kind);
    self->objectWillChange();
    // The reset itself has already succeeded, so failing to close the settings must not stop the
    // new request.
    try {
        (void)co_await self->deps_.settingsOpener.closeRunningSettings();
    } catch (...) {
    }
    if (!(self = weak.get()))
        co_return;
    self->notice_.set(resetDoneNotice(kind));

    // The request functions are called directly, not through perform(), which would clear the
    // notice just set and might pick another action.
    switch (kind) {
    case PermissionKind::microphone:
        // Asked whatever the system still reports.
        self->requestMicrophone(true);
        break;
    case PermissionKind::systemAudio:
        // The remembered verdict and the shown status are dropped first, so an inconclusive probe
        // leaves "not checked" and not the answer from before the reset.
        self->deps_.systemAudio.forget();
        self->patchSnapshot([](PermissionsSnapshot& s) { s.systemAudio = PermissionStatus::notChecked; });
        self->systemAudioNote_.set(std::nullopt);
        co_await probeSystemAudioAndShow(weak);
        break;
    case PermissionKind::accessibility:
        self->requestAccessibility();
        break;
    case PermissionKind::automation:
        // One browser at a time, each awaited before the next. Force is needed because the
        // snapshot may still say denied, which would reopen the settings instead of asking. A
        // browser that has left the snapshot meanwhile is skipped.
        for (const std::string& bundleID : refused)
            co_await automationRequest(weak, bundleID, true);
        break;
    case PermissionKind::notifications:
        break;
    }
    // Awaited, so the row's buttons stay disabled until the refresh has finished.
    co_await refreshLoop(weak);
    if ((self = weak.get()))
        self->setBusy(id, false);
}

} // namespace velnor

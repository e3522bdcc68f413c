/*
 * Runs the launch signature check, keeps the two menu warnings current, answers whether a restart
 * may happen now, and opens the permissions window on request or by itself after launch.
 * setupPermissions starts the check in the background and keeps its handle; autoShow later awaits
 * that result and a fresh read of the model before deciding. Changes in the model and the settings
 * lead to updatePermissionsMenuItem, which also refreshes the call-detection item, because that
 * one gives way to the permissions warning. Posted and delayed work holds a weak token and looks
 * it up when it runs, and autoShow repeats the lookup after each suspension.
 */
#include "App/Shell/PermissionsWiring.hpp"

#include "App/Meeting/MeetingCoordinator.hpp"
#include "Permissions/AppSignature.hpp"
#include "Permissions/AppSignatureStore.hpp"
#include "Permissions/PermissionsAutoShow.hpp"
#include "Permissions/PermissionsModel.hpp"
#include "Permissions/PermissionsSummary.hpp"
#include "Permissions/PermissionsWindowController.hpp"
#include "Platform/Menu.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Notifications/NotificationPosting.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Support/NotificationCenter.hpp"

#include <utility>

namespace velnor {

namespace {

std::string flag(bool value) {
    return value ? "true" : "false";
}

// The comma is added only once there is text before it: {"accessibility", "microphone"} gives
// "accessibility,microphone", and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names)
        text += (text.empty() ? "" : ",") + name;
    return text;
}

std::optional<std::string> callDetectionTitle(const CallRecordingWiring::Issue& issue) {
    // The combined case has to come first: an issue with both flags set would also match either
    // single test below and name only half of what is lacking.
    if (issue.accessibility && issue.automation)
        return PermissionsWiring::callDetectionBothTitle;
    if (issue.accessibility)
        return PermissionsWiring::callDetectionAccessibilityTitle;
    if (issue.automation)
        return PermissionsWiring::callDetectionAutomationTitle;
    return std::nullopt;
}

// Outside the coroutines: GCC 12 miscompiles braced lists in a coroutine frame.
void logSignature(bool changed, bool adHoc) {
    VelLog::info(VelLog::Category::system, "appSignature",
                 {{"changed", flag(changed)}, {"adHoc", flag(adHoc)}});
}

void logAutoShow(bool show, std::size_t missing, bool signatureChanged) {
    VelLog::info(VelLog::Category::system, "permissionsAutoShow",
                 {{"show", flag(show)},
                  {"missing", std::to_string(missing)},
                  {"signatureChanged", flag(signatureChanged)}});
}

} // namespace

PermissionsWiring::PermissionsWiring(Dependencies dependencies)
    : deps_(std::move(dependencies)) {}

PermissionsWiring::~PermissionsWiring() = default;

// --- Launch ---

Task<bool> PermissionsWiring::checkSignature(AppSignatureReading& reader, UserDefaults defaults) {
    // The coroutine is static and gets all it needs as arguments, so it does not touch the wiring
    // object while running off the main queue. The reader comes by reference and must outlive the
    // task.
    const AppSignature current = reader.current();
    const bool changed = AppSignatureStore(std::move(defaults)).compareAndStore(current);
    // A signature without a certificate hash is logged as ad hoc. That does not affect the result,
    // which carries only the comparison.
    logSignature(changed, !current.certificateSHA1);
    co_return changed;
}

void PermissionsWiring::setupPermissions() {
    launchSignatureCheck_ = spawn(deps_.background, checkSignature(deps_.signatureReader, deps_.defaults));

    subscriptions_.push_back(deps_.settings.dictationEnabled().sink(
        [this](bool enabled) { model().dictationEnabled().set(enabled); }));

    // The hook may be called after this object is gone; then there is nothing left to guard and
    // the answer is yes.
    model().hooks().canRestart = [weak = self_.weak()] {
        const PermissionsWiring* self = weak.get();
        return !self || self->canRestart();
    };

    // Any of the four inputs changing redraws the warnings; once now for the current values.
    const auto update = [this] { updatePermissionsMenuItem(); };
    subscriptions_.push_back(model().snapshot().observe([update](const auto&) { update(); }));
    subscriptions_.push_back(model().hasRead().observe([update](bool) { update(); }));
    subscriptions_.push_back(model().dictationEnabled().observe([update](bool) { update(); }));
    subscriptions_.push_back(deps_.settings.setupCompleted().observe([update](bool) { update(); }));
    update();

    // The observer does not open the window itself: it posts one more main-queue job, and the weak
    // token is resolved only when that job runs.
    openPermissionsObserver_ =
        deps_.notificationCenter.addObserver(std::string(velnorOpenPermissionsWindow), &deps_.mainQueue,
                                             [this, weak = self_.weak()](const Notification&) {
                                                 deps_.mainQueue.post([weak] {
                                                     if (PermissionsWiring* self = weak.get())
                                                         self->openPermissionsWindow();
                                                 });
                                             });

    // Queued after the hook and the observers are in place, so what this read changes reaches the
    // menu through them.
    deps_.mainQueue.post([weak = self_.weak()] {
        if (PermissionsWiring* self = weak.get())
            self->model().refresh();
    });
}

bool PermissionsWiring::canRestart() const {
    MeetingCoordinator& coordinator = deps_.coordinator();
    // A start still under way is asked about separately, because the state does not yet count as
    // recording then.
    if (coordinator.state().get().isRecording() || coordinator.isStartingRecording())
        return false;
    if (deps_.dictation.isProcessingClips && deps_.dictation.isProcessingClips())
        return false;
    return !(deps_.dictation.isRecording && deps_.dictation.isRecording());
}

// --- Menu ---

void PermissionsWiring::updatePermissionsMenuItem() {
    MenuItem* warning = deps_.permissionsWarningItem.get();
    // Without this item nothing below runs either, neither the call-detection refresh nor the
    // withdrawal of the dictation notice.
    if (!warning)
        return;
    PermissionsModel& permissions = model();
    std::optional<std::string> title;
    // Until setup is complete the title stays empty and the item hidden, however many permissions
    // are missing.
    if (deps_.settings.setupCompleted().get())
        title =
            PermissionsSummary::menuTitle(static_cast<std::ptrdiff_t>(permissions.missingRequired().size()));
    warning->setTitle(title.value_or(std::string()));
    warning->setHidden(!title);

    // Must follow setHidden above, since the call-detection item reads whether this one is hidden.
    refreshCallDetectionWarningItem();

    // Before the first read the statuses are no ground for withdrawing a notice.
    if (!permissions.hasRead().get())
        return;
    const bool dictationOff = !deps_.settings.dictationEnabled().get();
    // A missing isOff callback counts as off, so it does not withdraw the notice.
    const bool controllerActive = deps_.dictation.isOff && !deps_.dictation.isOff();
    const bool granted = permissions.status(PermissionKind::accessibility) == PermissionStatus::granted &&
                         permissions.status(PermissionKind::microphone) == PermissionStatus::granted;
    // Any one of the three is enough. With dictation on, its controller off and only the
    // microphone granted, none holds and the notice stays.
    if (dictationOff || controllerActive || granted)
        deps_.notifications.withdrawDictationUnavailable("permissionGranted");
}

void PermissionsWiring::refreshCallDetectionWarningItem() {
    MenuItem* item = deps_.callDetectionWarningItem.get();
    if (!item)
        return;
    const auto title = callDetectionTitle(deps_.callDetectionIssue ? deps_.callDetectionIssue()
                                                                   : CallRecordingWiring::Issue{});
    if (title)
        item->setTitle(*title);
    // One warning at a time: while the permissions warning is visible this item stays hidden, even
    // with a title set, and it can appear on a refresh after the other has gone.
    const bool permissionsWarningShown =
        deps_.permissionsWarningItem && !deps_.permissionsWarningItem->isHidden();
    item->setHidden(!title || permissionsWarningShown);
}

// --- The window ---

bool PermissionsWiring::isPermissionsWindowVisible() const {
    return deps_.permissionsWindow().isVisible();
}

void PermissionsWiring::openPermissionsWindow() {
    // Copies the switch before the window appears, so the model matches the settings even when the
    // subscription that mirrors it is not in place.
    model().dictationEnabled().set(deps_.settings.dictationEnabled().get());
    deps_.permissionsWindow().show();
}

void PermissionsWiring::schedulePermissionsAutoShow() {
    if (didSchedulePermissionsAutoShow_)
        return;
    // Set before the setup test, so a call made while setup is incomplete uses up the launch's
    // single attempt.
    didSchedulePermissionsAutoShow_ = true;
    if (!deps_.settings.setupCompleted().get())
        return;
    deps_.mainQueue.postAfter(autoShowDelay, [weak = self_.weak()] {
        if (PermissionsWiring* self = weak.get())
            spawn(self->deps_.mainQueue, autoShow(weak));
    });
}

Task<void> PermissionsWiring::runPermissionsAutoShow() {
    return autoShow(self_.weak());
}

Task<void> PermissionsWiring::autoShow(Weak weak) {
    PermissionsWiring* self = weak.get();
    if (!self)
        co_return;
    bool signatureChanged = false;
    // The handle is copied into the coroutine, so the wait does not depend on the member. Without
    // a started check the signature counts as unchanged.
    if (const TaskHandle<bool> check = self->launchSignatureCheck_; check.valid())
        signatureChanged = co_await check.value();
    if (!(self = weak.get()))
        co_return;
    // Awaited, so the decision rests on permissions read now rather than on those from launch.
    co_await self->model().refreshNow();
    if (!(self = weak.get()))
        co_return;

    // No suspension follows, so these references stay usable to the end without another lookup.
    PermissionsModel& permissions = self->model();
    const Dependencies& deps = self->deps_;
    const std::size_t missing = permissions.missingRequired().size();
    const bool show = PermissionsAutoShow::shouldShow(
        deps.settings.setupCompleted().get(), deps.isWizardVisible && deps.isWizardVisible(), missing,
        signatureChanged, !permissions.lostGrants().empty(), !(deps.isUserBusy && deps.isUserBusy()));
    logAutoShow(show, missing, signatureChanged);
    if (show)
        self->openPermissionsWindow();
}

// --- Dictation notice ---

void PermissionsWiring::setupDictationPermissionNotice() {
    const auto update = [this] { updatePermissionsMenuItem(); };
    if (deps_.dictation.observeState)
        subscriptions_.push_back(deps_.dictation.observeState(update));
    subscriptions_.push_back(deps_.settings.dictationEnabled().sink([update](bool) { update(); }));

    deps_.mainQueue.postAfter(dictationNoticeDelay, [weak = self_.weak()] {
        if (PermissionsWiring* self = weak.get())
            self->showDictationNotice();
    });
}

void PermissionsWiring::showDictationNotice() {
    // Queued ahead of the early returns below, so the model is re-read even when no notice is
    // shown.
    deps_.mainQueue.post([weak = self_.weak()] {
        if (PermissionsWiring* self = weak.get())
            self->model().refresh();
    });
    if (deps_.permissionsWindow().isVisible())
        return;
    const auto missing = [this] {
        return deps_.dictation.missingPermissions ? deps_.dictation.missingPermissions()
                                                  : std::vector<std::string>{};
    };
    if (!deps_.dictation.launchNotice)
        return;
    std::optional<std::string> text = deps_.dictation.launchNotice(missing());
    if (!text)
        return;
    VelLog::warn(VelLog::Category::system, "dictationPermissionMissing", {{"missing", joined(missing())}});
    // Drops one final full stop only: "No access." becomes "No access".
    if (text->ends_with('.'))
        text->pop_back();
    deps_.notifications.notifyDictationUnavailable(*text, deps_.clock.now());
}

} // namespace velnor

/*
 * Turns shortcut settings into registered hot keys and menu hints, and runs the timer that reminds
 * of a forgotten pause. Values are applied once directly and afterwards through subscriptions that
 * post each change to the main queue. A key press goes back through a weak handle to the recording
 * commands or the dictation callback. The pause timer is armed and disarmed from outside and
 * checks the coordinator again before it notifies.
 */
#include "App/Shell/ShortcutWiring.hpp"

#include "App/Meeting/MeetingCoordinator.hpp"
#include "App/Shell/RecordCommands.hpp"
#include "Platform/Menu.hpp"
#include "Services/Notifications/NotificationPosting.hpp"
#include "Services/Settings/LongDictationShortcut.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Services/Shortcuts/HotKeyManager.hpp"

#include <optional>
#include <utility>

namespace velnor {

namespace {

// Each new value of the setting, on the main queue: the current one is skipped and repeats of the last
// delivered one are dropped.
template <class T, class Apply>
Subscription followChanges(const SettingValue<T>& setting, Executor& main,
                           LifetimeToken<ShortcutWiring>::Weak weak, Apply apply) {
    // The last value sits behind a shared pointer because the lambda is not mutable and its copies
    // must share it. Only consecutive repeats are dropped: A, A, B, A posts A, B, A. The queue is
    // captured by reference, so it must outlive the subscription.
    return setting.observe([&main, weak, apply, last = std::make_shared<std::optional<T>>()](const T& value) {
        if (*last == value)
            return;
        *last = value;
        // The weak handle is resolved when the task runs, not when it is posted, so a change still
        // queued when the object is destroyed does nothing.
        main.post([weak, apply, value] {
            if (ShortcutWiring* self = weak.get())
                apply(*self, value);
        });
    });
}

} // namespace

ShortcutWiring::ShortcutWiring(Dependencies dependencies)
    : deps_(std::move(dependencies)) {}

ShortcutWiring::~ShortcutWiring() {
    pauseReminderTimer_.cancel();
}

void ShortcutWiring::registerGlobalHotKey() {
    SettingsManager& settings = deps_.settings;
    // The current values take effect before this call returns; later ones arrive through the
    // queue. Each call adds three subscriptions, which last until cancelSubscriptions() or
    // destruction.
    applyShortcut(ShortcutAction::record, settings.recordShortcut().get());
    applyShortcut(ShortcutAction::pause, settings.pauseShortcut().get());
    const Weak weak = self_.weak();
    subscriptions_.push_back(followChanges(settings.recordShortcut(), deps_.mainQueue, weak,
                                           [](ShortcutWiring& self, const AppShortcut& shortcut) {
                                               self.applyShortcut(ShortcutAction::record, shortcut);
                                           }));
    subscriptions_.push_back(followChanges(settings.pauseShortcut(), deps_.mainQueue, weak,
                                           [](ShortcutWiring& self, const AppShortcut& shortcut) {
                                               self.applyShortcut(ShortcutAction::pause, shortcut);
                                           }));
    applyLongDictationShortcut(settings.longDictationShortcut().get());
    subscriptions_.push_back(followChanges(settings.longDictationShortcut(), deps_.mainQueue, weak,
                                           [](ShortcutWiring& self, const LongDictationShortcut& shortcut) {
                                               self.applyLongDictationShortcut(shortcut);
                                           }));
}

void ShortcutWiring::applyShortcut(ShortcutAction action, AppShortcut shortcut) {
    // The status is shown by the settings window; a failed registration still leaves the menu's hint.
    (void)deps_.hotKeys.registerShortcut(action, shortcut, [action, weak = self_.weak()] {
        ShortcutWiring* self = weak.get();
        if (!self)
            return;
        if (action == ShortcutAction::record)
            self->deps_.commands.toggleRecording();
        else if (action == ShortcutAction::pause)
            self->deps_.commands.togglePause();
    });
    const auto& item = action == ShortcutAction::record ? deps_.recordingMenuItem : deps_.pauseMenuItem;
    if (item)
        item->setKeyEquivalent(menuKeyEquivalent(shortcut));
}

void ShortcutWiring::applyLongDictationShortcut(const LongDictationShortcut& shortcut) {
    // A standalone form is registered as a hot key. Without one the action is unregistered, so a
    // combination registered earlier does not stay active after the user switches to the other
    // form.
    if (const auto standalone = shortcut.standaloneShortcut()) {
        (void)deps_.hotKeys.registerShortcut(
            ShortcutAction::longDictation, *standalone, [weak = self_.weak()] {
                if (ShortcutWiring* self = weak.get(); self && self->deps_.triggerLongDictationCombo)
                    self->deps_.triggerLongDictationCombo();
            });
        return;
    }
    deps_.hotKeys.unregister(ShortcutAction::longDictation);
}

KeyEquivalent ShortcutWiring::menuKeyEquivalent(const AppShortcut& shortcut) {
    // Each modifier is one bit of the mask, tested on its own: a mask with the command and shift
    // bits set gives command and shift true, control and option false.
    const std::uint64_t mask = shortcut.menuModifierMask();
    return KeyEquivalent{.key = shortcut.menuKeyEquivalent(),
                         .command = (mask & ModifierFlag::command) != 0,
                         .control = (mask & ModifierFlag::control) != 0,
                         .option = (mask & ModifierFlag::option) != 0,
                         .shift = (mask & ModifierFlag::shift) != 0};
}

void ShortcutWiring::updatePauseReminder(bool paused) {
    if (paused) {
        // An armed timer is left alone, so repeated calls do not move the deadline: paused at 0 s
        // and reported again at 600 s, it still fires at 900 s.
        if (pauseReminderTimer_)
            return;
        pauseReminderTimer_ = deps_.mainQueue.postAfter(pauseReminderDelay, [weak = self_.weak()] {
            if (ShortcutWiring* self = weak.get())
                self->pauseReminderFired();
        });
        return;
    }
    // The member is emptied and the old handle cancelled in one step. The withdrawal below happens
    // even when no timer was armed, because the reminder may already have fired and left its
    // banner.
    std::exchange(pauseReminderTimer_, TimerHandle()).cancel();
    if (deps_.withdraw)
        deps_.withdraw("pause-reminder", "pause-reminder", "resumedOrStopped", false);
}

void ShortcutWiring::pauseReminderFired() {
    // A fired timer must not count as armed, or updatePauseReminder(true) would return early from
    // then on.
    pauseReminderTimer_ = TimerHandle();
    MeetingCoordinator& coordinator = deps_.coordinator();
    // The state is read again at firing time, so a recording that has been resumed or stopped
    // meanwhile gets no reminder.
    if (coordinator.state().get().isRecording() && coordinator.isPaused().get())
        deps_.notifications.notifyRecordingStillPaused();
}

} // namespace velnor

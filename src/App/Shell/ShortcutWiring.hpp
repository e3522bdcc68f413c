#pragma once

#include "Services/Settings/AppShortcut.hpp"
#include "Support/Clock.hpp"
#include "Support/Executor.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/Published.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velnor {

class HotKeyManager;
class MeetingCoordinator;
class MenuItem;
class NotificationPosting;
class RecordCommands;
class SettingsManager;
struct KeyEquivalent;
struct LongDictationShortcut;

// The shell's side of the global shortcuts: registers the record, pause and long-dictation shortcuts
// from the settings, follows their changes, shows them as key hints on the status menu, and reminds
// the user once when a recording stays paused. Main queue only; what it hands out holds it weakly.
class ShortcutWiring {
public:
    struct Dependencies {
        Executor& mainQueue;
        SettingsManager& settings;
        HotKeyManager& hotKeys;
        RecordCommands& commands;
        // The coordinator, made on first use; the reminder checks it is still paused.
        std::function<MeetingCoordinator&()> coordinator;
        NotificationPosting& notifications;
        // Removes one banner by identifier and topic (the notification manager's withdraw).
        std::function<void(const std::string& id, const std::string& topic, const std::string& reason,
                           bool force)>
            withdraw;
        // The status menu's record and pause rows; none when the menu has not been built.
        std::shared_ptr<MenuItem> recordingMenuItem;
        std::shared_ptr<MenuItem> pauseMenuItem;
        // The dictation controller's triggerLongDictationCombo; none does nothing.
        std::function<void()> triggerLongDictationCombo;
    };

    // A recording paused this long is brought to the user's attention once.
    static constexpr Duration pauseReminderDelay = std::chrono::seconds(900);

    explicit ShortcutWiring(Dependencies dependencies);
    ~ShortcutWiring();
    ShortcutWiring(const ShortcutWiring&) = delete;
    ShortcutWiring& operator=(const ShortcutWiring&) = delete;

    // The three shortcuts from the settings now, and again after each change of one of them.
    void registerGlobalHotKey();
    void applyShortcut(ShortcutAction action, AppShortcut shortcut);
    // Only the standalone form is a global hot key; the dictation-key form belongs to the key monitor.
    void applyLongDictationShortcut(const LongDictationShortcut& shortcut);

    // With the pause flag while a recording runs, with false when none runs.
    void updatePauseReminder(bool paused);
    bool isPauseReminderArmed() const { return static_cast<bool>(pauseReminderTimer_); }

    // Ends the settings subscriptions (at termination).
    void cancelSubscriptions() { subscriptions_.clear(); }

    // The menu's form of a shortcut.
    static KeyEquivalent menuKeyEquivalent(const AppShortcut& shortcut);

private:
    using Weak = LifetimeToken<ShortcutWiring>::Weak;

    void pauseReminderFired();

    Dependencies deps_;
    std::vector<Subscription> subscriptions_;
    TimerHandle pauseReminderTimer_;
    LifetimeToken<ShortcutWiring> self_{this};
};

} // namespace velnor

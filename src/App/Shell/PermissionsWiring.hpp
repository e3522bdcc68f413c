#pragma once

#include "App/Shell/CallRecordingWiring.hpp"
#include "Support/Async.hpp"
#include "Support/Clock.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/Published.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Task.hpp"
#include "Support/UserDefaults.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velnor {

class AppSignatureReading;
class Executor;
class MeetingCoordinator;
class MenuItem;
class NotificationCenter;
class NotificationPosting;
class PermissionsModel;
class PermissionsWindowController;
class SettingsManager;

// The shell's side of the privacy permissions: the launch signature check (did an update or a new
// signature make macOS forget the grants?), the permissions and call-detection warnings in the menu,
// the permissions window on request and once by itself after launch, the restart guard, and the
// dictation notice 5 s after launch. Main queue only; whatever it hands out holds it weakly.
class PermissionsWiring {
public:
    // What it needs of dictation; each may be left out (the answer given).
    struct Dictation {
        // The controller's state is off; none: true.
        std::function<bool()> isOff;
        // A clip is being recorded; none: false.
        std::function<bool()> isRecording;
        // Clips are still on their way to the text; none: false.
        std::function<bool()> isProcessingClips;
        // Calls back on every change of the controller's state until the subscription ends.
        std::function<Subscription(std::function<void()>)> observeState;
        // The dictation permissions missing now, by name ("accessibility", then "microphone").
        std::function<std::vector<std::string>()> missingPermissions;
        // The launch notice for the settings' switch, the controller's state and `missing`; none when
        // there is nothing to tell.
        std::function<std::optional<std::string>(const std::vector<std::string>& missing)> launchNotice;
    };

    struct Dependencies {
        Executor& mainQueue;
        Clock& clock;
        // Where the launch signature check runs (utility priority, off the main queue).
        Executor& background;
        SettingsManager& settings;
        // Made on first use.
        std::function<PermissionsModel&()> permissionsModel;
        std::function<PermissionsWindowController&()> permissionsWindow;
        std::function<MeetingCoordinator&()> coordinator;
        AppSignatureReading& signatureReader;
        // The standard suite: the last launch's signature.
        UserDefaults defaults;
        // Where "velnorOpenPermissionsWindow" is posted.
        NotificationCenter& notificationCenter;
        NotificationPosting& notifications;
        // The status menu's warnings; either may be absent.
        std::shared_ptr<MenuItem> permissionsWarningItem;
        std::shared_ptr<MenuItem> callDetectionWarningItem;
        // What call detection lacks; none: nothing.
        std::function<CallRecordingWiring::Issue()> callDetectionIssue;
        // A recording runs, a call is detected or a clip is dictated; none: false.
        std::function<bool()> isUserBusy;
        // The setup wizard's window is on screen; none: false.
        std::function<bool()> isWizardVisible;
        Dictation dictation;
        SystemLog logger{"com.velnor.app", "AppDelegate"};
    };

    static constexpr Duration autoShowDelay = std::chrono::milliseconds(1500);
    static constexpr Duration dictationNoticeDelay = std::chrono::seconds(5);
    static constexpr const char* callDetectionBothTitle =
        "⚠️ Детекция звонков: нет доступа к "
        "Универсальному доступу и к браузеру";
    static constexpr const char* callDetectionAccessibilityTitle =
        "⚠️ Детекция звонков: нет доступа к "
        "Универсальному доступу";
    static constexpr const char* callDetectionAutomationTitle =
        "⚠️ Детекция звонков: нет доступа к "
        "браузеру (Автоматизация)";

    explicit PermissionsWiring(Dependencies dependencies);
    ~PermissionsWiring();
    PermissionsWiring(const PermissionsWiring&) = delete;
    PermissionsWiring& operator=(const PermissionsWiring&) = delete;

    // Once per launch, at its end: the signature check, the model's inputs and restart guard, the
    // menu subscriptions, the open-window observer and a first re-read.
    void setupPermissions();
    // Once per launch: the dictation notice's menu subscriptions, and the notice itself 5 s later.
    void setupDictationPermissionNotice();
    void updatePermissionsMenuItem();
    void refreshCallDetectionWarningItem();
    void openPermissionsWindow();
    // Arms the automatic opening 1.5 s from now: once per launch, and only when setup is complete.
    void schedulePermissionsAutoShow();
    Task<void> runPermissionsAutoShow();

    // The answer the permissions model gets before relaunching the application: not while a recording
    // runs or starts, a clip is dictated, or dictated clips are still being recognised (their text
    // would be lost).
    bool canRestart() const;

    bool didSchedulePermissionsAutoShow() const { return didSchedulePermissionsAutoShow_; }
    bool isPermissionsWindowVisible() const;
    PermissionsWindowController& permissionsWindow() const { return deps_.permissionsWindow(); }
    // The launch signature check; invalid before setupPermissions().
    const TaskHandle<bool>& launchSignatureCheck() const { return launchSignatureCheck_; }

    // Ends the open-permissions observer (at termination).
    void removeObserver() { openPermissionsObserver_.reset(); }
    // Ends its subscriptions (at termination).
    void cancelSubscriptions() { subscriptions_.clear(); }

private:
    using Weak = LifetimeToken<PermissionsWiring>::Weak;

    static Task<bool> checkSignature(AppSignatureReading& reader, UserDefaults defaults);
    static Task<void> autoShow(Weak weak);
    void showDictationNotice();
    PermissionsModel& model() const { return deps_.permissionsModel(); }

    Dependencies deps_;
    TaskHandle<bool> launchSignatureCheck_;
    bool didSchedulePermissionsAutoShow_ = false;
    std::vector<Subscription> subscriptions_;
    Subscription openPermissionsObserver_;
    LifetimeToken<PermissionsWiring> self_{this};
};

} // namespace velnor

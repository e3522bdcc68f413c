// The launch sequence of the application delegate, step by step, each through the component that
// owns it.

#include "App/Shell/AppDelegate.hpp"
#include "App/Shell/AppDelegateShell.hpp"
#include "App/Shell/CallRecordingWiring.hpp"
#include "Detection/CallDetector.hpp"
#include "Dictation/DictationController.hpp"
#include "Notifications/NotificationManager.hpp"
#include "Platform/StatusItem.hpp"
#include "Services/Delivery/PollWorker.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Services/Settings/AudioRetention.hpp"
#include "Services/Settings/LaunchAtLogin.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Support/Async.hpp"
#include "Support/SystemLog.hpp"
#include "Views/MenuBarIcon.hpp"

namespace velnor {

namespace {

SystemLog launchLog() {
    return SystemLog("com.velnor.app", "AppDelegate");
}

} // namespace

// Runs once on the main queue, and the order of the steps matters because later ones use what
// earlier ones set up. Steps passed through step() can be taken over one by one by the launchStep
// option, while the plain calls between them run whenever the launch gets that far. The launch
// leaves phase_ at launchAborted or launched. After an abort no status item is presented and no
// service is started.
void AppDelegate::applicationDidFinishLaunching() {
    assertOnMainQueue();
    // 1. Start record.
    launchLog().notice("Velnor: launched");
    const BundleInfo& bundle = services_.platform.bundle;
    VelLog::info(VelLog::Category::system, "appStart",
                 {{"version", bundle.string(InfoKey::shortVersion).value_or("?")},
                  {"build", bundle.string(InfoKey::bundleVersion).value_or("?")}});

    // 2. The notification manager, with busy providers that answer from the snapshot (they are asked
    // on the posting thread) and as for a gone delegate once it is gone.
    NotificationManager& notifications = services_.notifications;
    notifications.noteLaunchStarted(services_.platform.clock.now());
    notifications.reconcileAtLaunch();
    // The providers hold the snapshot weakly, so they neither keep it alive nor touch the delegate
    // from the posting thread. Once the snapshot is gone, lock() gives null and both answer false.
    const std::weak_ptr<BusySnapshot> weakBusy = busy_;
    notifications.isQuietPeriod.set([weakBusy] {
        // A call alone is enough for a quiet period: with recording false and call true this
        // answers true, while isRecordingActive below answers false. The locked pointer keeps the
        // snapshot alive while both flags are read.
        const auto busy = weakBusy.lock();
        return busy && (busy->recording || busy->call);
    });
    notifications.isRecordingActive.set([weakBusy] {
        const auto busy = weakBusy.lock();
        return busy && busy->recording.load();
    });

    // 3. Crash reporting; a roll-back under way ends the launch here.
    if (hookedStep("setupCrashReporting") || shell_->updateCrash->setupCrashReporting()) {
        // A hook that answers true for setupCrashReporting also lands here, because the || then
        // skips the real setup. This differs from step(), where a true answer only skips the one
        // step and the launch goes on.
        phase_ = Phase::launchAborted;
        launchLog().notice("launch ended: a roll-back to the previous version is under way");
        return;
    }
    Shell& shell = *shell_;

    // 4. Public configuration, not awaited.
    startPublicConfigFetch();
    // 5. In-process observers.
    step("observeAuthorizationNotices", [&] { shell.deviceToken->observeReauthorization(); });

    // 6. Presence.
    installEditMenu();
    shell.statusItem->setImage(MenuBarIcon::idle(MenuBarIcon::statusBarSize));
    shell.statusItem->setToolTip("Velnor");
    presented_ = true;

    // 7. Menu and observers. The rows were made with the shell, for the components that keep them.
    step("buildMenu", [&] { shell.statusMenu->buildMenu(); });
    step("observeState", [&] { shell.statusMenu->observeState(); });
    step("observeKeychainState", [&] { shell.deviceToken->observeKeychainState(); });
    step("registerGlobalHotKey", [&] { shell.shortcuts->registerGlobalHotKey(); });
    step("configureNotifications", [&] { shell.notificationActions->configureNotifications(); });
    step("configureStorage", [&] { shell.storageWiring->configureStorage(); });

    // 8. Storage migration.
    step("runLaunchMigration", [&] { shell.storageWiring->runLaunchMigration(); });

    // 9. Poll-worker providers.
    installKeepAudioProvider();
    // The provider is asked later by the menu, so it holds the delegate weakly. A gone delegate
    // gives nullopt, the same answer as a mode that is not set.
    step("startMyTranscriptsMenu", [&] {
        shell.myTranscripts->start(services_.pollWorker,
                                   [weak = self_.weak()]() -> std::optional<std::string> {
                                       const AppDelegate* self = weak.get();
                                       return self ? self->settings_->serverInstanceMode() : std::nullopt;
                                   });
    });

    // 10. Device token, not awaited.
    step("startDeviceTokenBootstrap", [&] { shell.deviceToken->startDeviceTokenBootstrap(); });

    // 11. Services.
    step("setupUpdates", [&] { shell.updateCrash->setupUpdates(); });
    // Has to come before followCallsForBusySnapshot(), which asks whether detection has started
    // and, if not, relies on its own setup observer being registered after the one from this
    // wiring.
    callRecording_->startCallDetectionOncePermitted();
    followCallsForBusySnapshot();
    step("setupSleepHandling", [&] { shell.sleepWake->setupSleepHandling(); });
    step("setupWakeHandling", [&] { shell.sleepWake->setupWakeHandling(); });
    step("startNetworkWatching", [&] { shell.storageWiring->startNetworkWatching(); });
    step("setupScreenLockHandling", [&] { shell.sleepWake->setupScreenLockHandling(); });

    // 12. Finishing.
    step("applyLaunchAtLoginDefault", [&] { applyLaunchAtLoginDefault(); });
    observeDictationHistory();
    step("setupDictationPermissionNotice",
         [&] { shell.permissionsWiring->setupDictationPermissionNotice(); });
    step("setupPermissions", [&] { shell.permissionsWiring->setupPermissions(); });
    // Marks the end of the synchronous steps only. The configuration fetch and the device token
    // work started above may still be running.
    phase_ = Phase::launched;
}

// The coroutine lambda captures nothing and takes the weak token and the server as parameters.
// Parameters are kept in the coroutine frame, whereas captures would be lost with the local
// closure when this method returns, before the answer arrives.
void AppDelegate::startPublicConfigFetch() {
    auto fetch = [](LifetimeToken<AppDelegate>::Weak weak, ServerClient& server) -> Task<void> {
        PublicConfigWithServer answer;
        try {
            answer = co_await server.fetchPublicConfigWithServer();
        } catch (...) {
            // The configuration is fetched again at the next launch; nothing to tell.
            co_return;
        }
        // The delegate may have gone while the request was in flight, so the weak token is read
        // only after the await, and the answer is dropped if it is empty.
        if (AppDelegate* self = weak.get())
            self->settings_->rememberPublicConfig(answer.config, answer.serverURL);
    };
    spawn(mainQueue_, fetch(self_.weak(), services_.server));
}

// Audio is kept unless the setting is exactly deleteAfterProcessing. A gone delegate also answers
// true, so that a setting nobody can read any more never leads to deletion.
void AppDelegate::installKeepAudioProvider() {
    services_.pollWorker.configureKeepAudioProvider([weak = self_.weak()] {
        const AppDelegate* self = weak.get();
        return !self || self->settings_->audioRetention().get() != AudioRetention::deleteAfterProcessing;
    });
}

// The history arrives as a reference that need not outlast the callback, so the posted task takes
// a copy. The menu is rebuilt in that task on the main queue, where the delegate is looked up
// again.
void AppDelegate::observeDictationHistory() {
    subscriptions_.push_back(dictationController().history().observe(
        [&main = mainQueue_, weak = self_.weak()](const std::vector<std::string>& history) {
            main.post([weak, history] {
                if (AppDelegate* self = weak.get())
                    self->rebuildDictationHistoryMenu(history);
            });
        }));
}

// Keeps the busy snapshot up to date when a call starts by wrapping the detector's onCallStarted.
// If detection is already running the wrapping happens at once. Otherwise it waits for the setup
// to be completed, because the wiring's own callback has to be in place before it can be wrapped.
void AppDelegate::followCallsForBusySnapshot() {
    const auto follow = [](AppDelegate& self) {
        CallDetector& detector = *self.callDetector_;
        // The existing handler is moved into the new closure before the assignment replaces it,
        // and it runs first on each call. Wrapping twice would nest the closures and refresh the
        // snapshot twice per call, which is why followingCalls_ guards the delayed path.
        detector.onCallStarted = [handled = std::move(detector.onCallStarted),
                                  weak = self.self_.weak()](const DetectedCall& call) {
            if (handled)
                handled(call);
            if (AppDelegate* delegate = weak.get())
                delegate->refreshBusySnapshot();
        };
    };
    if (callRecording_->isDetectionStarted()) {
        follow(*this);
        return;
    }
    // The wiring installs the detector's callbacks in a main-queue task of its own once setup is
    // complete; this observer comes after the wiring's, so its task runs after that one.
    subscriptions_.push_back(
        settings_->setupCompleted().observe([follow, weak = self_.weak()](bool completed) {
            if (!completed)
                return;
            AppDelegate* self = weak.get();
            if (!self || self->followingCalls_)
                return;
            // Set before the task is posted, so that values of true, false and true again queue
            // just one wrapping.
            self->followingCalls_ = true;
            self->mainQueue_.post([follow, weak] {
                if (AppDelegate* delegate = weak.get();
                    delegate && delegate->callRecording_->isDetectionStarted())
                    follow(*delegate);
            });
        }));
}

// True means the hook has taken the step over. Without a hook the answer is false and the normal
// step runs.
bool AppDelegate::hookedStep(std::string_view step) {
    return options_.launchStep && options_.launchStep(step);
}

// Calls run before returning, or not at all, so the lambdas at the call sites may capture locals
// such as shell by reference.
void AppDelegate::step(std::string_view name, const std::function<void()>& run) {
    if (!hookedStep(name))
        run();
}

void AppDelegate::applyLaunchAtLoginDefault() {
    services_.launchAtLogin.applyDefaultIfNeeded(*settings_, LaunchAtLogin::defaultAppliesToThisBuild);
}

void AppDelegate::rebuildDictationHistoryMenu(const std::vector<std::string>& history) {
    shell_->statusMenu->rebuildDictationHistoryMenu(history);
}

} // namespace velnor

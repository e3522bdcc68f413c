#pragma once

#include "Detection/BrowserScriptRunning.hpp"
#include "Permissions/PermissionHistory.hpp"
#include "Permissions/PermissionsSnapshot.hpp"
#include "Platform/PrivacyAccess.hpp"
#include "Support/Async.hpp"
#include "Support/Clock.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/Published.hpp"
#include "Support/Task.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class AppRelaunching;
class Executor;
class NotificationCenter;
class PermissionsReader;
class SystemAudioPermissionChecking;
class SystemSettingsOpening;
class TCCResetting;

// The permissions as the permissions window, the wizard and the status menu see them: the latest
// reading, the effective status of each permission (Accessibility through the history, automation
// from the running browsers), what is missing or was lost, and what each row offers. Readings run one
// at a time with at most one repeat; live updates re-read every interval and on the system's hints.
// Main queue only; its tasks and observers hold it weakly.
class PermissionsModel {
public:
    static constexpr Duration accessibilityDelay = std::chrono::milliseconds(250);
    static constexpr Duration systemAudioCheckTimeout = std::chrono::seconds(5);
    // Posted on the default centre when the application became active.
    static constexpr std::string_view didBecomeActiveNotification =
        "NSApplicationDidBecomeActiveNotification";
    static constexpr std::string_view restartRefusedNotice =
        "Идёт запись или диктовка — перезапустить Velnor можно после неё.";

    struct Dependencies {
        Executor& mainQueue;
        PermissionHistory history;
        SystemSettingsOpening& settingsOpener;
        TCCResetting& tccReset;
        SystemAudioPermissionChecking& systemAudio;
        // Where activation and the system-audio change arrive.
        NotificationCenter& defaultCenter;
        // Where the system announces Accessibility trust changes.
        NotificationCenter& distributedCenter;
        bool dictationEnabled = false;
    };

    // What an owner may replace; the platform's defaults come from live().
    struct Hooks {
        std::function<std::set<std::string>()> runningBundleIDs;
        std::function<Task<PermissionsSnapshot>(std::set<std::string>)> readSnapshot;
        std::function<CaptureAuthorization()> microphoneAuthorizationStatus;
        // The completion runs on the main queue.
        std::function<void(std::function<void(bool)>)> requestMicrophoneAccess;
        // Shows the prompt when asked to and not trusted; answers the trust.
        std::function<bool(bool)> requestAccessibilityPrompt;
        // The completion runs on the main queue.
        std::function<void(std::function<void(bool)>)> requestNotificationAccess;
        // May show the system's consent prompt; settles when the question is settled.
        std::function<Task<BrowserAutomationState>(std::string)> requestBrowserAutomation;
        // None: always.
        std::function<bool()> canRestart;
        AppRelaunching* relauncher = nullptr;
        std::filesystem::path bundle;
        // After the user answered a system prompt.
        std::function<void()> onPromptAnswered;
    };

    // The platform's answers: the reader's live readings, the privacy gates, the notification
    // centre's request and the browsers' consent prompt on `background`. Each completion hops to
    // `mainQueue`. All outlive the model.
    static Hooks live(Executor& mainQueue, Executor& background, PermissionsReader& reader,
                      PrivacyAccess& privacy, BrowserScriptRunning& browsers,
                      std::function<void(std::function<void(bool)>)> requestNotificationAccess);

    PermissionsModel(Dependencies dependencies, Hooks hooks);
    ~PermissionsModel();
    PermissionsModel(const PermissionsModel&) = delete;
    PermissionsModel& operator=(const PermissionsModel&) = delete;

    Hooks& hooks() { return hooks_; }
    PermissionHistory& history() { return deps_.history; }

    // Published state.
    Published<bool>& dictationEnabled() { return dictationEnabled_; }
    PublishedView<PermissionsSnapshot> snapshot() { return PublishedView<PermissionsSnapshot>(snapshot_); }
    PublishedView<bool> hasRead() { return PublishedView<bool>(hasRead_); }
    PublishedView<std::optional<PermissionKind>> resetCandidate() {
        return PublishedView<std::optional<PermissionKind>>(resetCandidate_);
    }
    PublishedView<std::optional<std::string>> notice() {
        return PublishedView<std::optional<std::string>>(notice_);
    }
    PublishedView<std::set<std::string>> busyIDs() { return PublishedView<std::set<std::string>>(busyIDs_); }
    PublishedView<std::optional<SystemAudioNote>> systemAudioNote() {
        return PublishedView<std::optional<SystemAudioNote>>(systemAudioNote_);
    }
    // Bumped when something unpublished the statuses depend on changed (the history).
    PublishedView<std::uint64_t> changes() { return PublishedView<std::uint64_t>(changes_); }

    // Queries.
    PermissionStatus status(PermissionKind kind) const;
    PermissionRequirement requirement(PermissionKind kind) const;
    // Required and not granted, in kind order (system audio only when denied); empty before a reading.
    std::vector<PermissionKind> missingRequired() const;
    // Granted once, not now; empty before a reading.
    std::vector<PermissionKind> lostGrants() const;
    std::optional<PermissionAction> primaryAction(PermissionKind kind) const;
    std::optional<PermissionAction> action(const BrowserPermission& browser) const;
    std::optional<std::string> hint(PermissionKind kind) const;
    bool canReset(PermissionKind kind) const;
    bool isBusy(std::string_view id) const { return busyIDs_.get().contains(std::string(id)); }
    bool isLive() const { return liveTask_.valid(); }
    bool hasReadNow() const { return hasRead_.get(); }
    // The owner's restart guard; true without one.
    bool canRestart() const { return !hooks_.canRestart || hooks_.canRestart(); }
    bool isReading() const { return readInFlight_; }

    // Refreshing.
    void refresh();
    Task<void> refreshNow();
    void startLiveUpdates(Duration interval);
    void stopLiveUpdates();

    // Publishes one reading and remembers its grants.
    void apply(const PermissionsSnapshot& reading);

    // Actions: each row's and browser's button, the system-audio check, resets with their
    // confirmation, and the restart.
    void perform(PermissionKind kind);
    void perform(const BrowserPermission& browser);
    void requestMicrophone(bool afterReset);
    void requestAccessibility();
    void requestNotifications();
    Task<void> requestAutomation(std::string bundleID, bool force);
    void checkSystemAudio();
    Task<void> runSystemAudioCheck();
    void askReset(PermissionKind kind);
    void cancelReset() { resetCandidate_.set(std::nullopt); }
    void confirmReset();
    Task<void> performReset(PermissionKind kind);
    static std::string resetConfirmationTitle(PermissionKind kind);
    static std::string resetConfirmationMessage(PermissionKind kind);
    // Relaunches unless a recording or dictation runs; then it only sets the notice.
    bool restart();
    void clearNotice() { notice_.set(std::nullopt); }

private:
    using Weak = LifetimeToken<PermissionsModel>::Weak;

    static Task<void> refreshLoop(Weak weak);
    static Task<void> liveLoop(Weak weak, Duration interval);
    static Task<void> delayedRefresh(Weak weak, Duration delay);
    static Task<void> recheckSystemAudio(Weak weak);
    void observe(NotificationCenter& center, std::string_view name, Duration delay);
    void refreshSoon(Duration delay);
    void objectWillChange() { changes_.set(changes_.get() + 1); }
    static Task<void> automationRequest(Weak weak, std::string bundleID, bool force);
    static Task<void> systemAudioCheck(Weak weak);
    static Task<void> probeSystemAudioAndShow(Weak weak);
    static Task<void> reset(Weak weak, PermissionKind kind);
    void promptAnswered();
    void setBusy(const std::string& id, bool busy);
    void patchSnapshot(const std::function<void(PermissionsSnapshot&)>& change);

    Dependencies deps_;
    Hooks hooks_;
    Published<PermissionsSnapshot> snapshot_;
    Published<bool> hasRead_{false};
    Published<bool> dictationEnabled_;
    Published<std::optional<PermissionKind>> resetCandidate_;
    Published<std::optional<std::string>> notice_;
    Published<std::set<std::string>> busyIDs_;
    Published<std::optional<SystemAudioNote>> systemAudioNote_;
    Published<std::uint64_t> changes_{0};

    bool readInFlight_ = false;
    bool readAgain_ = false;
    TaskHandle<void> liveTask_;
    TaskHandle<void> delayedRefresh_;
    std::vector<Subscription> observers_;
    LifetimeToken<PermissionsModel> self_{this};
};

} // namespace velnor

#pragma once

#include "Services/Delivery/ServerReachability.hpp"
#include "Services/Tokens/DeviceTokenState.hpp"
#include "Support/Clock.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Task.hpp"

#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace velnor {

class AlertPresenter;
class CallSessionPolicy;
class Executor;
class MeetingCoordinator;
class SettingsManager;

// Why a recording may not start now.
struct RecordBlockReason {
    enum class Kind {
        serverUnconfirmed, // the server does not confirm this device (`server` says how)
        checkingPairing,   // the device token has not been read yet
        keychainUnavailable,
        nameMissing,
        notPaired,
        modelMissing,
        serverOffline, // the last poll did not reach the server; recording goes on
        none,
    };
    Kind kind = Kind::none;
    ServerReachability server = ServerReachability::requiresPairing; // serverUnconfirmed only

    static RecordBlockReason of(Kind kind) { return {kind, ServerReachability::requiresPairing}; }
    static RecordBlockReason serverUnconfirmed(ServerReachability server) {
        return {Kind::serverUnconfirmed, server};
    }
    friend bool operator==(const RecordBlockReason& a, const RecordBlockReason& b) {
        return a.kind == b.kind && (a.kind != Kind::serverUnconfirmed || a.server == b.server);
    }
};

// The case name, with the payload of serverUnconfirmed: "serverUnconfirmed(requiresPairing)".
std::string toString(const RecordBlockReason& reason);

// The user's recording commands (record or stop, pause or resume) and the single answer to whether a
// recording may start now. Owned by the application delegate; main queue only. The commands return at
// once and do their work in main-queue tasks that hold the object weakly.
class RecordCommands {
public:
    // What the block reason is computed from.
    struct Inputs {
        DeviceTokenState tokenState;
        std::string userName;
        bool isPaired = false;
        bool modelReady = false;
        ServerReachability reachability = ServerReachability::network;
        bool hasAttemptedPoll = false;
    };

    // The shell around the commands; each may be left out (nothing happens, or the answer given).
    struct Shell {
        // A shortcut probe runs (the shortcut manager); none: false.
        std::function<bool()> isProbingShortcut;
        // Brings the application to the front before an alert.
        std::function<void()> activate;
        // A start or stop failed: error icon, "Ошибка: " status line, record item back to "Начать запись",
        // running-time timer stopped.
        std::function<void(const std::string& description)> showStartFailure;
        // Starts the device-token bootstrap again.
        std::function<void()> retryKeychainAccess;
        // The setup-required alert.
        std::function<void(bool paired)> notifySetupRequired;
        // Re-reads the permissions, without waiting.
        std::function<void()> refreshPermissions;
        std::function<void()> openPermissionsWindow;
        // The microphone permission is denied or restricted; none: false.
        std::function<bool()> microphoneDenied;
        std::function<void()> openMicrophoneSettings;
        // Asks the user to pair again (posts the needs-reauthorization notification).
        std::function<void()> requestReauthorization;
    };

    struct Dependencies {
        Executor& mainQueue;
        Clock& clock;
        SettingsManager& settings;
        // The coordinator, made on first use.
        std::function<MeetingCoordinator&()> coordinator;
        // The poll worker's reachability and whether it has polled at all.
        std::function<ServerReachability()> reachability;
        std::function<bool()> hasAttemptedPoll;
        CallSessionPolicy& callSession;
        AlertPresenter& alerts;
        // The customer edition keeps the token in a "key" rather than the keychain.
        bool customerEdition = false;
        Shell shell;
        SystemLog logger{"com.velnor.app", "AppDelegate"};
    };

    // Commands closer together than this are one press.
    static constexpr Duration debounce = std::chrono::milliseconds(200);

    explicit RecordCommands(Dependencies dependencies);
    RecordCommands(const RecordCommands&) = delete;
    RecordCommands& operator=(const RecordCommands&) = delete;

    // The first check that applies, in order: token unreadable, token not read yet, name, pairing,
    // model, then the server gate.
    static RecordBlockReason recordBlockReason(const Inputs& inputs);
    static RecordBlockReason serverGate(ServerReachability reachability, bool answerKnown);
    static bool canRecord(const Inputs& inputs);
    // The short reason inside the "recording did not start" banners; none when it needs no words.
    static std::optional<std::string> blockText(const RecordBlockReason& reason, bool customerEdition);
    // "ключу привязки" in the customer edition, else "Связке ключей".
    static std::string tokenStoreName(bool customerEdition);

    Inputs inputs() const;
    RecordBlockReason recordBlockReason() const { return recordBlockReason(inputs()); }
    bool canRecord() const { return canRecord(inputs()); }
    std::optional<std::string> recordBlockReasonText() const;
    // A recording runs, paused or not.
    bool isMeetingRecording() const;

    void toggleRecording();
    void togglePause();
    // Starts with system audio; when its permission is refused, offers the permissions window or the
    // microphone alone. True when a recording was started.
    Task<bool> startRecordingAskingAboutSystemAudio();
    // The alert that explains `reason`, if it has one.
    Task<void> notifyRecordBlocked(RecordBlockReason reason);
    // The alert for a failed start or stop.
    Task<void> showRecordingBlockedAlert(std::exception_ptr error);

    std::optional<Date> lastToggleAt() const { return lastToggleAt_; }
    std::optional<Date> lastPauseToggleAt() const { return lastPauseToggleAt_; }
    bool pauseToggleInFlight() const { return pauseToggleInFlight_; }

private:
    using Weak = LifetimeToken<RecordCommands>::Weak;

    static Task<void> startOrStop(Weak weak);
    static Task<void> runPauseToggle(Weak weak);
    static Task<void> presentBlocked(Weak weak, RecordBlockReason reason);
    void failedStart(const std::exception_ptr& error);
    void activate() const;
    bool isProbing() const;

    Dependencies deps_;
    std::optional<Date> lastToggleAt_;
    std::optional<Date> lastPauseToggleAt_;
    bool pauseToggleInFlight_ = false;
    LifetimeToken<RecordCommands> self_{this};
};

} // namespace velnor

#pragma once

#include "Detection/DetectedCall.hpp"
#include "Support/Clock.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/Published.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Task.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class CallDetector;
class CallSessionPolicy;
class Executor;
class MeetingCoordinator;
class MicActivityMonitor;
class NotificationPosting;
class RecordCommands;
class SettingsManager;

// The shell's side of call detection: starts the detector once setup is done, keeps it and the
// microphone monitor in step with the watch settings, and turns calls into recordings: a started call
// records by itself or is offered, an ended one stops the recording it started. Main queue only;
// whatever it hands out holds it weakly.
class CallRecordingWiring {
public:
    // The detection-health warning last shown in the menu.
    struct Issue {
        bool accessibility = false;
        bool automation = false;
        friend bool operator==(const Issue&, const Issue&) = default;
    };

    struct Dependencies {
        Executor& mainQueue;
        Clock& clock;
        SettingsManager& settings;
        CallDetector& detector;
        // None until the monitor is built for this platform.
        MicActivityMonitor* monitor = nullptr;
        CallSessionPolicy& callSession;
        NotificationPosting& notifications;
        std::function<MeetingCoordinator&()> coordinator;
        RecordCommands& commands;
        // The update controller re-evaluates its quiet moment; none without one.
        std::function<void()> busyStateChanged;
        std::function<void()> refreshPermissions;
        // The menu's call-detection warning item.
        std::function<void()> refreshWarningItem;
        // The free-text debug log; none writes nothing.
        std::function<void(std::string_view)> debugLog;
        SystemLog logger{"com.velnor.app", "AppDelegate"};
    };

    // How long the stop after a call waits for a start still under way to settle.
    static constexpr Duration startSettleTimeout = std::chrono::seconds(30);

    explicit CallRecordingWiring(Dependencies dependencies);
    ~CallRecordingWiring();
    CallRecordingWiring(const CallRecordingWiring&) = delete;
    CallRecordingWiring& operator=(const CallRecordingWiring&) = delete;

    // Now when setup is complete, else the first time it becomes so; once per launch.
    void startCallDetectionOncePermitted();
    bool isDetectionStarted() const { return detectionStarted_; }
    void syncMicEnabledServices();
    void updateCallDetectionWarning(const DetectionHealth& health);
    const Issue& callDetectionIssue() const { return issue_; }

    // The detector's callbacks.
    void callStarted(const DetectedCall& call);
    void callEnded();

    // Ends its subscriptions (at termination).
    void cancelSubscriptions() { subscriptions_.clear(); }

private:
    using Weak = LifetimeToken<CallRecordingWiring>::Weak;

    void setupCallDetection();
    void startAutomaticRecording(const DetectedCall& call);
    void retryPendingStart();
    static Task<void> autoStart(Weak weak, DetectedCall call);
    static Task<void> stopAfterCall(Weak weak);

    Dependencies deps_;
    bool detectionStarted_ = false;
    Issue issue_;
    // A call whose automatic start waited for the device token to be read.
    std::optional<DetectedCall> pendingAutoStart_;
    std::vector<Subscription> subscriptions_;
    LifetimeToken<CallRecordingWiring> self_{this};
};

} // namespace velnor

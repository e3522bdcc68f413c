#pragma once

#include "Support/Clock.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Task.hpp"

#include <functional>

namespace velnor {

class AlertPresenter;
class CallDetector;
class CurrentAppleEvent;
class Executor;
class HotKeyManager;
class MeetingCoordinator;
class MicActivityMonitor;
class PollWorker;

// The application's way out: a quit while a meeting records asks the user first (unless the system is
// shutting down), stops the recording the normal way and lets the application go once the stop is done,
// never later than 5 s after the request; the termination itself stops the services in one fixed
// order. Main queue only.
class TerminationSequence {
public:
    enum class TerminateReply { terminateNow, terminateCancel, terminateLater };

    struct Dependencies {
        Executor& mainQueue;
        std::function<MeetingCoordinator&()> coordinator;
        // Whether the coordinator has been made; none: it always has. A launch that ended early made
        // none, and a quit does not make one only to ask and stop it.
        std::function<bool()> hasCoordinator;
        AlertPresenter& alerts;
        const CurrentAppleEvent& appleEvent;
        // The system announced a power-off (the sleep handling's flag); none: false.
        std::function<bool()> isSystemPoweringOff;
        // Brings the application to the front, ignoring other applications, before the alert.
        std::function<void()> activate;
        // The answer to a quit that was answered terminateLater: true lets the application terminate,
        // false keeps it running. Called exactly once per such quit.
        std::function<void(bool terminate)> replyToApplicationShouldTerminate;

        // The termination steps, in order; a hook left out is a step without its subsystem.
        std::function<void(double waitForClips)> shutDownDictation;
        // The reauthorization, device-revoked and open-permissions observers.
        std::function<void()> removeObservers;
        std::function<void()> stopPermissionsLiveUpdates;
        CallDetector& detector;
        // None until the monitor is built for this platform.
        MicActivityMonitor* monitor = nullptr;
        PollWorker& pollWorker;
        // The update controller's installOnQuitIfSafe and stop; none without an update controller.
        std::function<void()> installUpdateOnQuitIfSafe;
        std::function<void()> stopUpdateController;
        std::function<void()> stopCrashReporter;
        // The system crash subscriber's unregister; none without one.
        std::function<void()> unregisterCrashSubscriber;
        std::function<void()> endCrashReporterCleanly;
        // The menu's running-time timer.
        std::function<void()> stopTimer;
        HotKeyManager& hotKeys;
        // Ends every settings and state subscription of the shell.
        std::function<void()> cancelSubscriptions;
        SystemLog logger{"com.velnor.app", "AppDelegate"};
    };

    // The longest a quit waits for the recording's stop.
    static constexpr Duration quitTimeout = std::chrono::seconds(5);
    // The longest termination waits for dictation clips still being recognised.
    static constexpr double dictationClipWait = 3;

    explicit TerminationSequence(Dependencies dependencies);
    ~TerminationSequence();
    TerminationSequence(const TerminationSequence&) = delete;
    TerminationSequence& operator=(const TerminationSequence&) = delete;

    TerminateReply applicationShouldTerminate();
    // The quit is asked for again while the first one still waits for the user's answer: the recording
    // is stopped without asking, as for the system's own quit, and the waiting quit is answered when the
    // stop is done (at most 5 s). Nothing more while a stop already runs.
    void forceQuit();
    void applicationWillTerminate();
    // Closing the last window (settings, setup wizard, permissions) never quits the application.
    static bool applicationShouldTerminateAfterLastWindowClosed() { return false; }

private:
    using Weak = LifetimeToken<TerminationSequence>::Weak;

    static Task<void> askThenStop(Weak weak);
    bool coordinatorExists() const { return !deps_.hasCoordinator || deps_.hasCoordinator(); }
    void stopThenReply();
    static Task<void> stopForQuit(Weak weak);

    // Where the quit answered terminateLater stands.
    enum class PendingQuit { none, asking, stopping };

    Dependencies deps_;
    PendingQuit pending_ = PendingQuit::none;
    LifetimeToken<TerminationSequence> self_{this};
};

} // namespace velnor

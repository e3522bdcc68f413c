#pragma once

#include "Support/Clock.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/Published.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Task.hpp"

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace velnor {

class CallDetector;
class CallSessionPolicy;
class Executor;
class MeetingCoordinator;
class NotificationPosting;
class PollWorker;
class ProcessingQueue;
class RecordCommands;
class SessionState;
class SettingsManager;
class SystemPower;
class SystemSleepGate;

// The shell through sleep, wake and screen lock: a recording running at sleep is stopped the normal way
// before the system may sleep; after the wake the user is told, offered a new recording, or one starts
// by itself, and interrupted recordings are swept into processing. Main queue only; whatever it hands
// out holds it weakly.
class SleepWakeHandling {
public:
    // Queues the interrupted recordings found in the recording folders (the housekeeping sweeper's
    // sweep, main queue) leaving out the bases being written; answers how many it queued.
    using OrphanSweep =
        std::function<Task<int>(ProcessingQueue& queue, std::set<std::string> excludedBases, Date now)>;

    struct Dependencies {
        Executor& mainQueue;
        Clock& clock;
        SystemSleepGate& sleepGate;
        // Wake and power-off.
        SystemPower& power;
        SessionState& session;
        SettingsManager& settings;
        std::function<MeetingCoordinator&()> coordinator;
        PollWorker& pollWorker;
        CallDetector& detector;
        CallSessionPolicy& callSession;
        // Whether a recording may start now (recordBlockReasonText).
        RecordCommands& commands;
        NotificationPosting& notifications;
        // None sweeps nothing.
        OrphanSweep sweepOrphans;
        // The update controller's re-evaluation of its quiet window; none without an update controller.
        std::function<void()> wokeFromSleep;
        std::function<void()> quietWindowSourceChanged;
        SystemLog logger{"com.velnor.app", "AppDelegate"};
    };

    // How long the stop before sleep lets a start under way settle.
    static constexpr Duration sleepStartSettleTimeout = std::chrono::seconds(6);
    static constexpr double wakePollDelay = 3;
    // The system's own tasks after a wake come first (audio devices, network).
    static constexpr Duration recoveryDelay = std::chrono::seconds(5);

    explicit SleepWakeHandling(Dependencies dependencies);
    ~SleepWakeHandling();
    SleepWakeHandling(const SleepWakeHandling&) = delete;
    SleepWakeHandling& operator=(const SleepWakeHandling&) = delete;

    // Each once at launch, in this order.
    void setupSleepHandling();
    void setupWakeHandling();
    void setupScreenLockHandling();

    Task<void> recoverRecordingAfterSleep();

    bool isScreenLocked() const;
    // Set once the system announced a power-off; never cleared.
    bool isSystemPoweringOff() const { return isSystemPoweringOff_; }
    // A recording was stopped for sleep and the wake after it has not run yet.
    bool pendingSleepStopNotice() const { return pendingSleepStopNotice_; }

    // Ends its subscriptions (at termination).
    void cancelSubscriptions() { subscriptions_.clear(); }

private:
    using Weak = LifetimeToken<SleepWakeHandling>::Weak;

    void willSleep(std::function<void()> completion);
    void didWake();
    static Task<void> stopForSleep(Weak weak, std::function<void()> completion);
    static Task<void> afterWake(Weak weak);
    static Task<void> recover(Weak weak);

    Dependencies deps_;
    bool pendingSleepStopNotice_ = false;
    bool isSystemPoweringOff_ = false;
    std::vector<Subscription> subscriptions_;
    LifetimeToken<SleepWakeHandling> self_{this};
};

} // namespace velnor

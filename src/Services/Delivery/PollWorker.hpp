#pragma once

// The one object that talks to the organisation's server on a schedule: every 300 s, and also after
// network changes, wakes, pairing and on request, it polls, learns whether the server is reachable and
// still accepts this device, takes over the two switches the server controls, reports a pending
// update-health signal, hands the server's tasks to their handlers and, after every poll that got an
// answer, drains the transcript queue and then the audio-upload queue.

#include "Services/Delivery/ServerReachability.hpp"
#include "Services/Delivery/UpdateHealthSignalStore.hpp"
#include "Support/Async.hpp"
#include "Support/Clock.hpp"
#include "Support/Dates.hpp"
#include "Support/Executor.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/Published.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Task.hpp"
#include "Support/UserDefaults.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velnor {

class DeadLetterQueue;
class FileSystem;
class NotificationCenter;
class NotificationPosting;
class PendingAudioUploadQueue;
class PendingTranscriptQueue;
class ServerClient;
class StorageLocations;
class Uuid;
struct PendingAudioUploadEntry;
struct PendingTranscriptEntry;
struct PollTask;

class PollWorker final {
public:
    static constexpr Duration interval = std::chrono::seconds(300);
    static constexpr Duration extraPollCooldown = std::chrono::seconds(10);
    // A queued delivery is given up on at this attempt (its retry count plus one).
    static constexpr std::int64_t attemptLimit = 10;

    static constexpr std::string_view serverAsrEnabledKey = "serverAsrEnabled";
    static constexpr std::string_view diagnosticsEnabledKey = "serverDiagnosticsEnabled";

    // What the worker talks to. Everything must outlive it.
    struct Dependencies {
        // Every member runs here, the timer and the drains included; its clock is the worker's.
        Executor& mainQueue;
        ServerClient& serverClient;
        PendingTranscriptQueue& pendingTranscriptQueue;
        PendingAudioUploadQueue& pendingAudioUploadQueue;
        DeadLetterQueue& deadLetterQueue;
        // The standard suite: the two server switches.
        UserDefaults defaults;
        // The update health signal it reports and clears (UpdateHealthSignalStore::shared() in the
        // application); none: one over `defaults`.
        std::optional<UpdateHealthSignalStore> healthSignals;
        // Finds recordings that moved to another folder since they were queued.
        const StorageLocations& storageLocations;
        FileSystem& fileSystem;
        // Where the re-upload converts tracks (it blocks its thread), and the folder of its WAV files.
        Executor& conversionQueue;
        std::filesystem::path temporaryFolder;
        // Gets "com.velnor.app.deviceRevoked" and "com.velnor.app.needsReauthorization".
        NotificationCenter& notificationCenter;
        // The zone recording names were stamped in.
        TimeZone timeZone = TimeZone::current();
        Duration interval = PollWorker::interval;
        Duration extraPollCooldown = PollWorker::extraPollCooldown;
    };

    explicit PollWorker(Dependencies dependencies);
    ~PollWorker();
    PollWorker(const PollWorker&) = delete;
    PollWorker& operator=(const PollWorker&) = delete;

    // The process's worker, as the composition root installed it (SharedInstance).
    static PollWorker& shared();

    // Where the drains' recording-result banners go. Until one is installed they are logged only: the
    // composition root builds the worker before the notification manager exists.
    void setNotifications(NotificationPosting* notifications);

    // Published state; read and observed on the main queue.
    Published<ServerReachability>& reachability() { return reachability_; }
    Published<bool>& hasAttemptedPoll() { return hasAttemptedPoll_; }
    Published<std::optional<Date>>& lastPolledAt() { return lastPolledAt_; }
    Published<bool>& serverAsrEnabled() { return serverAsrEnabled_; }
    Published<bool>& diagnosticsEnabled() { return diagnosticsEnabled_; }

    // Polls at once (the first poll holds the worker) and then every interval; nothing when scheduled.
    void start();
    // Schedules the timer without polling now; nothing when scheduled.
    void ensureScheduled();
    // Forgets the timer; a poll, a drain or a waiting extra poll already under way is not cancelled.
    void stop();
    bool isScheduled() const { return static_cast<bool>(timer_); }

    // One poll. A call while a poll runs asks for one more and returns when the running task ends,
    // without draining. Otherwise, after a poll that got an answer, the queues are drained: awaited
    // with `waitForDrain`, in a task of its own without.
    Task<void> pollOnce(bool waitForDrain);
    // The settings window's connection check: pollOnce(false).
    Task<void> checkHealthy();
    // One extra poll after `delay` seconds, at least `extraPollCooldown` after the previous extra poll
    // started; one pending at a time absorbs the rest. Only while scheduled.
    void requestExtraPoll(std::string_view reason, double delay, Date now);
    // Puts every dead letter back into the transcript queue and, when one moved, polls (and drains).
    std::size_t retryDeadLetters();
    std::size_t deadLetterCount();

    // Whether local audio is kept after a re-send succeeded; true until another is installed.
    void configureKeepAudioProvider(std::function<bool()> provider);

    std::function<void(std::int64_t transcriptId)> onTranscriptReady;
    std::function<void()> onServerAnswersAgain;
    // Called on the main queue after a drain has ended, with isDrainingQueues() false again.
    std::function<void()> onQueuesDrained;

    bool isDrainingQueues() const { return isDrainingQueues_; }

    // Drains both queues once, transcripts first; nothing when a drain runs already.
    Task<void> drainQueues();

private:
    using Weak = LifetimeToken<PollWorker>::Weak;

    void scheduleTimer();
    // Starts a main-queue task that polls (and drains) unless the worker is gone by then.
    void spawnPoll();
    static Task<void> pollLoop(Weak weak);
    static Task<void> extraPoll(Weak weak, double delay);
    Task<bool> performPoll();
    void applyFailure(const std::exception_ptr& error, ServerReachability previous);
    void dispatch(const PollTask& task);
    void handleTranscriptReady(const PollTask& task);
    void handleTranscriptFailed(const PollTask& task);
    static std::map<std::string, std::string> networkFailContext(const std::exception_ptr& error);

    Task<void> drainPendingQueue();
    Task<void> drainPendingAudioUploadQueue();
    void moveToDeadLetter(const PendingTranscriptEntry& entry, const std::string& lastError,
                          const std::string& userReason);
    // The result banner of a recording, named by its start time.
    void notifyResult(const Uuid& jobId, const std::optional<std::string>& audioURLText, Date enqueuedAt,
                      bool sent, const std::string& reason);

    Date now() const { return clock_.now(); }
    void assertOnMainQueue() const;

    Dependencies deps_;
    Clock& clock_;
    SystemLog logger_;
    UpdateHealthSignalStore healthSignals_;
    NotificationPosting* notifications_ = nullptr;
    std::function<bool()> keepAudioProvider_;

    Published<ServerReachability> reachability_{ServerReachability::network};
    Published<bool> hasAttemptedPoll_{false};
    Published<std::optional<Date>> lastPolledAt_{std::nullopt};
    Published<bool> serverAsrEnabled_;
    Published<bool> diagnosticsEnabled_;

    TimerHandle timer_;
    // The running poll task; valid only while it runs.
    TaskHandle<void> pollTask_;
    bool pollRerunRequested_ = false;
    bool lastPollSucceeded_ = false;
    std::optional<Date> lastExtraPollAt_;
    bool extraPollPending_ = false;
    bool isDrainingQueues_ = false;

    // Timers and tasks hold this weakly: work that finds the worker gone does nothing.
    LifetimeToken<PollWorker> self_{this};
};

} // namespace velnor

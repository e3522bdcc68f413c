#pragma once

#include "Services/Housekeeping/AudioRetentionCleaner.hpp"
#include "Services/Housekeeping/OrphanRecordingSweeper.hpp"
#include "Services/Housekeeping/QueuedOwnership.hpp"
#include "Services/Settings/AudioRetention.hpp"
#include "Support/Async.hpp"
#include "Support/Calendar.hpp"
#include "Support/Clock.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/Task.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velnor {

class Executor;
class StorageLocations;

// Carries out the retention setting for the choices with an age limit: a first pass shortly after
// launch, then one a day. A pass deletes the audio of delivered recordings older than the cut-off in
// slices, off the main queue, and gives way as soon as the application is busy with recordings: a busy
// start is retried after busyRetryInterval, and a pass that becomes busy stops between two slices.
// Recordings that a job or a queue holds are left alone. State and providers belong to the main queue,
// except what the delivery queues hold: that is read with each slice's deletions, off the main queue, so
// that long queues never hold the main queue.
class AudioRetentionScheduler {
public:
    struct Configuration {
        std::function<AudioRetention()> retention;
        // Whether a pass may start at the time given (the grace period is over).
        std::function<bool(Date)> mayStart;
        // A text postpones the pass by busyRetryInterval.
        std::function<std::optional<std::string>()> busyReason;
        // What jobs and the recording in progress own; run on the main queue before each slice.
        std::function<Task<OrphanRecordingSweeper::Ownership>()> ownership;
        // What the delivery queues hold; called on the background queue right before each slice's
        // deletions (it reads the queue files). None: only `ownership` counts. Like `locations`, what
        // it reads outlives the pass.
        std::function<std::shared_ptr<const OwnershipIndex>()> queuedOwnership;
        const StorageLocations* locations = nullptr;
        std::function<Date()> now;
        Calendar calendar = Calendar::current();
        Duration interval = std::chrono::seconds(86'400);
        Duration busyRetryInterval = std::chrono::seconds(600);
        Duration launchDelay = std::chrono::seconds(20);
        int batchSize = 20;
        // The loop's queue, and the queue of the file work; without both no pass ever runs.
        Executor* mainQueue = nullptr;
        Executor* background = nullptr;
    };

    // Why a pass did no file work.
    struct Skip {
        enum class Kind { noAgeLimit, busy, graceNotOver, alreadyRunning };
        Kind kind = Kind::noAgeLimit;
        AudioRetention retention = AudioRetention::forever; // noAgeLimit
        std::string reason;                                 // busy
        static Skip noAgeLimit(AudioRetention retention) { return {Kind::noAgeLimit, retention, {}}; }
        static Skip busy(std::string reason) {
            return {Kind::busy, AudioRetention::forever, std::move(reason)};
        }
        static Skip graceNotOver() { return {Kind::graceNotOver, AudioRetention::forever, {}}; }
        static Skip alreadyRunning() { return {Kind::alreadyRunning, AudioRetention::forever, {}}; }
        friend bool operator==(const Skip&, const Skip&) = default;
    };

    struct Outcome {
        std::optional<Skip> skipped; // none: the pass ran
        AudioRetentionCleaner::Report report;
        bool interrupted = false;
        static Outcome skip(Skip why) { return {std::move(why), {}, false}; }
        static Outcome finished(AudioRetentionCleaner::Report report, bool interrupted) {
            return {std::nullopt, report, interrupted};
        }
        friend bool operator==(const Outcome&, const Outcome&) = default;
    };

    explicit AudioRetentionScheduler(Configuration configuration)
        : configuration_(std::move(configuration)) {}
    // Ends the loop.
    virtual ~AudioRetentionScheduler();
    AudioRetentionScheduler(const AudioRetentionScheduler&) = delete;
    AudioRetentionScheduler& operator=(const AudioRetentionScheduler&) = delete;

    // Starts the loop once; later calls do nothing.
    virtual void start();
    bool isStarted() const { return loop_.valid(); }
    // True while a pass does file work.
    virtual bool isRunning() const { return running_; }
    const Configuration& configuration() const { return configuration_; }

    // One pass; `reason` ("launch", "daily") only goes into the log. Main queue.
    Task<Outcome> runPass(std::string reason);

private:
    using Weak = LifetimeToken<AudioRetentionScheduler>::Weak;

    static Task<void> runLoop(Weak weak);
    static Task<Outcome> pass(Weak weak, std::string reason);

    Configuration configuration_;
    bool running_ = false;
    TaskHandle<void> loop_;
    LifetimeToken<AudioRetentionScheduler> self_{this};
};

} // namespace velnor

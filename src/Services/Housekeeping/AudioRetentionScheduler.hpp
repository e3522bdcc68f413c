#pragma once

#include "Services/Housekeeping/OrphanRecordingSweeper.hpp"
#include "Services/Settings/AudioRetention.hpp"
#include "Support/Clock.hpp"
#include "Support/Dates.hpp"
#include "Support/Task.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace velnor {

class StorageLocations;

// Deletes the audio of delivered recordings once the retention period is over, in batches, a first
// pass shortly after launch and then daily. Until the deletion itself is built no pass ever runs:
// start() only notes that the loop was asked for, and nothing is deleted.
class AudioRetentionScheduler {
public:
    struct Configuration {
        std::function<AudioRetention()> retention;
        // Whether a pass may start at the time given.
        std::function<bool(Date)> mayStart;
        // A text postpones the pass by busyRetryInterval.
        std::function<std::optional<std::string>()> busyReason;
        // What jobs and queues still own; run on the main queue.
        std::function<Task<OrphanRecordingSweeper::Ownership>()> ownership;
        const StorageLocations* locations = nullptr;
        std::function<Date()> now;
        TimeZone zone = TimeZone::current();
        Duration interval = std::chrono::seconds(86'400);
        Duration busyRetryInterval = std::chrono::seconds(600);
        Duration launchDelay = std::chrono::seconds(20);
        int batchSize = 20;
    };

    explicit AudioRetentionScheduler(Configuration configuration)
        : configuration_(std::move(configuration)) {}
    virtual ~AudioRetentionScheduler() = default;
    AudioRetentionScheduler(const AudioRetentionScheduler&) = delete;
    AudioRetentionScheduler& operator=(const AudioRetentionScheduler&) = delete;

    // Starts the loop once; later calls do nothing.
    virtual void start() { started_ = true; }
    bool isStarted() const { return started_; }
    // True while a pass runs.
    virtual bool isRunning() const { return false; }
    const Configuration& configuration() const { return configuration_; }

    // The notice about the new default period: "Аудио старше 30 дней теперь удаляется — …", with the
    // first pass's date (in the user's zone) when a grace period holds it back.
    static std::string migrationNotice(std::optional<Date> graceUntil, const TimeZone& zone);

private:
    Configuration configuration_;
    bool started_ = false;
};

} // namespace velnor

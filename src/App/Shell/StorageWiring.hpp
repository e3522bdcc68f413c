#pragma once

#include "Services/Housekeeping/AudioRetentionScheduler.hpp"
#include "Services/Housekeeping/OrphanRecordingSweeper.hpp"
#include "Services/Storage/StorageController.hpp"
#include "Support/Clock.hpp"
#include "Support/Dates.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/Published.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Task.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class AlertPresenter;
class DeadLetterQueue;
class Executor;
class MeetingCoordinator;
class MenuItem;
class NetworkWatcher;
class NotificationPosting;
class PendingAudioUploadQueue;
class PendingTranscriptQueue;
class RelocationGate;
class SettingsManager;

// The shell's side of the recordings folder, housekeeping and the network: tells the storage controller
// what keeps recordings busy, shows its notices in the menu and an alert, runs the launch migration and
// after it the orphan sweep and the retention scheduler, shows the retention notice, and asks for a poll
// when the network changes. Main queue only; whatever it hands out holds it weakly.
class StorageWiring {
public:
    using Notice = StorageController::Notice;

    // What keeps recordings busy, as the shell sees it.
    struct BusyState {
        bool recording = false;         // the meeting coordinator records (paused too)
        bool startingRecording = false; // it is starting one
        bool stoppingRecording = false; // it is stopping one
        bool processingJobs = false;    // the processing queue holds jobs
        bool deliveringQueues = false;  // the poll worker drains the delivery queues
    };

    // A menu item's look: hidden, or shown with its title and tool tip.
    struct ItemLook {
        bool visible = false;
        std::string title;
        std::string toolTip;
        friend bool operator==(const ItemLook&, const ItemLook&) = default;
    };

    struct Dependencies {
        Executor& mainQueue;
        Clock& clock;
        SettingsManager& settings;
        StorageController& storage;
        // The coordinator, made on first use.
        std::function<MeetingCoordinator&()> coordinator;
        // The coordinator is stopping a recording; none: false.
        std::function<bool()> isStoppingRecording;
        // The poll worker drains the delivery queues; none: false.
        std::function<bool()> isDrainingQueues;
        // The poll worker's extra poll (reason, delay in seconds, now); none asks nothing.
        std::function<void(std::string_view reason, double delay, Date now)> requestExtraPoll;
        NotificationPosting& notifications;
        PendingTranscriptQueue& pendingTranscripts;
        PendingAudioUploadQueue& pendingAudioUploads;
        DeadLetterQueue& deadLetters;
        RelocationGate& relocationGate;
        OrphanRecordingSweeper& sweeper;
        // Where the retention passes do their file work; none runs no pass.
        Executor* retentionQueue = nullptr;
        // Builds the retention scheduler from its configuration; none builds the plain one.
        std::function<std::unique_ptr<AudioRetentionScheduler>(AudioRetentionScheduler::Configuration)>
            makeRetentionScheduler;
        // None until the platform has one.
        NetworkWatcher* networkWatcher = nullptr;
        AlertPresenter& alerts;
        // Brings the application to the front before an alert.
        std::function<void()> activate;
        // Opens the settings window at its general tab.
        std::function<void()> openSettings;
        // The status menu's items this keeps: made hidden by the menu.
        std::shared_ptr<MenuItem> storageNoticeMenuItem;
        std::shared_ptr<MenuItem> recordingsFallbackMenuItem;
        std::shared_ptr<MenuItem> audioRetentionNoticeMenuItem;
        // Whether the data folder existed when the process started.
        bool internalFolderExistedAtLaunch = false;
        // The user's zone, for the dates in notices.
        std::function<TimeZone()> timeZone = [] { return TimeZone::current(); };
        SystemLog logger{"com.velnor.app", "AppDelegate"};
    };

    static constexpr std::string_view fallbackTitle =
        "⚠ Папка записей недоступна — запись идёт в папку по умолчанию";
    // Longer notice titles are cut to this many characters and "…".
    static constexpr std::size_t noticeTitleLimit = 70;

    explicit StorageWiring(Dependencies dependencies);
    ~StorageWiring();
    StorageWiring(const StorageWiring&) = delete;
    StorageWiring& operator=(const StorageWiring&) = delete;

    // The first reason that applies, in the order of the fields; none when nothing is busy.
    static std::optional<std::string> busyReason(const BusyState& state);
    // The storage notice item: line breaks as spaces, cut after 70 characters, "⚠ " before a problem,
    // the full text as tool tip; hidden without a notice.
    static ItemLook noticeItem(const std::optional<Notice>& notice);
    static ItemLook fallbackItem(const std::optional<std::string>& fallback);

    // Gives the storage controller the settings and the busy answer, and follows its notices and the
    // retention notice in the menu. Once, after the menu exists.
    void configureStorage();
    void refreshStorageMenuItems(const std::optional<Notice>& notice,
                                 const std::optional<std::string>& fallback);
    void storageNoticeClicked();
    // The legacy migration; when it has ended (at once when there is nothing to do), the orphan sweep
    // runs and then the retention scheduler starts.
    void runLaunchMigration();
    // Sweeps the recordings folders into the processing queue, leaving alone the recording being made
    // (the migration may end long after call detection started one); the number recovered.
    Task<int> sweepOrphansAtLaunch();
    // Made on first use.
    AudioRetentionScheduler& audioRetentionScheduler();
    void audioRetentionNoticeClicked();
    void startNetworkWatching();

    // The three busy answers: of the pipeline, for the storage controller, for the retention pass.
    std::optional<std::string> pipelineBusyReason();
    std::optional<std::string> storageBusyReason();
    std::optional<std::string> retentionBusyReason();
    // What jobs and the recording in progress own, for the retention pass (the delivery queues it reads
    // off the main queue).
    Task<OrphanRecordingSweeper::Ownership> ownership();

    // Ends its subscriptions (at termination).
    void cancelSubscriptions() { subscriptions_.clear(); }

private:
    using Weak = LifetimeToken<StorageWiring>::Weak;

    static Task<void> afterLaunchMigration(Weak weak);
    static Task<int> sweepAtLaunch(Weak weak);
    static Task<void> presentStorageNotice(Weak weak, Notice notice);
    static Task<void> presentRetentionNotice(Weak weak);
    static Task<OrphanRecordingSweeper::Ownership> ownershipOf(Weak weak);
    Task<int> sweepExcluding(std::set<std::string> activeBases);
    AudioRetentionScheduler::Configuration retentionConfiguration();
    void assertOnMainQueue() const;

    Dependencies deps_;
    bool configured_ = false;
    std::unique_ptr<AudioRetentionScheduler> retentionScheduler_;
    std::vector<Subscription> subscriptions_;
    LifetimeToken<StorageWiring> self_{this};
};

} // namespace velnor

#pragma once

#include "Services/Delivery/PendingAudioUploadQueue.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Services/Notifications/NotificationPosting.hpp"
#include "Services/Storage/RecordingJobState.hpp"
#include "Support/Clock.hpp"
#include "Support/Dates.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Task.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velnor {

class DeadLetterQueue;
class Executor;
class FileSystem;
class ProcessingQueue;
class RelocationGate;
class StorageLocations;

// Finds recordings whose capture or processing a crash, a quit or sleep interrupted, and hands them
// back: two tracks without a delivered transcript go into the processing queue again, a transcript
// stuck between the merge and the send queue goes into the send queue. Only the job state beside each
// recording is remembered between sweeps; after three attempts a recording is given up with one banner.
//
// The snapshot of what owns recordings, the decisions and the enqueues run on the main queue in that
// order; the walks of the folders and the audio-file opens, which hang on a volume that stops
// answering, run on the background queue. Nothing of a recording that something owns is changed.
class OrphanRecordingSweeper {
public:
    // How far back launch and wake look for interrupted recordings.
    static constexpr Duration standardTtl = std::chrono::seconds(2'592'000);
    static constexpr Duration reachabilityTimeout = std::chrono::milliseconds(1500);
    // Tracks written to within this time may still be recorded.
    static constexpr Duration minimumQuietTime = std::chrono::seconds(60);
    // Without done markers, a recording is checked for readable tracks only within this window.
    static constexpr Duration unmarkedWindow = std::chrono::seconds(604'800);
    static constexpr std::int64_t giveUpThreshold = 3;

    using GaveUpRecording = NotificationPosting::GaveUpRecording;
    // Shows the give-up banner; `told` answers (on any thread) whether the user was told.
    using GaveUpHandler = std::function<void(const GaveUpRecording&, std::function<void(bool told)> told)>;
    using QueueUnwritableHandler = std::function<void(const std::string& reason)>;

    // The notification manager's give-up and queue-unwritable banners, the handlers the shell passes.
    static GaveUpHandler gaveUpBanner(NotificationPosting& notifications);
    static QueueUnwritableHandler queueUnwritableBanner(NotificationPosting& notifications);

    // One recoverable recording of a folder.
    struct OrphanPair {
        std::string baseName;
        std::filesystem::path micURL;
        // For a microphone-only recording, where the system track would be.
        std::filesystem::path systemURL;
        // The newest modification time of its tracks.
        Date createdAt{};
        friend bool operator==(const OrphanPair&, const OrphanPair&) = default;
    };

    enum class Role { mic, system, transcript };

    // What the walk collected for one base name in one folder.
    struct Group {
        std::optional<std::filesystem::path> mic;
        std::optional<std::filesystem::path> system;
        bool hasTranscript = false;
        std::optional<Date> newestMtime;
    };

    // What already takes care of recordings, so that neither the sweep nor the retention pass takes them.
    struct Ownership {
        // What owner() names.
        static constexpr std::string_view inProcessing =
            "it is in the processing queue or still being recorded";
        static constexpr std::string_view inSendQueue = "its transcript is waiting in the send queue";
        static constexpr std::string_view inDeadLetters =
            "it is in the dead-letter list — only «Повторить отправку» sends it again";
        static constexpr std::string_view inUploadQueue = "its audio is waiting in the upload queue";

        std::set<std::string> bases; // in the processing queue, or being recorded
        std::vector<PendingTranscriptEntry> transcriptEntries;
        std::vector<PendingAudioUploadEntry> audioEntries;
        std::vector<PendingTranscriptEntry> deadLetterEntries;

        // Who owns the base name: the first of the processing queue or recording, the send queue, the
        // dead letters and the upload queue; none when nobody does.
        std::optional<std::string> owner(std::string_view base) const;
        // Whether the entry is the recording's: its job id, its request's client job id (canonical
        // upper-case text) or its audio file's base name.
        static bool entry(const PendingTranscriptEntry& entry, std::string_view base, const Uuid& id);
        static bool entry(const PendingAudioUploadEntry& entry, std::string_view base, const Uuid& id);
    };

    struct Decision {
        struct Owned {
            std::string owner;
        };
        struct GiveUp {
            RecordingJobState state;
        };
        struct Recover {};
        std::variant<Owned, GiveUp, Recover> value;
    };

    struct Environment {
        Executor& mainQueue;
        // Walks folders and opens audio files.
        Executor& background;
        FileSystem& fileSystem;
        RelocationGate& relocationGate;
        // Answers whether a folder answers within the time given.
        std::function<Task<bool>(std::filesystem::path, Duration)> isReachable;
        // The zone of the start times in base names.
        std::function<TimeZone()> timeZone = [] { return TimeZone::current(); };
        SystemLog logger{"com.velnor.app", "OrphanRecordingSweeper"};
    };

    // One sweep: where to look, where to queue, and what to leave alone.
    struct Request {
        std::filesystem::path directory;
        std::vector<std::filesystem::path> extraDirectories;
        ProcessingQueue& into;
        Date now;
        Duration ttl = standardTtl;
        PendingTranscriptQueue& pendingTranscripts;
        PendingAudioUploadQueue& pendingAudioUploads;
        DeadLetterQueue& deadLetters;
        // Base names of recordings still being written: never orphans.
        std::set<std::string> excludingBases;
        GaveUpHandler onGaveUp;
        QueueUnwritableHandler onQueueUnwritable;
    };

    // What the walk of one folder found, gathered off the main queue.
    struct FolderScan;

    explicit OrphanRecordingSweeper(Environment environment);
    virtual ~OrphanRecordingSweeper();
    OrphanRecordingSweeper(const OrphanRecordingSweeper&) = delete;
    OrphanRecordingSweeper& operator=(const OrphanRecordingSweeper&) = delete;

    // Main queue. The number of recordings queued again (orphans plus stuck sends).
    virtual Task<int> sweep(Request request);

    // The file's base name and role by its suffix ("_mic.caf", "_system.caf", "_transcript.json").
    static std::optional<std::pair<std::string, Role>> parse(std::string_view name);
    // Nobody owns it: fewer than three attempts recover it, more give it up.
    static Decision decide(const OrphanPair& pair, const Ownership& ownership, FileSystem& fileSystem);
    // The local start time in a base name ("recording_" + yyyyMMdd_HHmmss, a counter after it ignored).
    static std::optional<Date> startDate(std::string_view baseName, const TimeZone& zone);
    // The frame count of a readable audio file with at least one frame. Blocks on a hung volume.
    static std::optional<std::int64_t> usableFrames(const std::filesystem::path& file,
                                                    FileSystem& fileSystem);
    // Seconds of audio; 0 when unknown. Blocks on a hung volume.
    static double audioDurationSeconds(const std::filesystem::path& file);
    // The regular files under `folder` with their modification times (none when unreadable), in the
    // walk's order; hidden items and the insides of packages left out, no link followed. Empty when the
    // folder cannot be listed. Blocks on a hung volume.
    struct WalkItem {
        std::filesystem::path path;
        std::optional<Date> modified;
    };
    static std::vector<WalkItem> walk(const std::filesystem::path& folder, FileSystem& fileSystem);

private:
    struct FolderChoice {
        std::filesystem::path folder;
        // The current folder may be missing (nothing recorded yet); the others are walked only when they
        // exist.
        bool mustExist = false;
    };

    static Task<int> run(std::shared_ptr<OrphanRecordingSweeper> self, Request request);
    Task<int> sweepNow(Request request);
    Task<std::vector<FolderScan>> scanFolders(std::vector<FolderChoice> folders, Date now, Duration ttl,
                                              Ownership ownership);
    std::vector<OrphanPair> judgeGroups(const FolderScan& scan, Date now, Duration ttl,
                                        const Ownership& owned);
    void giveUp(const std::string& base, Date startedAt, const std::filesystem::path& micURL,
                const std::filesystem::path& systemURL, bool retryable, const RecordingJobState& state,
                const GaveUpHandler& onGaveUp);
    int recoverStuckSends(const FolderScan& scan, const Request& request, const Ownership& snapshot);

    Environment env_;
};

} // namespace velnor

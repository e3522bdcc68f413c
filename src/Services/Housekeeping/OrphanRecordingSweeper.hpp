#pragma once

#include "Services/Delivery/PendingAudioUploadQueue.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Support/Clock.hpp"

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace velnor {

class DeadLetterQueue;
class ProcessingQueue;

// Finds recordings whose processing a crash or sleep interrupted and queues them again. Until the
// recovery itself is built this finds nothing: every sweep recovers 0 recordings and touches no file.
class OrphanRecordingSweeper {
public:
    // How far back launch and wake look for interrupted recordings.
    static constexpr Duration standardTtl = std::chrono::seconds(2'592'000);

    // What still owns recordings, so that neither the sweep nor the retention pass takes them.
    struct Ownership {
        std::set<std::string> bases; // busy in the pipeline, or the recording being made
        std::vector<PendingTranscriptEntry> transcriptEntries;
        std::vector<PendingAudioUploadEntry> audioEntries;
        std::vector<PendingTranscriptEntry> deadLetterEntries;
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
    };

    virtual ~OrphanRecordingSweeper() = default;

    // Main queue. The number of recordings queued again (orphans plus interrupted sends).
    virtual int sweep(const Request& request);
};

} // namespace velnor

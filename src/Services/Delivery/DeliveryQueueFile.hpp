#pragma once

// The part the delivery queues share: a JSON list of entries in one file of the data folder, guarded by
// one non-recursive lock, read whole and written whole by every operation (nothing is cached, so a
// change made by adoption or another operation is seen at once), whose audio paths storage maps after
// a folder move and whose older copies it adopts. Each queue derives from
// DeliveryQueueFile<itself, its entry> (the two pending queues through PendingDeliveryQueue) and gives
// its file name, label and Traits. The members are defined and instantiated in DeliveryQueueFile.cpp
// for the three delivery queues; another queue adds its instantiation there.

#include "Services/Storage/QueueFile.hpp"
#include "Services/Storage/QueueFileAdoption.hpp"
#include "Support/Clock.hpp"
#include "Support/FileURL.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Uuid.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

namespace velnor {

class FileSystem;

// `Queue` is the derived class: it has the constants `fileName` and `label` and a public constructor
// (file URL, FileSystem&, Clock&).
template <class Queue, class Entry> class DeliveryQueueFile {
public:
    // What tells one queue from another besides its file name and label.
    struct Traits {
        // The logger's category.
        const char* logCategory;
        // See QueueFileAdoption::Queue.
        std::string_view notAQueueMessage;
        std::string_view adoptedMessage;
        Uuid (*key)(const Entry&);
        bool (*rewrite)(Entry&, const FileURLMapping&);
    };

    DeliveryQueueFile(const DeliveryQueueFile&) = delete;
    DeliveryQueueFile& operator=(const DeliveryQueueFile&) = delete;

    // The process's queue (in the data folder), as the composition root installed it (SharedInstance).
    static Queue& shared();

    const std::filesystem::path& fileURL() const { return fileURL_; }
    // Grows with every change this object makes to its file or to what it remembers beside it, so that a
    // reader that keeps a copy of the entries knows when to read them again. Any thread.
    std::uint64_t revision() const { return revision_.load(); }

    // Maps the audio paths of every entry; returns how many entries changed. Never throws.
    std::size_t rewriteAudioPaths(const FileURLMapping& map);
    // Adopts the entries of an older folder's file of this queue (QueueFileAdoption::adopt), duplicates
    // told by Traits::key; returns how many were added.
    std::size_t adoptEntries(const std::filesystem::path& oldFile, const FileURLMapping& rewriteAudio);

protected:
    // The queue kept in `fileURL`; the file is not read here.
    DeliveryQueueFile(std::filesystem::path fileURL, FileSystem& fileSystem, Clock& clock,
                      const Traits& traits);
    ~DeliveryQueueFile() = default;

    // The helpers below are called with lock_ held.
    QueueFile::Loaded<Entry> load() {
        removeStaleTemporariesOnce();
        return QueueFile::load<Entry>(fileURL_, Queue::label, clock_.now(), fileSystem_);
    }
    // Logs a failure ("queueSaveFailed") and answers false.
    bool save(const std::vector<Entry>& entries) {
        changed();
        return QueueFile::save(entries, fileURL_, Queue::label, fileSystem_);
    }
    // Throws the first failure.
    void write(const std::vector<Entry>& entries) {
        changed();
        QueueFile::write(entries, fileURL_, fileSystem_);
    }
    // Counts a change (see revision()).
    void changed() { ++revision_; }

    Date now() const { return clock_.now(); }
    const SystemLog& logger() const { return logger_; }

    // Serialises every load-modify-save of the file (and what a queue keeps beside it).
    std::mutex lock_;

private:
    QueueFileAdoption::Queue<Entry> description();
    // A save that a kill interrupted leaves a whole copy of the queue beside it; the first load of the
    // file removes those. lock_ is held.
    void removeStaleTemporariesOnce();

    std::filesystem::path fileURL_;
    FileSystem& fileSystem_;
    Clock& clock_;
    Traits traits_;
    SystemLog logger_;
    bool temporariesRemoved_ = false;
    std::atomic<std::uint64_t> revision_{0};
};

} // namespace velnor

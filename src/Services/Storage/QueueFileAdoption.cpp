/*
 * Brings the entries of an old queue file into the current one and remaps the file URLs stored in
 * entries. The adopting path reads the old file, loads the current one, merges by key, writes the
 * result, and only then deletes the old file or sets it aside. The remapping path works on the
 * current file alone. Nothing is kept between calls: the queue argument carries the paths, moment,
 * logger and callbacks. Both paths read a whole file, change it in memory and write it back, so
 * another writer in between would lose its changes; hence the lock the caller holds.
 */
#include "Services/Storage/QueueFileAdoption.hpp"

#include "Platform/FileSystem.hpp"
#include "Services/Delivery/DeadLetterQueue.hpp"
#include "Services/Delivery/PendingAudioUploadQueue.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Storage/QueueFile.hpp"
#include "Support/Files.hpp"
#include "Support/SystemLog.hpp"

#include <cerrno>
#include <chrono>
#include <exception>
#include <unistd.h>
#include <unordered_set>
#include <utility>

namespace velnor {

namespace {

// Moves `from` to `to` without replacing anything; between volumes, an owner-only copy and then the
// removal of `from`.
void moveOwnerOnly(const std::filesystem::path& from, const std::filesystem::path& to,
                   FileSystem& fileSystem) {
    try {
        fileSystem.moveNoReplace(from, to);
        // A file of an older version may be readable by others; what is kept of it is not.
        narrowSetAsideFile(to, fileSystem);
        return;
    } catch (const Error& error) {
        // EXDEV is what POSIX reports for a rename across file systems, the one failure the copy
        // below can get round. Every other error, an occupied target included, goes to the caller.
        if (error.domain() != ErrorDomain::posix || error.code() != EXDEV)
            throw;
    }
    const std::string bytes = fileSystem.read(from);
    // The copy is built in the target's own folder, so the final move stays on one volume. A
    // target "q.json.unreadable-1700000000" is prepared as
    // ".q.json.unreadable-1700000000.partial".
    const std::filesystem::path partial = to.parent_path() / ("." + to.filename().string() + ".partial");
    fileSystem.writeAtomically(partial, bytes, 0600);
    try {
        fileSystem.moveNoReplace(partial, to);
    } catch (...) {
        // A failed cleanup is swallowed so that the rethrow below still carries the error of the
        // move, which is the one the caller needs.
        try {
            fileSystem.remove(partial);
        } catch (const std::exception&) {
        }
        throw;
    }
    // Last on purpose: until the copy stands under its final name, the source is the only complete
    // file. If this removal throws, both files exist.
    fileSystem.remove(from);
}

} // namespace

void ensureParentDirectory(const std::filesystem::path& file, FileSystem& fileSystem) {
    const std::filesystem::path folder = file.parent_path();
    // A bare file name has an empty parent path, meaning the working directory, so there is
    // nothing to create.
    if (!folder.empty())
        fileSystem.createDirectory(folder, 0700);
}

void narrowSetAsideFile(const std::filesystem::path& path, FileSystem& fileSystem) {
    // Failures are swallowed because the file has already been moved when this runs; a mode that
    // can't be changed must not make the move look failed.
    try {
        const FileStatus status = fileSystem.lstat(path);
        // The mask 07777 keeps the permission bits with setuid, setgid and sticky, and drops the
        // file type. A mode of 0644 is therefore narrowed, while 0600 needs no call.
        if (status.isRegular() && status.owner == ::geteuid() && (status.mode & 07777) != 0600)
            fileSystem.setPermissions(path, 0600);
    } catch (const std::exception&) {
    }
}

bool rewriteFileURLText(std::string& text, const FileURLMapping& map) {
    const std::optional<FileURL> url = FileURL::parse(text);
    if (!url)
        return false;
    // The URLs are compared, not their texts, so a text that is merely spelled differently is not
    // rewritten. A mapping that throws leaves the text as it was, since the assignment comes after
    // it.
    const FileURL mapped = map(*url);
    if (mapped == *url)
        return false;
    text = mapped.toString();
    return true;
}

bool rewriteFileURLText(std::optional<std::string>& text, const FileURLMapping& map) {
    // An absent text counts as unchanged, and the mapping is not called for it.
    return text && rewriteFileURLText(*text, map);
}

// The base class is initialised before the member, so the message is built from the name before
// the name is moved away.
QueueFileAdoption::UnreadableError::UnreadableError(std::string name, std::exception_ptr underlying)
    : Error("файл очереди " + name + " не читается", VelnorErrorCode::queueFileUnreadable,
            std::move(underlying), "QueueFileAdoption.UnreadableError")
    , name_(std::move(name)) {}

QueueFileAdoption::CurrentQueueUnreadable::CurrentQueueUnreadable(std::string name)
    : Error("текущая очередь " + name + " не читается — перенос отложен",
            VelnorErrorCode::currentQueueFileUnreadable, nullptr, "QueueFileAdoption.CurrentQueueUnreadable")
    , name_(std::move(name)) {}

template <class Entry>
std::optional<QueueFileAdoption::OldEntries<Entry>>
QueueFileAdoption::readEntries(const std::filesystem::path& file, FileSystem& fileSystem, Date readAt) {
    std::string data;
    // Reading and decoding have separate handlers. A read error passes through unchanged and only
    // undecodable content becomes an UnreadableError, so adopt does not set a file aside merely
    // because reading it failed.
    try {
        data = fileSystem.read(file);
    } catch (const Error& error) {
        if (isFileNotFound(error))
            return std::nullopt;
        throw;
    }
    OldEntries<Entry> old;
    try {
        // An entry is appended only after its decoding has returned, so an element that throws
        // leaves nothing half-built in the list.
        const QueueFile::ElementCounts counts = QueueFile::decodeElements(data, [&](Json& element) {
            old.entries.push_back(QueueFile::decodeEntry<Entry>(element, readAt));
        });
        old.total = counts.total;
        old.skipped = counts.skipped;
        old.firstError = counts.firstError;
    } catch (const std::exception&) {
        throw UnreadableError(file.filename().string(), std::current_exception());
    }
    return old;
}

std::filesystem::path QueueFileAdoption::setAside(const std::filesystem::path& oldFile,
                                                  const std::filesystem::path& currentFile, Date now,
                                                  FileSystem& fileSystem) {
    // The cast drops the fraction: 1700000000.9 seconds gives the ending "1700000000". Two files
    // of the same name set aside within one second get the same target, and the second move throws
    // instead of replacing the first.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const std::filesystem::path target =
        currentFile.parent_path() / (oldFile.filename().string() + ".unreadable-" + std::to_string(seconds));
    ensureParentDirectory(target, fileSystem);
    moveOwnerOnly(oldFile, target, fileSystem);
    return target;
}

template <class Entry>
std::size_t QueueFileAdoption::adopt(const Queue<Entry>& queue, const std::filesystem::path& oldFile,
                                     const FileURLMapping& map) {
    std::optional<OldEntries<Entry>> old;
    try {
        old = readEntries<Entry>(oldFile, queue.fileSystem, queue.now);
    } catch (const UnreadableError&) {
        // If setting aside throws, that error reaches the caller and the message below is not
        // logged. The current queue file has not been opened yet on this path.
        setAside(oldFile, queue.fileURL, queue.now, queue.fileSystem);
        queue.logger.error(queue.notAQueueMessage, oldFile.filename().string());
        return 0;
    }
    if (!old)
        return 0;

    QueueFile::Loaded<Entry> current =
        QueueFile::load<Entry>(queue.fileURL, queue.label, queue.now, queue.fileSystem);
    // Checked before anything is written or removed, so the old file stays where it is for the
    // later try.
    if (!current.canSave)
        throw CurrentQueueUnreadable(queue.fileURL.filename().string());

    std::vector<Entry> merged = std::move(current.entries);
    // Seeded with the current keys, so an entry already in the queue wins over its old copy. With
    // current keys A, B and old keys B, C, C, the first C is adopted, the list becomes A, B, C and
    // the count is 1.
    std::unordered_set<Uuid> known;
    for (const Entry& entry : merged)
        known.insert(queue.key(entry));
    std::size_t adopted = 0;
    for (Entry& entry : old->entries) {
        // Also drops a repeated job inside the old file, keeping its first entry.
        if (!known.insert(queue.key(entry)).second)
            continue;
        // The key is taken before the mapping, and duplicates are never mapped. The result is
        // ignored because the entry is appended either way. A throw here leaves both files
        // untouched.
        queue.rewrite(entry, map);
        merged.push_back(std::move(entry));
        ++adopted;
    }
    // Must precede the removal of the old file: if the write throws, the old entries are still on
    // disk. If the step after it fails instead, the next adoption finds these keys in the queue
    // and adds nothing twice.
    QueueFile::write(merged, queue.fileURL, queue.fileSystem);

    // An old file holding an empty list also lands here: nothing was skipped, so it is deleted.
    if (old->skipped == 0) {
        queue.fileSystem.remove(oldFile);
    } else {
        // The readable entries are in the queue now; the whole original is kept for what was not.
        const std::string keptAs =
            setAside(oldFile, queue.fileURL, queue.now, queue.fileSystem).filename().string();
        const std::string name = oldFile.filename().string();
        queue.logger.warning(
            "old queue file %{public}s: %{public}ld of %{public}ld entries could not be read "
            "(%{public}s) — adopted the others, original set aside as %{public}s",
            name, old->skipped, old->total, old->firstError, keptAs);
        VelLog::warn(VelLog::Category::queue, "queueAdoptionEntriesSkipped",
                     {{"queue", std::string(queue.label)},
                      {"skipped", std::to_string(old->skipped)},
                      {"total", std::to_string(old->total)},
                      {"firstError", old->firstError},
                      {"keptAs", keptAs}});
    }
    // Logged for a count of 0 too, for instance when every old entry was already queued.
    if (!queue.adoptedMessage.empty())
        queue.logger.log(queue.adoptedMessage, adopted);
    return adopted;
}

template <class Entry>
std::size_t QueueFileAdoption::rewriteAll(const Queue<Entry>& queue, const FileURLMapping& map) {
    QueueFile::Loaded<Entry> loaded =
        QueueFile::load<Entry>(queue.fileURL, queue.label, queue.now, queue.fileSystem);
    if (!loaded.canSave)
        return 0;
    std::size_t changed = 0;
    // Entries are changed in memory only, so a mapping that throws halfway discards the earlier
    // changes as well, and 0 is returned although some entries had been mapped.
    try {
        for (Entry& entry : loaded.entries)
            if (queue.rewrite(entry, map))
                ++changed;
    } catch (const std::exception& error) {
        queue.logger.error("%{public}s: mapping the audio paths failed: %{public}s — queue left as it was",
                           queue.label, error.what());
        return 0;
    }
    // One changed entry among three saves the whole list and returns 1; with no change the file is
    // not written at all.
    if (changed > 0)
        QueueFile::save(loaded.entries, queue.fileURL, queue.label, queue.fileSystem);
    return changed;
}

// The queues the generic operations serve.
template std::optional<QueueFileAdoption::OldEntries<PendingTranscriptEntry>>
QueueFileAdoption::readEntries<PendingTranscriptEntry>(const std::filesystem::path&, FileSystem&, Date);
// Each entry type needs all three instantiations. One left out still compiles in a caller that
// includes the header, but fails at link time.
template std::size_t QueueFileAdoption::adopt<PendingTranscriptEntry>(const Queue<PendingTranscriptEntry>&,
                                                                      const std::filesystem::path&,
                                                                      const FileURLMapping&);
template std::size_t
QueueFileAdoption::rewriteAll<PendingTranscriptEntry>(const Queue<PendingTranscriptEntry>&,
                                                      const FileURLMapping&);
template std::optional<QueueFileAdoption::OldEntries<PendingAudioUploadEntry>>
QueueFileAdoption::readEntries<PendingAudioUploadEntry>(const std::filesystem::path&, FileSystem&, Date);
template std::size_t QueueFileAdoption::adopt<PendingAudioUploadEntry>(const Queue<PendingAudioUploadEntry>&,
                                                                       const std::filesystem::path&,
                                                                       const FileURLMapping&);
template std::size_t
QueueFileAdoption::rewriteAll<PendingAudioUploadEntry>(const Queue<PendingAudioUploadEntry>&,
                                                       const FileURLMapping&);
template std::optional<QueueFileAdoption::OldEntries<DeadLetterEntry>>
QueueFileAdoption::readEntries<DeadLetterEntry>(const std::filesystem::path&, FileSystem&, Date);
template std::size_t QueueFileAdoption::adopt<DeadLetterEntry>(const Queue<DeadLetterEntry>&,
                                                               const std::filesystem::path&,
                                                               const FileURLMapping&);
template std::size_t QueueFileAdoption::rewriteAll<DeadLetterEntry>(const Queue<DeadLetterEntry>&,
                                                                    const FileURLMapping&);

} // namespace velnor

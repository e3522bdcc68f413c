/*
 * Wraps another file system: each operation first passes its name and path to a shared note step,
 * then forwards the call and its result unchanged. The note step records only when the current
 * code runs on the watched executor, so an empty record means that executor stayed off the file
 * system. One mutex guards the record, and it is never held during the forwarded call.
 */
#include "Support/Fixtures/ExecutorFileWatch.hpp"

#include "Support/Executor.hpp"

namespace velnor {

ExecutorFileWatch::ExecutorFileWatch(FileSystem& files, const Executor& watched)
    : files_(files)
    , watched_(watched) {}

std::vector<std::string> ExecutorFileWatch::callsOnWatched() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void ExecutorFileWatch::note(std::string_view operation, const std::filesystem::path& path) {
    // Calls from elsewhere return before taking the lock. A stat of /tmp/a on the watched executor
    // is recorded as "stat /tmp/a".
    if (!watched_.isCurrent())
        return;
    std::lock_guard lock(mutex_);
    calls_.push_back(std::string(operation) + " " + path.string());
}

bool ExecutorFileWatch::exists(const std::filesystem::path& path) {
    // Noting comes before forwarding here and in the other operations, so a call that throws is
    // still recorded.
    note("exists", path);
    return files_.exists(path);
}

FileStatus ExecutorFileWatch::stat(const std::filesystem::path& path) {
    note("stat", path);
    return files_.stat(path);
}

FileStatus ExecutorFileWatch::lstat(const std::filesystem::path& path) {
    note("lstat", path);
    return files_.lstat(path);
}

std::vector<DirectoryEntry> ExecutorFileWatch::list(const std::filesystem::path& folder) {
    note("list", folder);
    return files_.list(folder);
}

void ExecutorFileWatch::createDirectory(const std::filesystem::path& path, mode_t mode) {
    note("createDirectory", path);
    files_.createDirectory(path, mode);
}

std::string ExecutorFileWatch::read(const std::filesystem::path& path, std::size_t maxBytes) {
    note("read", path);
    return files_.read(path, maxBytes);
}

std::array<std::uint8_t, 32> ExecutorFileWatch::sha256(const std::filesystem::path& path) {
    note("sha256", path);
    return files_.sha256(path);
}

void ExecutorFileWatch::writeAtomically(const std::filesystem::path& path, std::string_view bytes,
                                        mode_t mode) {
    note("writeAtomically", path);
    files_.writeAtomically(path, bytes, mode);
}

void ExecutorFileWatch::remove(const std::filesystem::path& path) {
    note("remove", path);
    // Calling an empty std::function would throw, hence the test. The hook runs with the item not
    // yet removed by this call and the mutex free, so it may read the recorded calls.
    if (beforeRemove)
        beforeRemove(path);
    files_.remove(path);
}

void ExecutorFileWatch::removeEmptyDirectory(const std::filesystem::path& path) {
    note("removeEmptyDirectory", path);
    files_.removeEmptyDirectory(path);
}

void ExecutorFileWatch::syncFile(const std::filesystem::path& path) {
    note("syncFile", path);
    files_.syncFile(path);
}

void ExecutorFileWatch::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Only the source path is recorded, as in moveNoReplace and copy, so a test cannot find the
    // call by its destination.
    note("rename", from);
    files_.rename(from, to);
}

void ExecutorFileWatch::moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    note("moveNoReplace", from);
    files_.moveNoReplace(from, to);
}

void ExecutorFileWatch::copy(const std::filesystem::path& from, const std::filesystem::path& to) {
    note("copy", from);
    files_.copy(from, to);
}

VolumeSpace ExecutorFileWatch::space(const std::filesystem::path& path) {
    note("space", path);
    return files_.space(path);
}

void ExecutorFileWatch::setPermissions(const std::filesystem::path& path, mode_t mode) {
    note("setPermissions", path);
    files_.setPermissions(path, mode);
}

void ExecutorFileWatch::setModificationDate(const std::filesystem::path& path, Date date) {
    note("setModificationDate", path);
    files_.setModificationDate(path, date);
}

bool ExecutorFileWatch::isWritable(const std::filesystem::path& path) {
    note("isWritable", path);
    return files_.isWritable(path);
}

std::filesystem::path ExecutorFileWatch::realPath(const std::filesystem::path& path) {
    note("realPath", path);
    return files_.realPath(path);
}

} // namespace velnor

#pragma once

#include "Platform/FileSystem.hpp"

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class Executor;

// A file system that passes every call on to another and notes the calls made while one executor (the
// main one) runs work, for tests of code that must keep the file system off that executor.
class ExecutorFileWatch final : public FileSystem {
public:
    // Both must outlive the watch.
    ExecutorFileWatch(FileSystem& files, const Executor& watched);

    // "stat /path" for each call made on the watched executor, in order.
    std::vector<std::string> callsOnWatched() const;
    // Called before each removal, on the removing thread: a test acts at that moment of the work.
    std::function<void(const std::filesystem::path&)> beforeRemove;

    bool exists(const std::filesystem::path& path) override;
    FileStatus stat(const std::filesystem::path& path) override;
    FileStatus lstat(const std::filesystem::path& path) override;
    std::vector<DirectoryEntry> list(const std::filesystem::path& folder) override;
    void createDirectory(const std::filesystem::path& path, mode_t mode) override;
    std::string read(const std::filesystem::path& path, std::size_t maxBytes) override;
    std::array<std::uint8_t, 32> sha256(const std::filesystem::path& path) override;
    void writeAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) override;
    void remove(const std::filesystem::path& path) override;
    void removeEmptyDirectory(const std::filesystem::path& path) override;
    void syncFile(const std::filesystem::path& path) override;
    void rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    void moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) override;
    void copy(const std::filesystem::path& from, const std::filesystem::path& to) override;
    VolumeSpace space(const std::filesystem::path& path) override;
    void setPermissions(const std::filesystem::path& path, mode_t mode) override;
    void setModificationDate(const std::filesystem::path& path, Date date) override;
    bool isWritable(const std::filesystem::path& path) override;
    std::filesystem::path realPath(const std::filesystem::path& path) override;

private:
    void note(std::string_view operation, const std::filesystem::path& path);

    FileSystem& files_;
    const Executor& watched_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

} // namespace velnor

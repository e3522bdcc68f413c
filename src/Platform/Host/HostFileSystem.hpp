/*
 * Declares the disk-backed implementation of the FileSystem interface, which has no fields and so
 * shares nothing between calls but the disk itself.
 */
#pragma once

#include "Platform/FileSystem.hpp"

namespace velnor {

// The local file system through POSIX calls; replacements and exclusive moves use Support/Files.
class HostFileSystem final : public FileSystem {
public:
    bool exists(const std::filesystem::path& path) override;
    FileStatus stat(const std::filesystem::path& path) override;
    // Differs from stat only for a symlink, which it describes instead of the target.
    FileStatus lstat(const std::filesystem::path& path) override;
    std::vector<DirectoryEntry> list(const std::filesystem::path& folder) override;
    using FileSystem::createDirectory;
    using FileSystem::read;
    using FileSystem::writeAtomically;
    // An override hides the base class's other overloads of the same name, so the using lines
    // above bring them back for callers holding this type.
    void createDirectory(const std::filesystem::path& path, mode_t mode) override;
    std::string read(const std::filesystem::path& path, std::size_t maxBytes) override;
    std::array<std::uint8_t, 32> sha256(const std::filesystem::path& path) override;
    void writeAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) override;
    // Removes a folder with everything in it; removeEmptyDirectory is the one that refuses when
    // something is left inside.
    void remove(const std::filesystem::path& path) override;
    void removeEmptyDirectory(const std::filesystem::path& path) override;
    void syncFile(const std::filesystem::path& path) override;
    void rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    void moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) override;
    void copy(const std::filesystem::path& from, const std::filesystem::path& to) override;
    VolumeSpace space(const std::filesystem::path& path) override;
    void setPermissions(const std::filesystem::path& path, mode_t mode) override;
    void setModificationDate(const std::filesystem::path& path, Date date) override;
    // Answers for the moment of the call, so a later write can still fail.
    bool isWritable(const std::filesystem::path& path) override;
    std::filesystem::path realPath(const std::filesystem::path& path) override;
};

} // namespace velnor

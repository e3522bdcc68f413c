#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

// Every file change the updater makes goes through here, so that tests can make any step fail.
// Failures throw velnor::Error (file errors keep the platform's domains and codes).
class UpdateFileSystem {
public:
    virtual ~UpdateFileSystem() = default;

    virtual bool fileExists(const std::filesystem::path& path) const = 0;
    // With intermediate folders; an existing folder is no error.
    virtual void createDirectory(const std::filesystem::path& path) = 0;
    // Moves or renames; fails when anything exists at `to`.
    virtual void moveItem(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // A file, or a folder with its contents.
    virtual void removeItem(const std::filesystem::path& path) = 0;
    // Replaces the file atomically.
    virtual void write(std::string_view bytes, const std::filesystem::path& to) = 0;
    virtual std::string read(const std::filesystem::path& path) const = 0;
    virtual bool isWritableDirectory(const std::filesystem::path& path) const = 0;
    virtual bool isWritableItem(const std::filesystem::path& path) const = 0;
    // Direct entries, hidden ones included; empty when the folder cannot be read.
    virtual std::vector<std::filesystem::path>
    contentsOfDirectory(const std::filesystem::path& path) const = 0;
};

// The real file system.
class LocalUpdateFileSystem final : public UpdateFileSystem {
public:
    // A rename that never overwrites; the default is moveNoReplace. Tests give one that fails.
    using RenameFunction = std::function<void(const std::filesystem::path&, const std::filesystem::path&)>;

    explicit LocalUpdateFileSystem(RenameFunction rename = {})
        : rename_(std::move(rename)) {}

    bool fileExists(const std::filesystem::path& path) const override;
    void createDirectory(const std::filesystem::path& path) override;
    // Never overwrites (renameat2 with RENAME_NOREPLACE). Across file systems: a copy that keeps modes
    // and symbolic links, then the source removed; once the copy is whole the move counts as done, and
    // a source that cannot be removed is logged and left.
    void moveItem(const std::filesystem::path& from, const std::filesystem::path& to) override;
    void removeItem(const std::filesystem::path& path) override;
    void write(std::string_view bytes, const std::filesystem::path& to) override;
    std::string read(const std::filesystem::path& path) const override;
    bool isWritableDirectory(const std::filesystem::path& path) const override;
    bool isWritableItem(const std::filesystem::path& path) const override;
    std::vector<std::filesystem::path> contentsOfDirectory(const std::filesystem::path& path) const override;

private:
    RenameFunction rename_;
};

} // namespace velnor

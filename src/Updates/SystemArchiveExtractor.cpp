#include "Updates/SystemArchiveExtractor.hpp"

#include "Support/Files.hpp"
#include "Support/Uuid.hpp"
#include "Updates/UpdateInstallError.hpp"
#include "Updates/UpdateProcess.hpp"

#include <algorithm>
#include <cctype>
#include <sys/stat.h>
#include <utility>

namespace velnor {

namespace fs = std::filesystem;

namespace {

bool isRealDirectory(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() == fs::file_type::directory;
}

bool isZip(const fs::path& archive) {
    std::string extension = archive.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".zip";
}

// Removes a tree that may have been left read-only, giving each folder its write bit back first.
void removeTree(const fs::path& root) {
    std::error_code error;
    if (isRealDirectory(root)) {
        ::chmod(root.c_str(), 0700);
        for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error))
            if (it->is_directory(error) && !it->is_symlink(error))
                ::chmod(it->path().c_str(), 0700);
    }
    fs::remove_all(root, error);
}

// The attached image is read-only by its modes, which the copy keeps; a copy from a mounted volume
// keeps the files' own modes, which give their owner write access, and so must this one, or the
// bundle could be neither replaced nor removed later.
void giveOwnerWriteAccess(const fs::path& root) {
    auto add = [](const fs::path& path) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && !S_ISLNK(info.st_mode))
            ::chmod(path.c_str(), (info.st_mode | S_IWUSR) & 07777);
    };
    add(root);
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error))
        add(it->path());
}

} // namespace

SystemArchiveExtractor::SystemArchiveExtractor(ChildProcesses& processes, Tools tools,
                                               fs::path temporaryFolder, bool acceptsZip)
    : acceptsZip(acceptsZip)
    , processes_(processes)
    , tools_(std::move(tools))
    , temporaryFolder_(std::move(temporaryFolder)) {}

std::optional<fs::path> SystemArchiveExtractor::findApp(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        entries.push_back(it->path());
    if (error)
        return std::nullopt;
    // Listing order differs between file systems; the choice must not.
    std::sort(entries.begin(), entries.end());
    std::optional<fs::path> first;
    for (const fs::path& entry : entries) {
        if (entry.extension() != ".app" || !isRealDirectory(entry))
            continue;
        if (entry.filename() == "Velnor.app")
            return entry;
        if (!first)
            first = entry;
    }
    return first;
}

fs::path SystemArchiveExtractor::extractApp(const fs::path& archive, const fs::path& destination) {
    const bool zip = isZip(archive);
    if (zip && !acceptsZip)
        throw UpdateInstallError::extractFailed("в этой установке обновление принимается только в виде DMG");
    createDirectories(destination);
    auto unpacked = [&] {
        auto app = findApp(destination);
        if (!app)
            throw UpdateInstallError::extractFailed("в архиве нет программы");
        return *app;
    };
    if (zip) {
        UpdateProcess::run(processes_, tools_.archiveTool, {"unzip", archive.string(), destination.string()},
                           copyTimeout);
        return unpacked();
    }

    const fs::path mount = temporaryFolder_ / ("velnor-dmg-" + Uuid::random().toString());
    createDirectories(mount, 0700);
    try {
        UpdateProcess::run(processes_, tools_.archiveTool, {"attach", archive.string(), mount.string()},
                           mountTimeout);
    } catch (...) {
        // A tool that hung on attaching would hang on detaching too: the folder goes without it.
        removeTree(mount);
        throw;
    }
    bool attached = true;
    auto detach = [&] {
        if (!std::exchange(attached, false))
            return;
        try {
            UpdateProcess::run(processes_, tools_.archiveTool, {"detach", mount.string()}, detachTimeout);
        } catch (...) {
        }
        removeTree(mount);
    };
    try {
        const auto app = findApp(mount);
        if (!app)
            throw UpdateInstallError::extractFailed("в образе нет программы");
        const fs::path copy = destination / app->filename();
        UpdateProcess::run(processes_, tools_.copyTool, {"-a", app->string(), copy.string()}, copyTimeout);
        giveOwnerWriteAccess(copy);
    } catch (...) {
        detach();
        throw;
    }
    detach();
    return unpacked();
}

} // namespace velnor

#include "Services/Storage/RecordingsRelocator.hpp"

#include "Platform/FileSystem.hpp"
#include "Services/Storage/RecordingFileName.hpp"
#include "Services/Storage/StorageLocations.hpp"
#include "Support/Files.hpp"

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

namespace velnor {

namespace fs = std::filesystem;

RelocationError::RelocationError(std::string message, VelnorErrorCode code)
    : Error(std::move(message), code, nullptr, "RelocationError") {}

namespace {

RelocationError differentFileThere() {
    return RelocationError(std::string(RelocationError::differentFileThere),
                           VelnorErrorCode::relocationDifferentFileThere);
}

bool somethingAt(const fs::path& path, FileSystem& fileSystem) {
    try {
        fileSystem.lstat(path);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool destinationTaken(const Error& error) {
    return (error.domain() == ErrorDomain::cocoa && error.code() == CocoaFileError::fileWriteFileExists) ||
           (error.domain() == ErrorDomain::posix && error.code() == EEXIST);
}

// Puts `from` at `to` without ever replacing what lies there: a file that appeared at the destination
// since it was checked is a different file, not something to overwrite.
void placeNoReplace(const fs::path& from, const fs::path& to, FileSystem& fileSystem) {
    try {
        fileSystem.moveNoReplace(from, to);
    } catch (const Error& error) {
        if (destinationTaken(error))
            throw differentFileThere();
        throw;
    }
}

// Removes a leftover or failed copy; a folder of that name is not ours and stays.
void removePartial(const fs::path& partial, FileSystem& fileSystem) {
    try {
        if (!fileSystem.lstat(partial).isDirectory())
            fileSystem.remove(partial);
    } catch (const std::exception&) {
    }
}

// Deletes the folder when nothing but Finder's metadata is in it. The metadata goes first, one file at
// a time, and then the folder by rmdir, which refuses (ENOTEMPTY) when a file arrived meanwhile: that
// file and its folder stay.
void removeIfEmpty(const fs::path& folder, FileSystem& fileSystem) {
    try {
        const auto entries = fileSystem.list(folder);
        const bool onlyMetadata = std::ranges::all_of(entries, [](const DirectoryEntry& entry) {
            return entry.name == RecordingFileName::finderMetadata && entry.type == FileType::regular;
        });
        if (!onlyMetadata)
            return;
        for (const auto& entry : entries)
            fileSystem.remove(folder / entry.name);
        fileSystem.removeEmptyDirectory(folder);
    } catch (const std::exception&) {
    }
}

// Relative folder paths, longest first, so that a folder comes before the folders that hold it.
void sortDeepestFirst(std::vector<std::string>& folders) {
    std::ranges::stable_sort(folders,
                             [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

// Removes, below `root`, the folders that held files the move took away and are empty now, with their
// parents that this leaves empty. Folders that were empty already, or hold anything else, stay.
void removeEmptiedFolders(const fs::path& root, const std::vector<std::string>& movedFiles,
                          FileSystem& fileSystem) {
    std::set<std::string> folders;
    for (const std::string& file : movedFiles) {
        std::string folder = file;
        for (auto slash = folder.rfind('/'); slash != std::string::npos; slash = folder.rfind('/')) {
            folder.resize(slash);
            if (!folders.insert(folder).second)
                break; // its parents are in already
        }
    }
    std::vector<std::string> ordered(folders.begin(), folders.end());
    sortDeepestFirst(ordered);
    for (const std::string& folder : ordered)
        removeIfEmpty(root / folder, fileSystem);
}

} // namespace

RecordingsRelocator::FileOutcome RecordingsRelocator::moveFile(const fs::path& from, const fs::path& to,
                                                               bool forceCopy, FileSystem& fileSystem) {
    if (StorageLocations::canonicalPath(from, fileSystem) == StorageLocations::canonicalPath(to, fileSystem))
        throw RelocationError(std::string(RelocationError::sameFile), VelnorErrorCode::relocationSameFile);

    const fs::path folder = to.parent_path();
    fileSystem.createDirectory(folder);

    if (somethingAt(to, fileSystem)) {
        // A copy that completed earlier but whose source could not be deleted is found here again.
        if (contentsEqual(from, to, fileSystem)) {
            fileSystem.remove(from);
            return FileOutcome::alreadyThere;
        }
        throw differentFileThere();
    }

    if (!forceCopy && sameDisk(from, folder, fileSystem)) {
        try {
            placeNoReplace(from, to, fileSystem);
            return FileOutcome::moved;
        } catch (const RelocationError&) {
            throw; // a file appeared at the destination meanwhile
        } catch (const std::exception&) {
            // A rename can fail where a copy does not (some network volumes); the copy decides.
        }
    }

    const fs::path partial = folder / RecordingFileName::partialName(to.filename().string());
    removePartial(partial, fileSystem); // left by an interrupted move of this file

    std::optional<Date> modified;
    try {
        modified = fileSystem.stat(from).modified;
    } catch (const std::exception&) {
    }

    try {
        fileSystem.copy(from, partial);
        if (!contentsEqual(from, partial, fileSystem))
            throw RelocationError(std::string(RelocationError::copyMismatch),
                                  VelnorErrorCode::relocationCopyMismatch);
        if (modified) {
            try {
                fileSystem.setModificationDate(partial, *modified); // the rename keeps it
            } catch (const std::exception&) {
            }
        }
        // On disk before it takes the final name, so that a power cut never leaves a named but empty copy.
        fileSystem.syncFile(partial);
        placeNoReplace(partial, to, fileSystem);
    } catch (...) {
        removePartial(partial, fileSystem);
        throw;
    }

    // The new name must be on disk too before the source goes. The destination is complete either way;
    // a source that cannot be deleted is found identical next time.
    fileSystem.syncFile(to);
    fileSystem.remove(from);
    return FileOutcome::moved;
}

RecordingsRelocator::Report RecordingsRelocator::relocate(const fs::path& from, const fs::path& to,
                                                          Scope scope, bool forceCopy, FileSystem& fileSystem,
                                                          const ProgressCallback& progress) {
    Report report;
    const std::string source = StorageLocations::canonicalPath(from, fileSystem);
    const std::string destination = StorageLocations::canonicalPath(to, fileSystem);
    if (source == destination)
        return report;
    if (StorageLocations::isInside(destination, source) || StorageLocations::isInside(source, destination)) {
        report.failures.push_back({"", std::string(nestedFolders)});
        return report;
    }

    const Inventory inventory = RecordingInventory::of(from, scope, fileSystem);
    Progress state{0, static_cast<int>(inventory.items.size()), 0, inventory.bytes()};
    if (progress)
        progress(state);

    std::vector<std::string> movedFiles;
    for (const Item& item : inventory.items) {
        try {
            switch (moveFile(from / item.relativePath, to / item.relativePath, forceCopy, fileSystem)) {
            case FileOutcome::moved:
                ++report.moved;
                break;
            case FileOutcome::alreadyThere:
                ++report.alreadyThere;
                break;
            }
            report.bytes += item.size;
            movedFiles.push_back(item.relativePath);
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            report.failures.push_back({item.relativePath, reason(error)});
            if (isOutOfSpace(error))
                break; // every further file would fail the same way
        }
        ++state.filesDone;
        state.bytesDone += item.size;
        if (progress)
            progress(state);
    }

    if (scope == Scope::everything)
        removeEmptiedFolders(from, movedFiles, fileSystem);
    return report;
}

void RecordingsRelocator::removeEmptyFolders(const fs::path& folder, FileSystem& fileSystem) {
    std::vector<std::string> folders;
    std::vector<std::string> pending{std::string()};
    while (!pending.empty()) {
        const std::string relative = std::move(pending.back());
        pending.pop_back();
        std::vector<DirectoryEntry> entries;
        try {
            entries = fileSystem.list(relative.empty() ? folder : folder / relative);
        } catch (const std::exception&) {
            continue;
        }
        for (const auto& entry : entries) {
            if (entry.type != FileType::directory)
                continue;
            std::string child = relative.empty() ? entry.name : relative + "/" + entry.name;
            folders.push_back(child);
            pending.push_back(std::move(child));
        }
    }
    sortDeepestFirst(folders);
    for (const std::string& relative : folders)
        removeIfEmpty(folder / relative, fileSystem);
}

bool RecordingsRelocator::sameDisk(const fs::path& a, const fs::path& b, FileSystem& fileSystem) {
    try {
        return fileSystem.stat(a).device == fileSystem.stat(b).device;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::int64_t> RecordingsRelocator::fileSize(const fs::path& path, FileSystem& fileSystem) {
    try {
        return static_cast<std::int64_t>(fileSystem.lstat(path).size);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool RecordingsRelocator::contentsEqual(const fs::path& a, const fs::path& b, FileSystem& fileSystem) {
    const auto size = fileSize(a, fileSystem);
    if (!size || size != fileSize(b, fileSystem))
        return false;
    try {
        // Digests read in chunks: a recording of any length is compared in bounded memory.
        return fileSystem.sha256(a) == fileSystem.sha256(b);
    } catch (const std::exception&) {
        return false;
    }
}

bool RecordingsRelocator::isOutOfSpace(const std::exception_ptr& error) {
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.code() == CocoaFileError::writeOutOfSpace || velnor::isOutOfSpace(e);
    } catch (...) {
        return false;
    }
}

std::string RecordingsRelocator::reason(const std::exception_ptr& error) {
    if (isOutOfSpace(error))
        return std::string(outOfSpace);
    if (!error)
        return "неизвестная ошибка";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "неизвестная ошибка";
    }
}

std::string_view toString(RecordingsRelocator::FileOutcome outcome) {
    switch (outcome) {
    case RecordingsRelocator::FileOutcome::moved:
        return "moved";
    case RecordingsRelocator::FileOutcome::alreadyThere:
        return "alreadyThere";
    }
    return "moved";
}

} // namespace velnor

/*
 * Walks a folder tree and sorts its regular files into recordings, application items and other
 * files, with their sizes. Recording files are first gathered by folder and base name, because
 * whether a recording is finished is known only once its whole folder has been listed. The scope
 * is applied after the walk, and both resulting lists are ordered by path.
 */
#include "Services/Storage/RecordingInventory.hpp"

#include "Platform/FileSystem.hpp"
#include "Services/Storage/RecordingFileName.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <unordered_map>
#include <utility>

namespace velnor {

namespace {

// The files met so far that share one folder and base name; finished once a final transcript is
// among them.
struct Group {
    bool finished = false;
    std::vector<RecordingInventory::Item> files;
};

std::int64_t sumOf(const std::vector<RecordingInventory::Item>& items) {
    std::int64_t total = 0;
    for (const auto& item : items)
        total += item.size;
    return total;
}

// Items of the application itself that are no recording file: the downloaded transcript copies and a
// stray write-check file at the top of the folder.
bool isApplicationItem(std::string_view relativeFolder, std::string_view name) {
    if (relativeFolder.empty())
        return name.starts_with(RecordingInventory::writeTestPrefix);
    // Without a slash, find returns npos and the whole text is taken, so "a" and "a/b" both give
    // "a". Files at any depth below the copies folder therefore count.
    const std::string_view top = relativeFolder.substr(0, relativeFolder.find('/'));
    return top == RecordingInventory::transcriptCopiesFolder;
}

std::string joined(std::string_view folder, std::string_view name) {
    std::string path;
    path.reserve(folder.size() + name.size() + 1);
    path += folder;
    if (!folder.empty())
        path += '/';
    path += name;
    return path;
}

// Groups come out of an unordered map in no fixed order; sorting makes the result independent of
// that.
void sortByPath(std::vector<RecordingInventory::Item>& items) {
    std::ranges::stable_sort(items, {}, &RecordingInventory::Item::relativePath);
}

} // namespace

std::int64_t RecordingInventory::bytes() const {
    return sumOf(items);
}

std::int64_t RecordingInventory::otherBytes() const {
    return sumOf(otherFiles);
}

RecordingInventory RecordingInventory::of(const std::filesystem::path& folder, Scope scope,
                                          FileSystem& fileSystem) {
    RecordingInventory inventory;
    std::unordered_map<std::string, Group> groups;
    std::vector<Item> applicationItems;

    // Depth first over relative folder paths; "" is the folder itself.
    std::vector<std::string> pending{std::string()};
    while (!pending.empty()) {
        const std::string relativeFolder = std::move(pending.back());
        pending.pop_back();
        const std::filesystem::path absoluteFolder =
            relativeFolder.empty() ? folder : folder / relativeFolder;

        std::vector<DirectoryEntry> entries;
        try {
            entries = fileSystem.list(absoluteFolder);
        } catch (const std::exception&) {
            // Only this folder is lost; the folders still pending are walked as usual.
            continue; // unreadable (or gone meanwhile): left out
        }

        for (DirectoryEntry& entry : entries) {
            // The listing reports a link as a link, so folders reached here are real folders.
            if (entry.type == FileType::directory) {
                pending.push_back(joined(relativeFolder, entry.name));
                continue;
            }
            if (entry.type != FileType::regular)
                continue;
            if (entry.name == RecordingFileName::finderMetadata || RecordingFileName::isPartial(entry.name))
                continue;

            FileStatus status;
            try {
                // Supplies the size and checks the type again, since the item may have changed
                // after the listing.
                status = fileSystem.lstat(absoluteFolder / entry.name);
            } catch (const std::exception&) {
                continue;
            }
            if (!status.isRegular())
                continue;

            Item item{joined(relativeFolder, entry.name), static_cast<std::int64_t>(status.size)};
            if (auto parsed = RecordingFileName::parse(entry.name)) {
                // The key includes the folder, so "a/rec" and "b/rec" are two recordings.
                Group& group = groups[joined(relativeFolder, parsed->base)];
                // Once set, the flag stays set, so the order in which files are listed does not
                // matter.
                group.finished = group.finished || parsed->kind == RecordingFileName::Kind::finalTranscript;
                group.files.push_back(std::move(item));
            } else if (isApplicationItem(relativeFolder, entry.name)) {
                applicationItems.push_back(std::move(item));
            } else {
                inventory.otherFiles.push_back(std::move(item));
            }
        }
    }

    // In the narrower scope the files of a finished recording are dropped altogether; they do not
    // turn up among the other files, which are gathered in both scopes.
    for (auto& [key, group] : groups) {
        if (!group.finished)
            ++inventory.unfinishedRecordings;
        if (!group.finished || scope == Scope::everything)
            std::ranges::move(group.files, std::back_inserter(inventory.items));
    }
    if (scope == Scope::everything)
        std::ranges::move(applicationItems, std::back_inserter(inventory.items));

    sortByPath(inventory.items);
    sortByPath(inventory.otherFiles);
    return inventory;
}

std::string_view toString(RecordingInventory::Scope scope) {
    switch (scope) {
    case RecordingInventory::Scope::everything:
        return "everything";
    case RecordingInventory::Scope::unfinishedRecordings:
        return "unfinishedRecordings";
    }
    return "everything";
}

} // namespace velnor

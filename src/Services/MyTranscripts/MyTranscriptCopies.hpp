#pragma once

// The pieces a my-transcripts copy is made of: the ledger's file name per server, the title and file
// name rules, the choice of a free name, and the read-only write. They keep no state; they block on the
// file system, so they run on the sync's own executor.

#include "Support/Clock.hpp"
#include "Support/Dates.hpp"
#include "Support/Files.hpp"
#include "Support/Task.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace velnor {
class StorageLocations;
}

namespace velnor::mytranscripts {

// The folder that receives the copies.
struct FolderTarget {
    std::filesystem::path url;
    // The chosen recordings folder could not be used and the default one stands in: a copy missing
    // there says nothing about what the user deleted.
    bool isFallback = false;
    bool operator==(const FolderTarget&) const = default;
};

inline constexpr std::string_view kCopiesFolderName = "Расшифровки";

// "Расшифровки" in the folder the next recording would go to, resolved within the storage service's
// 3 s; not created here (the first write makes it).
Task<FolderTarget> resolveCopiesFolder(const StorageLocations& locations);

// The ledger of the server at `serverAddress`, in the data folder.
std::filesystem::path ledgerURL(const std::filesystem::path& dataFolder, std::string_view serverAddress);

// "my_transcripts-" + the first 12 hex digits of the SHA-256 of the address without one trailing "/"
// + ".json": each server address keeps a ledger of its own.
std::string ledgerFileName(std::string_view serverAddress);

// The server's title trimmed of white space and line breaks; "Встреча" when nothing is left.
std::string displayTitle(const std::optional<std::string>& serverTitle);

// The title part of a file name: never empty, never starting with ".", no path separators or control
// characters, at most 80 characters and 200 UTF-8 bytes.
std::string sanitizedTitle(std::string_view title);

// "yyyy-MM-dd HH-mm <sanitised title>.md" in `zone`.
std::string fileName(Date startedAt, std::string_view title, const TimeZone& zone);

struct ChosenName {
    std::string name;
    // A file of that name already holds exactly the bytes: nothing to write.
    bool alreadyThere = false;
    bool operator==(const ChosenName&) const = default;
};

// A free name for `base` in `folder`, skipping names that other records own (lower-cased in
// `takenByOthers`) and existing items with other bytes; " (2)" to " (999)", then a UUID fragment.
ChosenName chooseName(std::string_view base, const std::filesystem::path& folder,
                      const std::set<std::string>& takenByOthers, std::string_view content);

// The system calls of the read-only write, so tests can fail or watch them.
struct CopyWriteCalls {
    WriteFunction write;                                       // ::write when empty
    std::function<int(int fd)> flush;                          // ::fsync when empty
    std::function<int(const char* from, const char* to)> move; // ::rename when empty
};

// Writes `bytes` to a hidden partial file beside `target` (mode 0444), flushes it and renames it over
// `target`, replacing an older read-only copy in one step. On failure the partial file is removed, the
// old copy stays, and the error is thrown (a failed rename without a POSIX errno is EIO).
void writeReadOnly(std::string_view bytes, const std::filesystem::path& target,
                   const CopyWriteCalls& calls = {});

// Removes what writeReadOnly leaves in `folder` when the process ends in the middle of a write: hidden
// regular files named exactly "." + an upper-case UUID + ".md.velnor-partial". No link is followed and
// nothing else is touched. The number removed; never throws.
std::size_t removeLeftoverPartials(const std::filesystem::path& folder);

} // namespace velnor::mytranscripts

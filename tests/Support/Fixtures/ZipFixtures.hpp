#pragma once

// Zip archives written entry by entry, hostile ones included, for the archive tool and update tests.

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velnor {

struct ZipEntry {
    enum class Kind { file, folder, link };
    std::string name; // as stored: "../x" and "/x" are kept as they are
    Kind kind = Kind::file;
    std::string content; // a file's bytes, a link's target
    mode_t mode = 0644;
};

// Writes the entries, in order, into a new zip at `archive`. A test failure when libarchive refuses.
void writeZip(const std::filesystem::path& archive, const std::vector<ZipEntry>& entries);

// Rewrites the type bits the central directory stores for `name` (e.g. a character device), which no
// honest writer would put in a zip.
void setZipEntryType(const std::filesystem::path& archive, const std::string& name, mode_t type);

} // namespace velnor

#pragma once

#include "Support/Clock.hpp"
#include "Support/Json.hpp"
#include "Updates/UpdatePaths.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velnor {

class UpdateFileSystem;

// The ordinary staged update as "staged.json" keeps it, so a later launch can reuse the unpacked bundle.
struct UpdateStagedRecord {
    std::string version;
    std::optional<std::int64_t> build;
    // The archive digest exactly as the staging was asked for it.
    std::string sha256;
    // "<uuid folder>/<bundle folder>", relative to the staging folder.
    std::string bundlePath;
    Date stagedAt;

    friend bool operator==(const UpdateStagedRecord&, const UpdateStagedRecord&) = default;

    Json toJson() const;
    // Every key but "build" is required; throws DecodingError.
    static UpdateStagedRecord fromJson(const Json& value);
};

// The staging folder and its record: what a staging leaves behind, and the housekeeping that keeps
// nothing else there. Every file-system failure is ignored (a later sweep or drop tries again).
// Main queue only.
class UpdateStagingFolder {
public:
    UpdateStagingFolder(UpdateFileSystem& fs, UpdatePaths paths)
        : fs_(fs)
        , paths_(std::move(paths)) {}

    // None when the file is missing, unreadable or does not decode.
    std::optional<UpdateStagedRecord> read() const;
    // Writes the record of a bundle inside the staging folder; nothing for a bundle elsewhere.
    void save(const std::string& version, std::optional<std::int64_t> build, const std::string& sha256,
              const std::filesystem::path& bundle, Date stagedAt);
    void forget();
    // The recorded bundle; none when its path leads out of the staging folder.
    std::optional<std::filesystem::path> bundleOf(const UpdateStagedRecord& record) const;
    // The record and the whole staging folder.
    void removeAll();
    // The bundle's own folder and the record.
    void removeFolderOf(const std::filesystem::path& bundle);
    // Keeps only the recorded bundle's folder, when that bundle is still there; otherwise forgets the
    // record and empties the folder.
    void sweep();

    const UpdatePaths& paths() const { return paths_; }

private:
    UpdateFileSystem& fs_;
    UpdatePaths paths_;
};

} // namespace velnor

#pragma once

#include <array>
#include <filesystem>

namespace velnor {

class FileSystem;

// The audio files of a recording, found from any one of its files: the two tracks with their done
// markers and the mixed file. Transcript and job-state files are not among them.
class RecordingFiles {
public:
    RecordingFiles() = delete;

    // base + "_mic.caf", "_mic.caf.done", "_system.caf", "_system.caf.done", "_merged.m4a", in the
    // folder of `audio`, whether they exist or not.
    static std::array<std::filesystem::path, 5> audioFiles(const std::filesystem::path& audio);
    // Removes those that exist; returns how many went. Failures are skipped.
    static int removeAudio(const std::filesystem::path& audio, FileSystem& fileSystem);
    // Removes the two done markers; failures, absence included, are ignored.
    static void removeMarkers(const std::filesystem::path& audio, FileSystem& fileSystem);
};

} // namespace velnor

/*
 * Derives the five audio paths of a recording from any one of its files, and deletes either all of
 * them or just the markers, carrying on past each failure.
 */
#include "Services/Storage/RecordingFiles.hpp"

#include "Platform/FileSystem.hpp"
#include "Services/Storage/TranscriptPersistence.hpp"

#include <string>

namespace velnor {

std::array<std::filesystem::path, 5> RecordingFiles::audioFiles(const std::filesystem::path& audio) {
    const std::filesystem::path folder = audio.parent_path();
    const std::string base = TranscriptPersistence::baseName(audio);
    return {folder / (base + "_mic.caf"), folder / (base + "_mic.caf.done"), folder / (base + "_system.caf"),
            folder / (base + "_system.caf.done"), folder / (base + "_merged.m4a")};
}

int RecordingFiles::removeAudio(const std::filesystem::path& audio, FileSystem& fileSystem) {
    int removed = 0;
    for (const std::filesystem::path& file : audioFiles(audio)) {
        if (!fileSystem.exists(file))
            continue;
        try {
            fileSystem.remove(file);
            // Skipped when the removal throws, so with three files present and one failing the
            // result is 2.
            ++removed;
        } catch (...) {
        }
    }
    return removed;
}

void RecordingFiles::removeMarkers(const std::filesystem::path& audio, FileSystem& fileSystem) {
    for (const std::filesystem::path& file : audioFiles(audio)) {
        // The extension is only the part from the last dot, so "rec_mic.caf.done" passes and
        // "rec_mic.caf" does not.
        if (file.extension() != ".done")
            continue;
        try {
            fileSystem.remove(file);
        } catch (...) {
        }
    }
}

} // namespace velnor

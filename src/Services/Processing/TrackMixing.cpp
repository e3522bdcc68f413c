/*
 * Mixes a recording's microphone and system tracks into one file and then disposes of the raw
 * tracks. performMerge treats the mix as good only once the output exists and has a non-zero size;
 * until then it returns none and leaves the raw tracks untouched. usableSystemTrack and the
 * clean-up share one frame count, which separates a track with no frames from one that cannot be
 * opened.
 */
#include "Services/Processing/TrackMixing.hpp"

#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/FileSystem.hpp"
#include "Services/Processing/AudioMerger.hpp"
#include "Services/Storage/RecordingFiles.hpp"
#include "Services/Storage/TranscriptPersistence.hpp"
#include "Support/Error.hpp"

#include <exception>
#include <string>

namespace velnor {

namespace fs = std::filesystem;

namespace {

// Frames in the track; none when it cannot be opened as audio.
std::optional<std::int64_t> audioFrames(const fs::path& track) {
    try {
        return openAudioFile(track)->length();
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

std::optional<fs::path> usableSystemTrack(const fs::path& systemURL) {
    const auto frames = audioFrames(systemURL);
    if (frames && *frames > 0)
        return systemURL;
    return std::nullopt;
}

fs::path mergedOutputURL(const fs::path& micURL) {
    return micURL.parent_path() / (TranscriptPersistence::baseName(micURL) + "_merged.m4a");
}

// The suffix is added after the existing extension, so "a.caf" becomes "a.caf.unreadable".
fs::path unreadableTrackURL(const fs::path& track) {
    return fs::path(track.string() + ".unreadable");
}

std::optional<fs::path> performMerge(const AudioMerger& merger, const ProcessingJob& job,
                                     const std::optional<fs::path>& systemURL, FileSystem& fileSystem,
                                     const SystemLog& logger) {
    const std::string jobId = job.id.toString();
    const fs::path output = mergedOutputURL(job.micURL);
    try {
        merger.merge(job.micURL, systemURL, output);
    } catch (...) {
        logger.error("[%s] merge failed: %s — raw .caf preserved", jobId,
                     userDescription(std::current_exception(), "ошибка смешивания"));
        return std::nullopt;
    }
    // A merge that returns without throwing is not taken as proof: the raw tracks are deleted
    // further down, so the file's existence and size are checked first.
    if (!fileSystem.exists(output)) {
        logger.error("[%s] merge reported success но файл не существует: %s — raw .caf preserved", jobId,
                     output.string());
        return std::nullopt;
    }
    std::uint64_t size = 0;
    try {
        size = fileSystem.stat(output).size;
    } catch (...) {
        logger.error("[%s] не смог прочитать размер merged: %s — raw .caf preserved", jobId,
                     userDescription(std::current_exception(), "нет атрибутов"));
        return std::nullopt;
    }
    if (size == 0) {
        logger.error("[%s] merged файл нулевого размера — raw .caf preserved", jobId);
        // The empty output is removed so that it is not mistaken for a finished mix. Failing to
        // remove it changes nothing in the result.
        try {
            fileSystem.remove(output);
        } catch (...) {
        }
        return std::nullopt;
    }

    std::exception_ptr deletionError;
    // Remembers a failure instead of throwing, so one track that cannot be deleted does not stop
    // the other steps. The mix is already good and is returned either way.
    auto removeTrack = [&](const fs::path& track) {
        try {
            if (fileSystem.exists(track))
                fileSystem.remove(track);
        } catch (...) {
            deletionError = std::current_exception();
        }
    };
    removeTrack(job.micURL);
    // The argument tells whether the system track was mixed; the path to delete comes from the
    // job. Without the argument, a system file still on disk was left out of the mix.
    if (systemURL) {
        removeTrack(job.systemURL);
    } else if (fileSystem.exists(job.systemURL)) {
        // Not mixed: only a track holding nothing may go.
        bool empty = false;
        try {
            // An optional holding none does not equal 0, so a track that fails to open is not
            // called empty. If stat throws, `empty` stays false and the track is kept as well.
            empty = fileSystem.stat(job.systemURL).size == 0 || audioFrames(job.systemURL) == 0;
        } catch (...) {
        }
        if (empty) {
            removeTrack(job.systemURL);
        } else {
            try {
                fileSystem.moveNoReplace(job.systemURL, unreadableTrackURL(job.systemURL));
                logger.error("[%s] system track unreadable, kept as %s", jobId,
                             unreadableTrackURL(job.systemURL).filename().string());
            } catch (...) {
                logger.error("[%s] system track unreadable, left in place: %s", jobId,
                             userDescription(std::current_exception(), "не перемещён"));
            }
        }
    }
    RecordingFiles::removeMarkers(job.micURL, fileSystem);
    if (deletionError)
        logger.error("[%s] merge OK но удаление raw упало: %s", jobId,
                     userDescription(deletionError, "ошибка удаления"));
    else
        logger.info("[%s] merged (%ld bytes) → %s, raw .caf удалены", jobId, static_cast<long>(size),
                    output.filename().string());
    return output;
}

} // namespace velnor

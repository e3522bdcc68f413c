#pragma once

#include "Models/ProcessingJob.hpp"
#include "Support/SystemLog.hpp"

#include <filesystem>
#include <optional>

namespace velnor {

class AudioMerger;
class FileSystem;

// The system track when it opens as audio with at least one frame; none otherwise. Blocks while it
// reads the file's header.
std::optional<std::filesystem::path> usableSystemTrack(const std::filesystem::path& systemURL);

// The recording's mixed file beside its microphone track: "<base>_merged.m4a".
std::filesystem::path mergedOutputURL(const std::filesystem::path& micURL);

// Where a system track that cannot be read as audio is kept once the recording is mixed without it.
std::filesystem::path unreadableTrackURL(const std::filesystem::path& track);

// Mixes the job's tracks into the mixed file and returns it; none when no usable mixed file came out
// (the raw tracks then stay). After a good mix the raw microphone track and the done markers go; the
// system track goes only when it was mixed or holds nothing. A non-empty system track that could not be
// read is the only copy of the other voices, so it is kept under its unreadable name. Blocks for the
// whole mix.
std::optional<std::filesystem::path> performMerge(const AudioMerger& merger, const ProcessingJob& job,
                                                  const std::optional<std::filesystem::path>& systemURL,
                                                  FileSystem& fileSystem, const SystemLog& logger);

} // namespace velnor

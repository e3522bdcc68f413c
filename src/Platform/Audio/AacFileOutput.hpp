#pragma once

#include "Platform/Audio/AudioFileOutput.hpp"

namespace velnor {

// The AAC writer behind createAudioFile: FFmpeg's native encoder, the MPEG-4 muxer picked by the file's
// extension. Throws AudioFileError.
std::unique_ptr<AudioFileOutput> createAacFile(const std::filesystem::path& path,
                                               const AudioFileSettings& settings,
                                               const AudioStreamDescription& processingFormat);

} // namespace velnor

#pragma once

#include "Platform/Audio/AudioFileReader.hpp"

#include <memory>

namespace velnor {

class AudioFileDescriptor;

// The reader for MPEG-4 audio, decoded with FFmpeg. Throws AudioFileError 'typ?' when the file is not
// an MPEG-4 file, so the caller can report it as not audio.
std::unique_ptr<AudioFileReader> openMpeg4AudioFile(std::unique_ptr<AudioFileDescriptor> file);

} // namespace velnor

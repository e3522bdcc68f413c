#pragma once

#include "Platform/Audio/ExtAudioFile.hpp"

namespace velnor {

// The extended audio file service on libsndfile: CAF and WAV, 16-bit PCM or 32-bit float; client audio
// converted to 16-bit with clipping (samples beyond full scale are held there, never wrapped around).
class SndfileExtAudioFileService final : public ExtAudioFileService {
public:
    CreatedExtAudioFile create(const std::filesystem::path& path, AudioFileType type,
                               const AudioStreamDescription& dataFormat, bool eraseExisting = true,
                               unsigned mode = 0644) override;
};

} // namespace velnor

#pragma once

#include "Platform/Audio/ExtAudioFile.hpp"

namespace velnor {

// The extended audio file service on libsndfile: CAF and WAV, 16-bit PCM, client audio converted with
// clipping (samples beyond full scale are held at full scale, never wrapped around).
class SndfileExtAudioFileService final : public ExtAudioFileService {
public:
    CreatedExtAudioFile create(const std::filesystem::path& path, AudioFileType type,
                               const AudioStreamDescription& dataFormat, bool eraseExisting = true) override;
};

} // namespace velnor

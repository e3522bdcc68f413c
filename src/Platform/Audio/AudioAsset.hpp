#pragma once

#include <filesystem>

namespace velnor {

// The playing time of an audio file in seconds: frames divided by the rate (for MPEG-4 audio, the
// audio stream's duration as the container states it). 0 when the file cannot be read or the value is
// not finite or not above 0. Blocks while it reads the file's header.
double audioAssetDurationSeconds(const std::filesystem::path& path) noexcept;

} // namespace velnor

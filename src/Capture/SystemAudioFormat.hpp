#pragma once

#include "Platform/Audio/AudioStreamDescription.hpp"

#include <cstdint>

namespace velnor {

class AudioBufferList;

// Format rules of the system-audio track, whose samples are always 32-bit float.
namespace SystemAudioFormat {
// Same layout: rates less than 0.5 Hz apart, and the same format identifier, flags, channels, bits per
// channel and bytes per frame (packet fields are not compared).
bool sameLayout(const AudioStreamDescription& a, const AudioStreamDescription& b);
// Frames in a buffer list: the first buffer's bytes / 4 / its channels (0 taken as 1); 0 without a
// first buffer or its data.
std::uint32_t frameCount(const AudioBufferList& list);
} // namespace SystemAudioFormat

} // namespace velnor

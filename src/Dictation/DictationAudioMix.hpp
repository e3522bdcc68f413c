#pragma once

#include "Platform/Audio/AudioStreamDescription.hpp"

#include <optional>

namespace velnor {

class PcmBuffer;

// Dictation records one channel: what the microphone delivers is mixed down by averaging its channels.
namespace DictationAudioMix {

// One channel of 32-bit float (planar) at the buffer's rate, each sample the mean of the buffer's
// channels at that frame (added in channel order). Float and 16- or 32-bit integer buffers, planar or
// interleaved; none for anything else or when memory cannot be had.
std::optional<PcmBuffer> mono(const PcmBuffer& buffer);

// `format` itself when it already is one planar float channel; else that format at `format`'s rate.
AudioStreamDescription monoFormat(const AudioStreamDescription& format);

// A buffer of the same format and capacity holding the same frames; none when memory cannot be had.
std::optional<PcmBuffer> deepCopy(const PcmBuffer& buffer);

// Same sample rate and channel count.
bool matchesLayout(const AudioStreamDescription& a, const AudioStreamDescription& b);

} // namespace DictationAudioMix

} // namespace velnor

/*
 * Compares stream layouts and counts the frames in lists of 32-bit float buffers.
 */
#include "Capture/SystemAudioFormat.hpp"

#include "Platform/Audio/AudioBufferList.hpp"

#include <cmath>

namespace velnor {

bool SystemAudioFormat::sameLayout(const AudioStreamDescription& a, const AudioStreamDescription& b) {
    return std::abs(a.sampleRate - b.sampleRate) < 0.5 && a.formatID == b.formatID &&
           a.formatFlags == b.formatFlags && a.channelsPerFrame == b.channelsPerFrame &&
           a.bitsPerChannel == b.bitsPerChannel && a.bytesPerFrame == b.bytesPerFrame;
}

std::uint32_t SystemAudioFormat::frameCount(const AudioBufferList& list) {
    if (list.count() == 0 || list[0].data == nullptr)
        return 0;
    // An interleaved stereo buffer of 4096 bytes gives 4096 / 4 / 2 = 512 frames; a channel count
    // of 0 must not reach the division.
    const std::uint32_t channels = list[0].numberChannels == 0 ? 1 : list[0].numberChannels;
    return list[0].dataByteSize / 4 / channels;
}

} // namespace velnor

#pragma once

#include "Platform/Audio/AudioStreamDescription.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>

namespace velnor {

class PcmBuffer;

// What a new audio file holds.
struct AudioFileSettings {
    enum class Encoding {
        linearPCM16, // WAV (.wav) or CAF (.caf): 16-bit signed little-endian, interleaved
        aac,         // MPEG-4 AAC, container chosen by the extension (.m4a, .mp4)
    };
    Encoding encoding = Encoding::linearPCM16;
    double sampleRate = 0;
    std::uint32_t channels = 0;
    // AAC only: bits per second of the encoder.
    std::uint32_t bitRate = 64000;

    static AudioFileSettings pcm16(double sampleRate, std::uint32_t channels) {
        return {Encoding::linearPCM16, sampleRate, channels, 0};
    }
    static AudioFileSettings aacAudio(double sampleRate, std::uint32_t channels,
                                      std::uint32_t bitRate = 64000) {
        return {Encoding::aac, sampleRate, channels, bitRate};
    }
};

// An audio file open for writing. Buffers are handed in the processing format and encoded to the
// settings. Errors are AudioFileError. Not thread-safe.
class AudioFileOutput {
public:
    virtual ~AudioFileOutput() = default;

    // The format `write` takes: as asked at creation (float32 planar unless said otherwise) at the
    // settings' rate and channel count.
    virtual const AudioStreamDescription& processingFormat() const = 0;
    // Appends the buffer's frameLength frames. Throws AudioFileError: -50 for a buffer in another
    // format, -34 disk full, -36 other I/O errors.
    virtual void write(const PcmBuffer& buffer) = 0;
    // Flushes the encoder, finishes the container and closes the file. Throws like write. The
    // destructor closes an open file too, ignoring errors: call close() to learn of them.
    virtual void close() = 0;
    // Frames handed in so far.
    virtual std::int64_t length() const = 0;
};

// Creates (replacing) the file at `path`. `processingFormat` is the format of the buffers to be
// written: any supported PCM with the settings' rate and channels (float32 planar by default). Throws
// AudioFileError: 'typ?' for an extension that does not fit the encoding (.wav or .caf for PCM, .m4a or
// .mp4 for AAC), 'fmt?' for settings the encoder refuses (AAC takes the MPEG-4 rates from 7350 to
// 96000 Hz), -43, -54, -34 as for any file creation. An AAC file that is closed without any audio
// holds no audio track.
std::unique_ptr<AudioFileOutput> createAudioFile(const std::filesystem::path& path,
                                                 const AudioFileSettings& settings);
std::unique_ptr<AudioFileOutput> createAudioFile(const std::filesystem::path& path,
                                                 const AudioFileSettings& settings,
                                                 const AudioStreamDescription& processingFormat);

} // namespace velnor

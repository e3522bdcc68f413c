#pragma once

#include "Platform/Audio/AudioStreamDescription.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>

namespace velnor {

class PcmBuffer;

// An audio file open for reading. Samples come out in the processing format: 32-bit float, planar, at
// the file's own rate and channel count, whatever the file stores. Errors are AudioFileError
// (NSOSStatusErrorDomain). Not thread-safe; one reader per thread at a time.
class AudioFileReader {
public:
    virtual ~AudioFileReader() = default;

    // The format of the samples `read` delivers: float32 planar at the file's rate and channels.
    virtual const AudioStreamDescription& processingFormat() const = 0;
    // The format stored in the file as far as it is linear PCM; for a compressed file its rate and
    // channels with formatID other than linear PCM.
    virtual const AudioStreamDescription& fileFormat() const = 0;

    // Frames in the file, at processingFormat's rate. Never more than the file's data can hold,
    // whatever its header claims.
    virtual std::int64_t length() const = 0;
    // The next frame `read` delivers.
    virtual std::int64_t framePosition() const = 0;
    // Moves the read position; clamped to [0, length()].
    virtual void setFramePosition(std::int64_t frame) = 0;

    // Reads up to `frames` frames from framePosition into `buffer` (processing format, capacity at
    // least `frames`) and sets its frame length to the frames read, fewer near the end. Throws
    // AudioFileError: -39 when no frame is left to read, -50 for a wrong buffer, 'dta?' or -36 when the
    // data cannot be read (the buffer's length is then 0).
    virtual void read(PcmBuffer& buffer, std::uint32_t frames) = 0;
};

// Opens the file at `path` for reading: CAF, WAV (and the other containers libsndfile reads) directly,
// MPEG-4 audio (.m4a, AAC) through FFmpeg. A CAF track that was never closed (its writer crashed) is
// read to the end of its audio. Throws AudioFileError: -43 no such file, -54 no permission,
// 'typ?' not an audio file (a folder, a FIFO, an empty file, text), 'dta?' a damaged file, 'fmt?' audio
// we cannot decode or an MPEG-4 file without an audio stream. Never blocks on a FIFO, never allocates
// by a size a header claims.
std::unique_ptr<AudioFileReader> openAudioFile(const std::filesystem::path& path);

} // namespace velnor

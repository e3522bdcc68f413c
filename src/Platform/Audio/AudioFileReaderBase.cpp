/*
 * Runs the checks and position bookkeeping around a backend's readFrames and seekTo. The backend
 * sets length_ and the formats; position_ moves here, and only after the backend call returns, so
 * a throw leaves it unchanged.
 */
#include "Platform/Audio/AudioFileReaderBase.hpp"

#include "Platform/Audio/AudioFileError.hpp"
#include "Platform/Audio/PcmBuffer.hpp"

#include <algorithm>

namespace velnor {

AudioFileReaderBase::AudioFileReaderBase(std::unique_ptr<AudioFileDescriptor> file)
    : file_(std::move(file)) {}

void AudioFileReaderBase::setFramePosition(std::int64_t frame) {
    frame = std::clamp<std::int64_t>(frame, 0, length_);
    if (frame != position_)
        seekTo(frame);
    position_ = frame;
}

void AudioFileReaderBase::read(PcmBuffer& buffer, std::uint32_t frames) {
    // Emptied first, so that every throw below leaves the buffer with no frames.
    buffer.setFrameLength(0);
    if (buffer.format() != processing_ || frames > buffer.frameCapacity())
        fail(AudioStatus::paramError, kCannotReadAudio);
    if (position_ >= length_)
        fail(AudioStatus::endOfFile, kCannotReadAudio);
    // The request is cut to what remains: at position 900 of 1000, asking for 512 passes 100 to
    // the backend.
    const auto got = readFrames(buffer, std::uint32_t(std::min<std::int64_t>(frames, length_ - position_)));
    position_ += got;
    if (got == 0) {
        // The data ends before the header said it would: that is the end of this file.
        length_ = position_;
        fail(AudioStatus::endOfFile, kCannotReadAudio);
    }
    buffer.setFrameLength(got);
}

void AudioFileReaderBase::fail(OSStatus status, std::string_view what, std::string_view detail) const {
    throw AudioFileError::forFile(status, what, file_->path(), detail);
}

} // namespace velnor

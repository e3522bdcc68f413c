#pragma once

#include "Platform/Audio/AudioFileDescriptor.hpp"
#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Audio/AudioStatus.hpp"

#include <memory>
#include <string_view>

namespace velnor {

// What every reader shares: the open file, the formats, the length and position, and the checks and
// end-of-file rules of read and setFramePosition. A backend decodes frames and moves its position.
class AudioFileReaderBase : public AudioFileReader {
public:
    const AudioStreamDescription& processingFormat() const final { return processing_; }
    const AudioStreamDescription& fileFormat() const final { return fileFormat_; }
    std::int64_t length() const final { return length_; }
    std::int64_t framePosition() const final { return position_; }
    void setFramePosition(std::int64_t frame) final;
    void read(PcmBuffer& buffer, std::uint32_t frames) final;

protected:
    explicit AudioFileReaderBase(std::unique_ptr<AudioFileDescriptor> file);

    // Decodes up to `frames` frames (at least 1) from the position into `buffer`'s channels; returns
    // how many, 0 at the real end of the data. Throws on a read error.
    virtual std::uint32_t readFrames(PcmBuffer& buffer, std::uint32_t frames) = 0;
    // Moves the backend to `frame` (within [0, length]), from position().
    virtual void seekTo(std::int64_t frame) = 0;

    [[noreturn]] void fail(OSStatus status, std::string_view what, std::string_view detail = {}) const;

    std::unique_ptr<AudioFileDescriptor> file_;
    AudioStreamDescription processing_{};
    AudioStreamDescription fileFormat_{};
    std::int64_t length_ = 0;
    std::int64_t position_ = 0;
};

} // namespace velnor

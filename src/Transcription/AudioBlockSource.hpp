#pragma once

#include <optional>
#include <vector>

namespace velnor {

// Audio as the recogniser reads it: 16 kHz mono float samples, one block at a time.
class AudioBlockSource {
public:
    virtual ~AudioBlockSource() = default;
    // The file's duration in seconds of its own rate.
    virtual double durationSeconds() const = 0;
    // The next block; none once the stream has ended. Throws the reader's or converter's error.
    virtual std::optional<std::vector<float>> nextBlock() = 0;
};

} // namespace velnor

#pragma once

// The processes the audio system knows, and whether each is capturing audio input right now.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velnor {

struct AudioProcessInfo {
    std::int32_t pid = 0;
    std::optional<std::string> bundleID;
    bool isRunningInput = false;
    friend bool operator==(const AudioProcessInfo&, const AudioProcessInfo&) = default;
};

class AudioProcessListProviding {
public:
    virtual ~AudioProcessListProviding() = default;
    // In the audio system's order; empty when nothing can be read. Never throws. May be called from
    // any thread.
    virtual std::vector<AudioProcessInfo> processes() = 0;
};

} // namespace velnor

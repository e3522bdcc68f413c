#pragma once

#include <cstddef>
#include <string_view>

namespace velnor {

// Free-text debug lines from older code, kept as structured debug records (category system, event
// "legacy", context msg and legacy = "true"). Taken only while debug records are on; messages are cut
// to 200 characters, and delivery lines ("UN delivered: ...") never keep their content.
class DebugLog {
public:
    DebugLog() = delete;

    static constexpr std::size_t maxCharacters = 200;

    static void append(std::string_view message);
};

} // namespace velnor

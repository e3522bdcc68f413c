#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace velnor {

// Which microphone dictation records from. Stored as the case name.
enum class DictationMicrophonePolicy { builtInIfBluetooth, system };

inline constexpr std::array<DictationMicrophonePolicy, 2> allDictationMicrophonePolicies = {
    DictationMicrophonePolicy::builtInIfBluetooth, DictationMicrophonePolicy::system};

// "builtInIfBluetooth" or "system".
std::string_view toString(DictationMicrophonePolicy policy);
// Exactly one of the two texts; none for anything else.
std::optional<DictationMicrophonePolicy> dictationMicrophonePolicyFromString(std::string_view text);

} // namespace velnor

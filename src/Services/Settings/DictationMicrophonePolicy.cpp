/*
 * Converts the microphone policy to and from its stored text. Reading compares against the texts
 * that writing produces, so a policy must be in the list of all policies to be read back.
 */
#include "Services/Settings/DictationMicrophonePolicy.hpp"

namespace velnor {

std::string_view toString(DictationMicrophonePolicy policy) {
    switch (policy) {
    case DictationMicrophonePolicy::builtInIfBluetooth:
        return "builtInIfBluetooth";
    case DictationMicrophonePolicy::system:
        return "system";
    }
    return "builtInIfBluetooth";
}

std::optional<DictationMicrophonePolicy> dictationMicrophonePolicyFromString(std::string_view text) {
    for (DictationMicrophonePolicy policy : allDictationMicrophonePolicies)
        if (toString(policy) == text)
            return policy;
    return std::nullopt;
}

} // namespace velnor

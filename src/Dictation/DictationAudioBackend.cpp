/*
 * Converts the recording back end to its setting text and back, choosing hal whenever the setting
 * is absent or unrecognised, so resolving has no failure result.
 */
#include "Dictation/DictationAudioBackend.hpp"

#include "Support/UserDefaults.hpp"

#include <algorithm>
#include <cctype>

namespace velnor {

std::string_view toString(DictationAudioBackend backend) {
    return backend == DictationAudioBackend::avAudioEngine ? "avaudioengine" : "hal";
}

DictationAudioBackend resolveDictationAudioBackend(const std::optional<std::string>& stored) {
    if (!stored)
        return DictationAudioBackend::hal;
    std::string lower = *stored;
    // The lambda takes unsigned char because tolower is undefined for negative values other than
    // EOF, which a plain char can hold for non-ASCII bytes.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "avaudioengine" ? DictationAudioBackend::avAudioEngine : DictationAudioBackend::hal;
}

DictationAudioBackend currentDictationAudioBackend(const UserDefaults& defaults) {
    return resolveDictationAudioBackend(defaults.stringForKey(std::string(kDictationAudioBackendKey)));
}

} // namespace velnor

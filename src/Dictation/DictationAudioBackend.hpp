#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velnor {

class UserDefaults;

// Which engine dictation records with: the hardware-layer input engine or the audio engine.
enum class DictationAudioBackend { hal, avAudioEngine };

inline constexpr std::string_view kDictationAudioBackendKey = "dictationAudioBackend";

std::string_view toString(DictationAudioBackend backend);
// "hal" or "avaudioengine" in any letter case; anything else, or nothing, is the hardware-layer engine.
DictationAudioBackend resolveDictationAudioBackend(const std::optional<std::string>& stored);
// The stored choice, read now.
DictationAudioBackend currentDictationAudioBackend(const UserDefaults& defaults);

} // namespace velnor

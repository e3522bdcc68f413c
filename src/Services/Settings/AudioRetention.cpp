#include "Services/Settings/AudioRetention.hpp"

namespace velnor {

std::string_view toString(AudioRetention retention) {
    switch (retention) {
    case AudioRetention::days7:
        return "days7";
    case AudioRetention::days30:
        return "days30";
    case AudioRetention::days90:
        return "days90";
    case AudioRetention::forever:
        return "forever";
    case AudioRetention::deleteAfterProcessing:
        return "deleteAfterProcessing";
    }
    return "days30";
}

std::optional<AudioRetention> audioRetentionFromString(std::string_view text) {
    for (AudioRetention retention : allAudioRetentions)
        if (toString(retention) == text)
            return retention;
    return std::nullopt;
}

bool keepsAudioAfterProcessing(AudioRetention retention) {
    return retention != AudioRetention::deleteAfterProcessing;
}

AudioRetentionResolution resolveAudioRetention(std::optional<std::string_view> stored,
                                               std::optional<bool> legacyKeepAudio, bool installLooksUsed) {
    if (stored)
        if (auto retention = audioRetentionFromString(*stored))
            return {*retention, false, false};
    if (legacyKeepAudio == false)
        return {AudioRetention::deleteAfterProcessing, true, false};
    if (legacyKeepAudio == true)
        return {AudioRetention::days30, true, true};
    return {AudioRetention::days30, true, installLooksUsed};
}

} // namespace velnor

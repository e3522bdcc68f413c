#pragma once

#include "Support/Clock.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velnor {

// How long a recording's audio is kept once its transcript has reached the server. Stored as the
// case name.
enum class AudioRetention { days7, days30, days90, forever, deleteAfterProcessing };

inline constexpr std::array<AudioRetention, 5> allAudioRetentions = {
    AudioRetention::days7, AudioRetention::days30, AudioRetention::days90, AudioRetention::forever,
    AudioRetention::deleteAfterProcessing};

// "days7", "days30", "days90", "forever", "deleteAfterProcessing".
std::string_view toString(AudioRetention retention);
// Exactly one of the five texts (case-sensitive); none for anything else.
std::optional<AudioRetention> audioRetentionFromString(std::string_view text);

class TimeZone;

// The choice's identity: its stored text.
inline std::string_view id(AudioRetention retention) {
    return toString(retention);
}
// What the settings show: "7 дней", "30 дней (по умолчанию)", "90 дней", "Всегда", "Не хранить после
// обработки".
std::string_view title(AudioRetention retention);
// The text under the choice in the settings.
std::string explanation(AudioRetention retention);
// The age limit in calendar days; none for the choices without one.
std::optional<int> days(AudioRetention retention);

// False only for deleteAfterProcessing; kept in the older "keepAudioAfterProcessing" key.
bool keepsAudioAfterProcessing(AudioRetention retention);

// The choice to use at launch, and what the settings store must do about it.
struct AudioRetentionResolution {
    AudioRetention retention = AudioRetention::days30;
    // Derived rather than read: the store writes it back together with a grace date.
    bool migrated = false;
    // The one-time notice about the new default is due.
    bool noticeDue = false;

    bool operator==(const AudioRetentionResolution&) const = default;
};

// A valid stored text is taken as it is. Otherwise the older keep-audio flag decides: false gives
// deleteAfterProcessing without notice, true days30 with notice; when it is absent, days30, with the
// notice only for an install that looks used (so a fresh install is not told about a change).
AudioRetentionResolution resolveAudioRetention(std::optional<std::string_view> stored,
                                               std::optional<bool> legacyKeepAudio, bool installLooksUsed);

// The notice about the new default period, with the first clean-up's date when a grace period holds
// it back.
std::string audioRetentionMigrationNotice(std::optional<Date> graceUntil, const TimeZone& zone);
// "dd.MM.yy" in ru_RU and the zone given (the system's current one in the application).
std::string audioRetentionDateText(Date date, const TimeZone& zone);

} // namespace velnor

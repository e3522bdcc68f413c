#pragma once

// What the parts of NotificationManager share: the banners' identifiers and categories, the gate's log
// line and the call of an installed callback. Only NotificationManager*.cpp include it.

#include "Services/Log/VelLog.hpp"

#include <string_view>
#include <utility>

namespace velnor::notification_manager {

inline constexpr std::string_view promptID = "prompt";
inline constexpr std::string_view promptCategory = "MEETING_PROMPT";
inline constexpr std::string_view pairingCategory = "REQUIRES_PAIRING";
inline constexpr std::string_view transcriptionFailedCategory = "TRANSCRIPTION_FAILED";
inline constexpr std::string_view dictationFailedCategory = "DICTATION_FAILED";
inline constexpr std::string_view updateAvailableCategory = "UPDATE_AVAILABLE";
inline constexpr std::string_view versionBlockedCategory = "VERSION_BLOCKED";
inline constexpr std::string_view myTranscriptsCategory = "MY_TRANSCRIPTS_READY";
inline constexpr std::string_view myTranscriptsID = "my-transcripts-ready";
inline constexpr std::string_view failedPrefix = "transcription-failed-";

inline void logNotification(std::string_view event, VelLog::Context context) {
    VelLog::info(VelLog::Category::notification, event, std::move(context));
}

template <class Slot, class... Args> void call(const Slot& slot, Args&&... args) {
    if (auto function = slot.get())
        (*function)(std::forward<Args>(args)...);
}

} // namespace velnor::notification_manager

#pragma once

#include <string>
#include <string_view>

namespace velnor {

// A dictation event the user is told about by a banner, each with its own throttle window.
enum class DictationNotice { passwordField, noSpeech, clipWriteFailed };

// "passwordField", "noSpeech", "clipWriteFailed".
constexpr std::string_view toString(DictationNotice notice) {
    switch (notice) {
    case DictationNotice::passwordField:
        return "passwordField";
    case DictationNotice::noSpeech:
        return "noSpeech";
    case DictationNotice::clipWriteFailed:
        break;
    }
    return "clipWriteFailed";
}

namespace DictationNotices {

constexpr std::string_view title(DictationNotice notice) {
    return notice == DictationNotice::clipWriteFailed ? "Диктовка остановлена" : "Диктовка";
}

constexpr std::string_view body(DictationNotice notice) {
    switch (notice) {
    case DictationNotice::passwordField:
        return "Поле пароля — текст не вставлен.";
    case DictationNotice::noSpeech:
        return "Речь не распознана — проверьте микрофон.";
    case DictationNotice::clipWriteFailed:
        break;
    }
    return "Не удалось записать звук на диск — проверьте свободное место. Что успели записать, распознаём.";
}

// Seconds between two banners of the notice.
constexpr double window(DictationNotice notice) {
    return notice == DictationNotice::passwordField ? 30 : 600;
}

// "dictation-notice-" and the case name: the banner's identifier, topic and throttle key.
inline std::string throttleKey(DictationNotice notice) {
    return "dictation-notice-" + std::string(toString(notice));
}

} // namespace DictationNotices

} // namespace velnor

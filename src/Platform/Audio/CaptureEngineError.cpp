/*
 * Turns an error kind and its text into the Russian message shown to the user, and passes that
 * message to the Error base with the kind's number as the code.
 */
#include "Platform/Audio/CaptureEngineError.hpp"

namespace velnor {

std::string CaptureEngineError::describe(Kind kind, std::string_view text) {
    auto prefixed = [&](std::string_view prefix) {
        std::string out(prefix);
        out += text;
        return out;
    };
    // Only the first three kinds use the text; the others return a fixed message whatever was
    // passed.
    switch (kind) {
    case Kind::microphoneUnavailable:
        return prefixed("Микрофон недоступен: ");
    case Kind::systemAudioUnavailable:
        return prefixed("Не удалось получить системный звук: ");
    case Kind::captureLost:
        return prefixed("Запись прервалась: ");
    case Kind::alreadyRecording:
        return "Запись уже идёт";
    case Kind::notRecording:
        return "Запись не начата";
    case Kind::missingFileURLs:
        return "Не найдены файлы записи";
    case Kind::microphoneDenied:
        return "Нет доступа к микрофону. Разрешите его в Системных настройках → Конфиденциальность → "
               "Микрофон.";
    }
    return {};
}

// The base is initialised before the members, so describe reads the text before text_ moves it
// away. Reordering Kind changes the numeric codes.
CaptureEngineError::CaptureEngineError(Kind kind, std::string text)
    : Error(describe(kind, text), "Velnor.CaptureEngineError", static_cast<std::int64_t>(kind), nullptr,
            "CaptureEngineError")
    , kind_(kind)
    , text_(std::move(text)) {}

} // namespace velnor

/*
 * Gives each reason for refusing a start its user-facing text and passes that text to the Error
 * base.
 */
#include "App/Meeting/RecordingError.hpp"

namespace velnor {

const char* RecordingError::describe(Kind kind) {
    switch (kind) {
    case Kind::modelMissing:
        return "Файлы модели GigaAM не найдены — переустановите приложение.";
    case Kind::microphoneDenied:
        return "Нет доступа к микрофону. Разрешите его в Системных настройках → Конфиденциальность → "
               "Микрофон.";
    case Kind::systemAudioDenied:
        return "Нет разрешения «Запись системного звука» — голоса собеседников не будут записаны. Выдайте "
               "его в "
               "Настройках Velnor → Общие → «Разрешения…».";
    }
    return "";
}

// The enum's position becomes the error code: modelMissing 0, microphoneDenied 1,
// systemAudioDenied 2. Reordering Kind would change the codes.
RecordingError::RecordingError(Kind kind)
    : Error(describe(kind), "Velnor.RecordingError", static_cast<std::int64_t>(kind), nullptr,
            "RecordingError")
    , kind_(kind) {}

} // namespace velnor

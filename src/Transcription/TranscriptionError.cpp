/*
 * Builds recognition errors through one factory per kind, each pairing the kind with a finished
 * Russian message. The private constructor passes message, domain and numeric code to the base and
 * keeps kind and detail for callers.
 */
#include "Transcription/TranscriptionError.hpp"

#include <utility>

namespace velnor {

// The code is the enumerator's number, so reordering Kind changes the codes reported.
TranscriptionError::TranscriptionError(Kind kind, std::string detail, std::string description)
    : Error(std::move(description), std::string(domainName), static_cast<std::int64_t>(kind), nullptr,
            "TranscriptionError")
    , kind_(kind)
    , detail_(std::move(detail)) {}

TranscriptionError TranscriptionError::modelCorrupt(std::string detail) {
    // The message is put together before the detail is moved from; the other order would leave the
    // message without it.
    std::string description =
        "Файлы модели распознавания повреждены (" + detail + "). Переустановите Velnor.";
    return TranscriptionError(Kind::modelCorrupt, std::move(detail), std::move(description));
}

TranscriptionError TranscriptionError::audioFileNotFound(const std::filesystem::path& file) {
    return TranscriptionError(Kind::audioFileNotFound, file.string(),
                              "Аудиофайл не найден: " + file.string());
}

TranscriptionError TranscriptionError::transcriptionFailed(std::string detail) {
    std::string description = "Ошибка распознавания: " + detail;
    return TranscriptionError(Kind::transcriptionFailed, std::move(detail), std::move(description));
}

TranscriptionError TranscriptionError::modelNotLoaded() {
    return TranscriptionError(Kind::modelNotLoaded, {}, "Модель распознавания не загружена");
}

} // namespace velnor

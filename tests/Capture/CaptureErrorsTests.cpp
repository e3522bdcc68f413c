/*
 * Pins the exact Russian wording of the errors raised by the capture engine and the audio file
 * writer, one table row per error. Each row keeps its error by value as a plain Error, so the text
 * has to survive the conversion to that type.
 */
#include "Capture/AudioFileWriter.hpp"
#include "Platform/Audio/CaptureEngineError.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

TEST(CaptureErrorsTest, DescribeThemselvesInRussian) {
    struct Case {
        Error error;
        std::string description;
    };
    // An empty reason keeps the prefix with its trailing colon and space. Status codes appear as
    // signed decimals, so -54 keeps its minus sign and 1718449215 is written out in full.
    const Case cases[] = {
        {CaptureEngineError::microphoneUnavailable(""), "Микрофон недоступен: "},
        {CaptureEngineError::microphoneUnavailable("нет звука"), "Микрофон недоступен: нет звука"},
        {CaptureEngineError::systemAudioUnavailable("код 560947818"),
         "Не удалось получить системный звук: код 560947818"},
        {CaptureEngineError::captureLost("микрофон пропал (USB)"),
         "Запись прервалась: микрофон пропал (USB)"},
        {CaptureEngineError::alreadyRecording(), "Запись уже идёт"},
        {CaptureEngineError::notRecording(), "Запись не начата"},
        {CaptureEngineError::missingFileURLs(), "Не найдены файлы записи"},
        {CaptureEngineError::microphoneDenied(),
         "Нет доступа к микрофону. Разрешите его в Системных настройках → Конфиденциальность → Микрофон."},
        {AudioFileWriterError::creationFailed(-54), "Не удалось создать аудиофайл (код -54)"},
        {AudioFileWriterError::configurationFailed(1718449215),
         "Не удалось настроить формат аудиофайла (код 1718449215)"},
        {AudioFileWriterError::writeFailed(-34), "Не удалось записать аудио (код -34)"},
        {AudioFileWriterError::alreadyWriting(), "Запись аудиофайла уже идёт"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.description(), c.description);
        // EXPECT_STREQ compares the characters; plain equality on what() would compare pointers.
        EXPECT_STREQ(c.error.what(), c.description.c_str());
    }
}

} // namespace
} // namespace velnor

/*
 * Maps errno values to audio statuses and statuses to the Russian text shown to the user. A failed
 * system call usually passes through fromErrno first; forFile then joins the caller's phrase, the
 * file name, a reason and the numeric code into one message.
 */
#include "Platform/Audio/AudioFileError.hpp"

#include <cerrno>
#include <string>
#include <utility>

namespace velnor {

// Several errno values share a status, so the exact cause is lost: EDQUOT and EFBIG both come back
// as diskFull. Anything unlisted, even 0, becomes ioError, so the result never reads as success.
OSStatus AudioStatus::fromErrno(int errnoValue) noexcept {
    switch (errnoValue) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return diskFull;
    case ENOENT:
    case ENOTDIR:
        return fileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return permissionDenied;
    case EEXIST:
        return duplicateFile;
    case ENOMEM:
        return outOfMemory;
    default:
        return ioError;
    }
}

namespace {

// The views point at string literals, so they stay valid after the return.
std::string_view reasonFor(OSStatus status) {
    switch (status) {
    case AudioStatus::diskFull:
        return "на диске нет места";
    case AudioStatus::ioError:
        return "ошибка ввода-вывода";
    case AudioStatus::endOfFile:
        return "достигнут конец файла";
    case AudioStatus::fileNotFound:
        return "файл не найден";
    case AudioStatus::duplicateFile:
        return "файл уже существует";
    case AudioStatus::paramError:
        return "неверные параметры";
    case AudioStatus::permissionDenied:
        return "нет доступа";
    case AudioStatus::outOfMemory:
        return "недостаточно памяти";
    case AudioStatus::notOpen:
        return "файл закрыт";
    case AudioStatus::unsupportedFileType:
        return "это не аудиофайл известного формата";
    case AudioStatus::unsupportedDataFormat:
        return "формат звука не поддерживается";
    case AudioStatus::invalidFile:
        return "файл повреждён";
    default:
        return "ошибка аудиофайла";
    }
}

} // namespace

AudioFileError::AudioFileError(OSStatus status, std::string description)
    : Error(std::move(description), std::string(ErrorDomain::osStatus), status, nullptr, "AudioFileError") {}

AudioFileError AudioFileError::forFile(OSStatus status, std::string_view what,
                                       const std::filesystem::path& file, std::string_view detail) {
    std::string text(what);
    text += " «";
    text += file.filename().string();
    text += "»: ";
    // A detail replaces the reason but not the code: an empty file reads "файл пуст" with the code
    // of unsupportedFileType.
    text += detail.empty() ? reasonFor(status) : detail;
    text += " (код ";
    text += std::to_string(status);
    text += ")";
    return AudioFileError(status, std::move(text));
}

} // namespace velnor

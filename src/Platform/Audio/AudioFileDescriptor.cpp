/*
 * Opens a path read-only and checks the open descriptor rather than the path, so the file examined
 * is the very one later read. A failed check closes it and throws, so a constructed object holds a
 * non-empty regular file.
 */
#include "Platform/Audio/AudioFileDescriptor.hpp"

#include "Platform/Audio/AudioFileError.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velnor {

AudioFileDescriptor::AudioFileDescriptor(const std::filesystem::path& path)
    : path_(path) {
    // O_NONBLOCK serves the open alone; it is cleared below once the file proves regular.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd_ < 0)
        throw AudioFileError::forFile(AudioStatus::fromErrno(errno), kCannotOpenAudio, path);
    struct stat st {};
    const char* refusal = nullptr;
    if (fstat(fd_, &st) != 0)
        refusal = "не удалось получить сведения о файле";
    else if (S_ISDIR(st.st_mode))
        refusal = "это папка, а не аудиофайл";
    else if (!S_ISREG(st.st_mode))
        refusal = "это не обычный файл";
    else if (st.st_size == 0)
        refusal = "файл пуст";
    else if (fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK) != 0)
        refusal = "не удалось открыть файл";
    // A constructor that throws gets no destructor call, so the descriptor must be closed here.
    if (refusal) {
        ::close(fd_);
        fd_ = -1;
        throw AudioFileError::forFile(AudioStatus::unsupportedFileType, kCannotOpenAudio, path, refusal);
    }
    size_ = st.st_size;
}

AudioFileDescriptor::~AudioFileDescriptor() {
    if (fd_ >= 0)
        ::close(fd_);
}

} // namespace velnor

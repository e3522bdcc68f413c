#pragma once

#include <filesystem>

namespace velnor {

// A file descriptor of an audio file open for reading, closed when it goes away. Opening refuses
// anything but a non-empty regular file without blocking (a FIFO would otherwise wait for a writer)
// and throws AudioFileError.
class AudioFileDescriptor {
public:
    explicit AudioFileDescriptor(const std::filesystem::path& path);
    ~AudioFileDescriptor();
    AudioFileDescriptor(const AudioFileDescriptor&) = delete;
    AudioFileDescriptor& operator=(const AudioFileDescriptor&) = delete;

    int fd() const { return fd_; }
    long long size() const { return size_; }
    const std::filesystem::path& path() const { return path_; }

private:
    int fd_ = -1;
    long long size_ = 0;
    std::filesystem::path path_;
};

// What to say when a file cannot be opened or read.
inline constexpr const char* kCannotOpenAudio = "Не удалось открыть аудиофайл";
inline constexpr const char* kCannotReadAudio = "Не удалось прочитать аудиофайл";

} // namespace velnor

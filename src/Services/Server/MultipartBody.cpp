#include "Services/Server/MultipartBody.hpp"

#include "Support/Files.hpp"
#include "Support/Uuid.hpp"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace velnor {

namespace {

constexpr std::string_view crlf = "\r\n";
constexpr std::string_view temporaryPrefix = "velnor-upload-";
constexpr std::string_view temporarySuffix = ".multipart";

// Opens a file part for reading. A folder, pipe or device is refused: only a regular file has an end
// that a read is sure to reach without waiting for a writer.
ScopedFd openSource(const std::filesystem::path& path) {
    ScopedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0)
        throw fileError(errno, FileAction::read, path);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        throw fileError(errno, FileAction::read, path);
    if (S_ISDIR(info.st_mode))
        throw fileError(EISDIR, FileAction::read, path);
    if (!S_ISREG(info.st_mode))
        throw fileError(EINVAL, FileAction::read, path);
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw fileError(errno, FileAction::read, path);
    return file;
}

// Copies the rest of `source` to `fd` a chunk at a time. The kernel copies between the two files when
// it can (no bytes pass through this process); otherwise a 4 MiB buffer carries them. Returns the
// number of bytes copied.
std::uint64_t copyChunks(int source, const std::filesystem::path& sourcePath, int fd,
                         const std::filesystem::path& destination, const WriteFunction& write) {
    std::uint64_t copied = 0;
    if (!write) {
        for (;;) {
            const ssize_t count =
                ::copy_file_range(source, nullptr, fd, nullptr, MultipartBody::copyChunkSize, 0);
            if (count > 0) {
                copied += static_cast<std::uint64_t>(count);
                continue;
            }
            if (count == 0 && copied > 0)
                return copied;
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0 && errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
                errno != EBADF && errno != EPERM) {
                // A real failure: tell a full or failing destination from an unreadable source.
                const int error = errno;
                if (error == ENOSPC || error == EDQUOT || error == EFBIG)
                    throw fileError(error, FileAction::write, destination);
                throw fileError(error, FileAction::read, sourcePath);
            }
            // Nothing copied yet (some file systems report an empty file where there is data) or no
            // kernel copy between these files: read and write instead.
            break;
        }
    }
    std::unique_ptr<char[]> buffer(new char[MultipartBody::copyChunkSize]);
    for (;;) {
        const std::size_t count = readSome(source, buffer.get(), MultipartBody::copyChunkSize, sourcePath);
        if (count == 0)
            return copied;
        writeAll(fd, std::string_view(buffer.get(), count), write, destination);
        copied += count;
    }
}

} // namespace

MultipartNameError::MultipartNameError(std::string_view role, std::string text)
    : Error("Форма не отправлена: " + std::string(role) + " содержит кавычку или перевод строки",
            VelnorErrorCode::invalidMultipartText, nullptr, "MultipartNameError")
    , text_(std::move(text)) {}

std::string MultipartBody::newBoundary() {
    return "velnor-" + Uuid::random().toString();
}

bool MultipartBody::isAcceptableHeaderText(std::string_view text) {
    return text.find_first_of("\"\r\n") == std::string_view::npos;
}

MultipartBody::MultipartBody(std::string boundary)
    : boundary_(std::move(boundary)) {}

namespace {
void checkName(std::string_view role, const std::string& text) {
    if (!MultipartBody::isAcceptableHeaderText(text))
        throw MultipartNameError(role, text);
}
} // namespace

void MultipartBody::addField(std::string name, std::string value) {
    checkName("имя поля", name);
    parts_.emplace_back(Field{std::move(name), std::move(value)});
}

void MultipartBody::addFile(std::string name, std::filesystem::path path, std::string contentType) {
    checkName("имя поля", name);
    checkName("имя файла", path.filename().string());
    checkName("тип содержимого", contentType);
    parts_.emplace_back(FilePart{std::move(name), std::move(path), std::move(contentType)});
}

void MultipartBody::addData(std::string name, std::string filename, std::string contentType,
                            std::string bytes) {
    checkName("имя поля", name);
    checkName("имя файла", filename);
    checkName("тип содержимого", contentType);
    parts_.emplace_back(
        DataPart{std::move(name), std::move(filename), std::move(contentType), std::move(bytes)});
}

std::string MultipartBody::contentType() const {
    return "multipart/form-data; boundary=" + boundary_;
}

void MultipartBody::render(const Sink& sink,
                           const std::function<void(int, const std::filesystem::path&)>& copyFile) const {
    const std::string delimiter = "--" + boundary_ + "\r\n";
    auto fileHeader = [&](const std::string& name, const std::string& filename, const std::string& type) {
        sink(delimiter);
        sink("Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename + "\"\r\n");
        sink("Content-Type: " + type + "\r\n\r\n");
    };
    for (const Part& part : parts_) {
        if (const auto* field = std::get_if<Field>(&part)) {
            sink(delimiter);
            sink("Content-Disposition: form-data; name=\"" + field->name + "\"\r\n\r\n");
            sink(field->value);
            sink(crlf);
        } else if (const auto* file = std::get_if<FilePart>(&part)) {
            // Opened before its header is written, so a missing track fails before any of it is on disk.
            ScopedFd source = openSource(file->path);
            fileHeader(file->name, file->path.filename().string(), file->contentType);
            copyFile(source.get(), file->path);
            sink(crlf);
        } else {
            const auto& data = std::get<DataPart>(part);
            fileHeader(data.name, data.filename, data.contentType);
            sink(data.bytes);
            sink(crlf);
        }
    }
    sink("--" + boundary_ + "--\r\n");
}

std::string MultipartBody::toBytes() const {
    std::string body;
    render([&](std::string_view bytes) { body.append(bytes); },
           [&](int source, const std::filesystem::path& path) {
               std::unique_ptr<char[]> buffer(new char[copyChunkSize]);
               while (const std::size_t count = readSome(source, buffer.get(), copyChunkSize, path))
                   body.append(buffer.get(), count);
           });
    return body;
}

std::uint64_t MultipartBody::writeTo(int fd, const std::filesystem::path& destination,
                                     const WriteFunction& write) const {
    std::uint64_t written = 0;
    render(
        [&](std::string_view bytes) {
            writeAll(fd, bytes, write, destination);
            written += bytes.size();
        },
        [&](int source, const std::filesystem::path& path) {
            written += copyChunks(source, path, fd, destination, write);
        });
    return written;
}

MultipartTempFile MultipartBody::writeTemporaryFile(const std::filesystem::path& folder,
                                                    const WriteFunction& write) const {
    std::filesystem::path path =
        folder / (std::string(temporaryPrefix) + Uuid::random().toString() + std::string(temporarySuffix));
    ScopedFd file = createExclusiveFile(path, 0600);
    // Owns the file from here on: any failure below removes it.
    MultipartTempFile result(path, 0);
    const std::uint64_t size = writeTo(file.get(), path, write);
    if (const int error = file.close())
        throw fileError(error, FileAction::write, path);
    result.size_ = size;
    return result;
}

MultipartTempFile::MultipartTempFile(MultipartTempFile&& other) noexcept
    : path_(std::exchange(other.path_, {}))
    , size_(std::exchange(other.size_, 0)) {}

MultipartTempFile& MultipartTempFile::operator=(MultipartTempFile&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

std::size_t MultipartTempFile::removeLeftovers(const std::filesystem::path& folder, Date cutoff) noexcept {
    std::size_t removed = 0;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        if (!name.starts_with(temporaryPrefix) || !name.ends_with(temporarySuffix))
            continue;
        struct stat info {};
        if (::lstat(entries->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        const Date changed = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
        if (changed < cutoff && ::unlink(entries->path().c_str()) == 0)
            ++removed;
    }
    return removed;
}

void MultipartTempFile::remove() noexcept {
    if (!path_.empty()) {
        ::unlink(path_.c_str());
        path_.clear();
    }
}

} // namespace velnor

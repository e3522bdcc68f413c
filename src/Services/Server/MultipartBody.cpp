/*
 * Builds a multipart/form-data body from parts gathered in order and serves it by offset without
 * loading file parts into memory. The add methods check header texts and store parts; openStream
 * then lays them out as a MultipartStream of text pieces and open files, whose sizes fix the
 * length before the first read. Reads go through readAt, which finds the piece holding an offset
 * and throws when a file no longer matches its recorded size. toBytes drains the same stream, so
 * both routes give the same layout.
 */
#include "Services/Server/MultipartBody.hpp"

#include "Platform/HttpTransport.hpp"
#include "Support/Files.hpp"
#include "Support/Uuid.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velnor {

namespace {

constexpr std::string_view crlf = "\r\n";

// Opens a file part for reading. A folder, pipe or device is refused: only a regular file has an end
// that a read is sure to reach without waiting for a writer. Gives the file and its size.
std::pair<ScopedFd, std::uint64_t> openSource(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open itself from waiting on a pipe that has no writer; the type checks
    // below can then refuse it.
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
    // The type is known to be regular by now, so the flag needed only for opening is taken off
    // again and the other flags are kept.
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw fileError(errno, FileAction::read, path);
    return {std::move(file), static_cast<std::uint64_t>(info.st_size)};
}

// The form as a run of pieces: the text between files (headers, fields, data parts, the closing line)
// and the open files themselves, each at its offset in the body.
class MultipartStream final : public BodySource {
public:
    void addText(std::string_view text) {
        // Text joins the last piece unless that piece is a file, so neighbouring headers, values
        // and line breaks share one piece. An open descriptor is what marks a piece as a file.
        if (pieces_.empty() || pieces_.back().file.get() >= 0)
            pieces_.push_back(Piece{length_, 0, {}, ScopedFd(), {}});
        pieces_.back().text.append(text);
        pieces_.back().size += text.size();
        length_ += text.size();
    }

    void addFile(const std::filesystem::path& path) {
        // The file is opened before anything is appended, so a failure here leaves the pieces and
        // the length as they were. The size taken now places all that follows: a later change in
        // the file cannot shift those offsets.
        auto [file, size] = openSource(path);
        pieces_.push_back(Piece{length_, size, {}, std::move(file), path});
        length_ += size;
    }

    std::uint64_t length() const override { return length_; }

    // Fills the buffer across piece borders and returns fewer bytes than asked only when the body
    // ends; at or past the end it returns 0. It keeps no read position, so the same range can be
    // asked for again.
    std::size_t readAt(std::uint64_t offset, char* buffer, std::size_t size) const override {
        // The last piece that starts at or before `offset` (empty pieces before it have nothing to give).
        auto piece = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                                      [](std::uint64_t at, const Piece& p) { return at < p.start; });
        // With pieces starting at 0, 120 and 620, offset 130 makes upper_bound stop at the third;
        // one step back gives the second, where the read begins at byte 10.
        if (piece != pieces_.begin())
            --piece;
        std::size_t done = 0;
        while (done < size && offset < length_ && piece != pieces_.end()) {
            const std::uint64_t within = offset - piece->start;
            // Reached when a piece is used up, and also for an empty file, whose size of 0 makes
            // this true at once.
            if (within >= piece->size) {
                ++piece;
                continue;
            }
            std::size_t count =
                static_cast<std::size_t>(std::min<std::uint64_t>(size - done, piece->size - within));
            if (piece->file.get() < 0)
                std::memcpy(buffer + done, piece->text.data() + within, count);
            else
                count = readFile(*piece, within, buffer + done, count);
            // A file read may give less than was asked, so both counters move by what arrived and
            // the loop asks again from there.
            done += count;
            offset += count;
        }
        // The last bytes go only when every file still ends where it did when the length was taken.
        if (offset == length_ && done > 0)
            for (const Piece& each : pieces_)
                if (each.file.get() >= 0)
                    checkEnds(each);
        return done;
    }

private:
    // Pieces adjoin: each start plus its size is the next one's start. The search in readAt relies
    // on that order.
    struct Piece {
        std::uint64_t start;
        std::uint64_t size;
        std::string text;
        ScopedFd file; // open for a file part, else closed
        std::filesystem::path path;
    };

    [[noreturn]] static void changed(const Piece& piece) {
        throw UrlError(UrlErrorCode::requestBodyStreamExhausted, "the size of " + piece.path.string() +
                                                                     " changed during the upload (it had " +
                                                                     std::to_string(piece.size) + " bytes)");
    }

    static std::size_t readFile(const Piece& piece, std::uint64_t at, char* buffer, std::size_t count) {
        ssize_t got;
        do {
            got = ::pread(piece.file.get(), buffer, count, static_cast<off_t>(at));
        } while (got < 0 && errno == EINTR);
        if (got < 0)
            throw fileError(errno, FileAction::read, piece.path);
        // The caller asks only for bytes inside the recorded size, so an end of file here means
        // that the file has shrunk.
        if (got == 0)
            changed(piece);
        return static_cast<std::size_t>(got);
    }

    // Asks for one byte just past the recorded size. For a file taken as 500 bytes, getting a byte
    // at offset 500 means that it has grown.
    static void checkEnds(const Piece& piece) {
        char extra = 0;
        ssize_t got;
        do {
            got = ::pread(piece.file.get(), &extra, 1, static_cast<off_t>(piece.size));
        } while (got < 0 && errno == EINTR);
        if (got < 0)
            throw fileError(errno, FileAction::read, piece.path);
        if (got > 0)
            changed(piece);
    }

    std::vector<Piece> pieces_;
    std::uint64_t length_ = 0;
};

} // namespace

// The message names only the role; the refused text itself is kept apart, for text() to give.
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
// Called before a part is stored, so a refused add leaves the form unchanged. A field's value is
// not checked, since it stands after the blank line and not inside a quoted header value.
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

// Each call opens the files anew and copies the text into the stream, so the result does not
// depend on this object staying alive. An exception from any file drops the stream and closes
// those already opened.
std::shared_ptr<const BodySource> MultipartBody::openStream() const {
    auto stream = std::make_shared<MultipartStream>();
    const std::string delimiter = "--" + boundary_ + "\r\n";
    auto fileHeader = [&](const std::string& name, const std::string& filename, const std::string& type) {
        stream->addText(delimiter);
        stream->addText("Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
                        "\"\r\n");
        stream->addText("Content-Type: " + type + "\r\n\r\n");
    };
    for (const Part& part : parts_) {
        if (const auto* field = std::get_if<Field>(&part)) {
            stream->addText(delimiter);
            stream->addText("Content-Disposition: form-data; name=\"" + field->name + "\"\r\n\r\n");
            stream->addText(field->value);
            stream->addText(crlf);
        } else if (const auto* file = std::get_if<FilePart>(&part)) {
            fileHeader(file->name, file->path.filename().string(), file->contentType);
            stream->addFile(file->path);
            // In the multipart format the line break before a boundary belongs to the boundary, so
            // this does not add two bytes to the file's content.
            stream->addText(crlf);
        } else {
            const auto& data = std::get<DataPart>(part);
            fileHeader(data.name, data.filename, data.contentType);
            stream->addText(data.bytes);
            stream->addText(crlf);
        }
    }
    // Written even for a form without parts, so the body is never empty: with a 43-character
    // boundary this line alone is 49 bytes.
    stream->addText("--" + boundary_ + "--\r\n");
    return stream;
}

std::string MultipartBody::toBytes() const {
    const std::shared_ptr<const BodySource> stream = openStream();
    std::string body(stream->length(), '\0');
    // Each pass advances by at least one byte, because readAt either returns data below the length
    // or throws.
    for (std::uint64_t at = 0; at < body.size();)
        at += stream->readAt(at, body.data() + at, body.size() - at);
    return body;
}

} // namespace velnor

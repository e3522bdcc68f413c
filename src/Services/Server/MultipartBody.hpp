#pragma once

// multipart/form-data bodies for the server's uploads.
//
// Every line ends with CR LF; parts follow one another in the order they were added, and the body ends
// with the closing line "--" boundary "--". Names, values and file names are written as they are, without
// quoting or escaping, so a name or file name that holds a quotation mark, CR or LF is refused when it is
// added: it would end its header value early and let the rest pass for headers or parts of its own.
//
// A body with file parts is meant for writeTemporaryFile(): the files are copied into a private
// temporary file a chunk at a time, and the upload then streams that file, so no track is ever held in
// memory whole.
//
//   MultipartBody body;
//   body.addField("client_job_id", jobId);
//   body.addFile("mic", micPath);
//   MultipartTempFile file = body.writeTemporaryFile(folders.temporary());
//   ... send FileBody{file.path(), file.size()} with body.contentType() ...
//   // the file is removed when `file` goes away

#include "Support/Clock.hpp"
#include "Support/Error.hpp"
#include "Support/Files.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velnor {

// A part name or file name that a form cannot carry (VelnorErrorCode::invalidMultipartText).
class MultipartNameError : public Error {
public:
    // `role` names what the text was ("имя файла"); `text` is the refused text.
    MultipartNameError(std::string_view role, std::string text);

    const std::string& text() const noexcept { return text_; }

private:
    std::string text_;
};

class MultipartTempFile;

class MultipartBody {
public:
    // File parts are copied in chunks of this size.
    static constexpr std::size_t copyChunkSize = std::size_t{4} << 20;

    // "velnor-" followed by a new random UUID in upper case with hyphens: 43 characters, never reused.
    static std::string newBoundary();

    // True when `text` can stand inside a quoted part header value (no quotation mark, CR or LF).
    static bool isAcceptableHeaderText(std::string_view text);

    explicit MultipartBody(std::string boundary = newBoundary());

    // A text field: its value's bytes as they are. Throws MultipartNameError for an unacceptable name.
    void addField(std::string name, std::string value);
    // A file part whose bytes are read from `path` when the body is written; its file name is the last
    // component of `path`. Throws MultipartNameError for an unacceptable name or file name.
    void addFile(std::string name, std::filesystem::path path,
                 std::string contentType = "application/octet-stream");
    // A file part whose bytes are given. Throws MultipartNameError as addFile does.
    void addData(std::string name, std::string filename, std::string contentType, std::string bytes);

    const std::string& boundary() const noexcept { return boundary_; }
    // "multipart/form-data; boundary=" and the boundary: the request's Content-Type.
    std::string contentType() const;

    // The whole body in memory, file parts read whole: for small forms only.
    std::string toBytes() const;

    // Writes the body to the open descriptor `fd` (errors name `destination`) and returns the number of
    // bytes written. Throws the file error of a file part that cannot be opened or read, and of a write
    // that fails. `write` replaces ::write (tests); file parts then always go through it.
    std::uint64_t writeTo(int fd, const std::filesystem::path& destination,
                          const WriteFunction& write = {}) const;

    // Writes the body into a new temporary file in `folder` (a private folder of the user): named
    // "velnor-upload-" + a new UUID + ".multipart", created exclusively, without following links, with
    // mode 0600. On failure nothing is left behind and the error is thrown (the file error of the
    // temporary file or of a file part).
    MultipartTempFile writeTemporaryFile(const std::filesystem::path& folder,
                                         const WriteFunction& write = {}) const;

private:
    struct Field {
        std::string name;
        std::string value;
    };
    struct FilePart {
        std::string name;
        std::filesystem::path path;
        std::string contentType;
    };
    struct DataPart {
        std::string name;
        std::string filename;
        std::string contentType;
        std::string bytes;
    };
    using Part = std::variant<Field, FilePart, DataPart>;
    using Sink = std::function<void(std::string_view)>;

    // Writes the body through `sink`; file parts through `copyFile` (from an open descriptor).
    void render(const Sink& sink,
                const std::function<void(int, const std::filesystem::path&)>& copyFile) const;

    std::string boundary_;
    std::vector<Part> parts_;
};

// A multipart body on disk, removed when the object goes away (and so on every way out of an upload).
// Movable; a moved-from object owns nothing.
class MultipartTempFile {
public:
    MultipartTempFile() = default;
    // Takes charge of the file at `path`, which holds `size` bytes.
    MultipartTempFile(std::filesystem::path path, std::uint64_t size)
        : path_(std::move(path))
        , size_(size) {}
    ~MultipartTempFile() { remove(); }
    MultipartTempFile(MultipartTempFile&& other) noexcept;
    MultipartTempFile& operator=(MultipartTempFile&& other) noexcept;
    MultipartTempFile(const MultipartTempFile&) = delete;
    MultipartTempFile& operator=(const MultipartTempFile&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::uint64_t size() const noexcept { return size_; }

    // Removes the file now; a failure to remove it is ignored.
    void remove() noexcept;

    // Removes the bodies that writeTemporaryFile() left in `folder` and last changed before `cutoff`:
    // what a process that ended during an upload could not remove. Gives how many went; never throws.
    static std::size_t removeLeftovers(const std::filesystem::path& folder, Date cutoff) noexcept;

private:
    friend class MultipartBody;

    std::filesystem::path path_;
    std::uint64_t size_ = 0;
};

} // namespace velnor

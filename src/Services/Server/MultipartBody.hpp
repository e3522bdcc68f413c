#pragma once

// multipart/form-data bodies for the server's uploads.
//
// Every line ends with CR LF; parts follow one another in the order they were added, and the body ends
// with the closing line "--" boundary "--". Names, values and file names are written as they are, without
// quoting or escaping, so a name or file name that holds a quotation mark, CR or LF is refused when it is
// added: it would end its header value early and let the rest pass for headers or parts of its own.
//
// A body with file parts is meant for openStream(): the files are opened at once and their bytes read
// as the transport sends them, so no track is ever held in memory whole or copied anywhere first.
//
//   MultipartBody body;
//   body.addField("client_job_id", jobId);
//   body.addFile("mic", micPath);
//   request.body = StreamBody{body.openStream()};
//   ... send it with body.contentType() as the Content-Type ...

#include "Support/Error.hpp"

#include <filesystem>
#include <memory>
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

class BodySource;

class MultipartBody {
public:
    // "velnor-" followed by a new random UUID in upper case with hyphens: 43 characters, never reused.
    static std::string newBoundary();

    // True when `text` can stand inside a quoted part header value (no quotation mark, CR or LF).
    static bool isAcceptableHeaderText(std::string_view text);

    explicit MultipartBody(std::string boundary = newBoundary());

    // A text field: its value's bytes as they are. Throws MultipartNameError for an unacceptable name.
    void addField(std::string name, std::string value);
    // A file part whose bytes are read from `path` when the body is sent; its file name is the last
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

    // The body as the bytes toBytes() gives, read while it is sent. Every file part is opened now and
    // its size taken, so a track that cannot be opened or read throws its file error here, before
    // anything is sent, and the length is known. A file whose size differs from that when its part is
    // read (shorter, or longer once the body ends) fails the read with UrlError requestBodyStreamExhausted
    // rather than sending a body that is not the file.
    std::shared_ptr<const BodySource> openStream() const;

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

    std::string boundary_;
    std::vector<Part> parts_;
};

} // namespace velnor

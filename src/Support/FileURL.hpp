#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velnor {

// An absolute file URL ("file:///Users/me/Music/Velnor%20Recordings/"), the form in which queue
// entries and payloads store file locations. The path's bytes (UTF-8) are percent-encoded, keeping
// unreserved characters and those a path may hold ("!$&'()*+,/:=@"); ";", "?", "#", "%", spaces and
// all non-ASCII bytes are escaped.
struct FileURL {
    std::filesystem::path path; // absolute, without a trailing "/" (except the root)
    bool isDirectory = false;   // written with a trailing "/"

    // A relative path is taken relative to the current directory, as the platform does. A path that
    // ends in "/" is a directory.
    static FileURL fromPath(const std::filesystem::path& path, bool isDirectory = false);
    // Accepts "file:///abs/path" and "file://localhost/abs/path" (scheme and host in any case);
    // query and fragment are ignored. None for another scheme or host, a relative path, malformed
    // percent escapes or an encoded NUL.
    static std::optional<FileURL> parse(std::string_view text);

    // Shorthands: the URL text of a path, and the path of a URL text.
    static std::string encode(const std::filesystem::path& path, bool isDirectory = false);
    static std::optional<std::filesystem::path> decode(std::string_view text);

    std::string toString() const;

    friend bool operator==(const FileURL&, const FileURL&) = default;
};

} // namespace velnor

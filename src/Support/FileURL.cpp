#include "Support/FileURL.hpp"

#include "Support/Url.hpp"

#include <system_error>

namespace velnor {

namespace {

// Unreserved characters are always kept; these path characters too. ";" stays escaped, as the
// platform's file URLs write it.
constexpr std::string_view kFilePathAllowed = "!$&'()*+,/:=@";

std::string withoutTrailingSlashes(std::string text) {
    // Stops at one character, so "///" ends as "/" and "/a//" as "/a".
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

} // namespace

FileURL FileURL::fromPath(const std::filesystem::path& path, bool isDirectory) {
    std::filesystem::path absolute = path;
    if (!absolute.is_absolute()) {
        std::error_code error;
        std::filesystem::path resolved = std::filesystem::absolute(path, error);
        // If the current directory cannot be found, "a/b" becomes "/a/b".
        absolute = error ? std::filesystem::path("/") / path : resolved;
    }
    std::string text = absolute.native();
    if (text.empty())
        text = "/";
    // Has to be read before the slashes are stripped.
    const bool endsWithSlash = text.back() == '/';
    return FileURL{withoutTrailingSlashes(std::move(text)), isDirectory || endsWithSlash};
}

std::optional<FileURL> FileURL::parse(std::string_view text) {
    const std::optional<Url> url = Url::parse(text);
    if (!url || url->scheme() != "file")
        return std::nullopt;
    const std::optional<std::string> host = url->host();
    if (host && !host->empty()) {
        std::string lower = *host;
        for (char& c : lower)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (lower != "localhost")
            return std::nullopt;
    }
    if (url->port() || url->userInfo())
        return std::nullopt;
    const std::optional<std::string> path = Url::percentDecode(url->encodedPath());
    // Checked after decoding, since "%00" only becomes a NUL byte there, and C calls would cut the
    // path at it.
    if (!path || path->empty() || (*path)[0] != '/' || path->find('\0') != std::string::npos)
        return std::nullopt;
    const bool isDirectory = path->back() == '/';
    return FileURL{withoutTrailingSlashes(*path), isDirectory};
}

std::string FileURL::encode(const std::filesystem::path& path, bool isDirectory) {
    return fromPath(path, isDirectory).toString();
}

std::optional<std::filesystem::path> FileURL::decode(std::string_view text) {
    std::optional<FileURL> url = parse(text);
    if (!url)
        return std::nullopt;
    return std::move(url->path);
}

std::string FileURL::toString() const {
    std::string text = path.native();
    // The field is public, so it may hold a relative or empty path: "a" is written as "/a".
    if (text.empty() || text[0] != '/')
        text.insert(text.begin(), '/');
    if (isDirectory && text.back() != '/')
        text.push_back('/');
    return "file://" + Url::percentEncode(text, kFilePathAllowed);
}

} // namespace velnor

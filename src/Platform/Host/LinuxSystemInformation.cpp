/*
 * Builds the system's version line and its hardware name from small text files. They are read
 * through readSmall, which turns unreadable and empty files alike into none, so callers can chain
 * fallbacks without handling errors. The version joins the name that prettyName takes from
 * os-release with the kernel release. Nothing is cached: a new call reads the files again.
 */
#include "Platform/Host/LinuxSystemInformation.hpp"

#include "Support/Files.hpp"
#include "Support/Text.hpp"

#include <sys/utsname.h>

namespace velnor {

namespace {

// The text of a small system file up to its first zero byte, trimmed; none when unreadable or empty.
std::optional<std::string> readSmall(const std::filesystem::path& path) {
    if (path.empty())
        return std::nullopt;
    try {
        std::string text = readFile(path, 64 * 1024);
        // Device tree strings carry a closing zero byte; cutting before the trim lets blanks in
        // front of it go too.
        if (const auto zero = text.find('\0'); zero != std::string::npos)
            text.resize(zero);
        text = text::trimmed(text);
        if (text.empty())
            return std::nullopt;
        return text;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

std::optional<std::string> LinuxSystemInformation::prettyName(std::string_view osRelease) {
    std::optional<std::string> found;
    std::size_t start = 0;
    // The bound includes size(): a last line without a newline sets start to size() + 1, which
    // ends the loop.
    while (start <= osRelease.size()) {
        std::size_t end = osRelease.find('\n', start);
        if (end == std::string_view::npos)
            end = osRelease.size();
        std::string_view line = osRelease.substr(start, end - start);
        start = end + 1;
        constexpr std::string_view key = "PRETTY_NAME=";
        if (!line.starts_with(key))
            continue;
        std::string_view value = line.substr(key.size());
        while (!value.empty() && (value.back() == '\r' || value.back() == ' '))
            value.remove_suffix(1);
        std::string result;
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            const char quote = value.front();
            value = value.substr(1, value.size() - 2);
            for (std::size_t i = 0; i < value.size(); ++i) {
                // Only double quotes have escapes: "A \"B\"" gives A "B", while backslashes in
                // single quotes stay. A lone final backslash is kept.
                if (quote == '"' && value[i] == '\\' && i + 1 < value.size())
                    ++i;
                result += value[i];
            }
        } else {
            result = std::string(value);
        }
        // A later line replaces an earlier one, but an empty value does not.
        if (!result.empty())
            found = result;
    }
    return found;
}

std::string LinuxSystemInformation::operatingSystemVersion() const {
    std::optional<std::string> name;
    // The fallback is tried only when the first file yields no text; a first file without
    // PRETTY_NAME leads to plain "Linux".
    if (auto text = readSmall(paths_.osRelease))
        name = prettyName(*text);
    else if (auto fallback = readSmall(paths_.osReleaseFallback))
        name = prettyName(*fallback);
    std::optional<std::string> release;
    if (!paths_.kernelRelease.empty()) {
        release = readSmall(paths_.kernelRelease);
    } else {
        struct utsname info {};
        if (::uname(&info) == 0 && info.release[0] != '\0')
            release = std::string(info.release);
    }
    std::string result = name.value_or("Linux");
    if (release)
        result += " " + *release;
    return result;
}

std::optional<std::string> LinuxSystemInformation::hardwareModel() const {
    if (auto product = readSmall(paths_.productName))
        return product;
    return readSmall(paths_.deviceTreeModel);
}

} // namespace velnor

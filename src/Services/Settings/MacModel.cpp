/*
 * Finds the name of the computer's model, going from a small file through clean-up to a bounded
 * string. readValueFile gives the text, systemValue ties the one known name to that file, and
 * hardwareIdentifier cleans whatever its reader answers, so another reader can stand in for the
 * file. A failure on the way travels as an empty optional and ends as the fallback.
 */
#include "Services/Settings/MacModel.hpp"

#include "Support/Text.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace velnor {

namespace {

// Far above any model name; a wrong file is not read whole.
constexpr std::size_t kMaxValueSize = 4096;

} // namespace

std::optional<std::string> MacModel::readValueFile(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from hanging when the path is a FIFO with no writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    std::string bytes;
    char buffer[512];
    bool failed = false;
    // The limit is checked before each read, so the text can pass 4096 by up to 511 bytes.
    while (bytes.size() < kMaxValueSize) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            failed = true;
        if (n <= 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (failed)
        return std::nullopt;
    bytes = bytes.substr(0, bytes.find('\0'));
    if (bytes.empty())
        return std::nullopt;
    return text::sanitizeUtf8(bytes);
}

std::optional<std::string> MacModel::systemValue(std::string_view name,
                                                 const std::filesystem::path& productName) {
    if (name == modelName)
        return readValueFile(productName);
    return std::nullopt;
}

std::string MacModel::hardwareIdentifier() {
    return hardwareIdentifier([](std::string_view name) { return systemValue(name); });
}

std::string MacModel::hardwareIdentifier(const Reader& read) {
    auto value = read ? read(modelName) : std::nullopt;
    if (!value)
        return std::string(fallback);
    std::string trimmed = text::trimmed(*value, text::CharacterSet::whitespacesAndNewlines);
    std::string cleaned;
    std::size_t offset = 0;
    while (offset < trimmed.size()) {
        char32_t scalar = text::decodeUtf8(trimmed, offset);
        if (!text::isMember(scalar, text::CharacterSet::controlCharacters))
            text::appendUtf8(cleaned, scalar);
    }
    // Whitespace or control characters alone leave nothing, which counts as no value.
    if (cleaned.empty())
        return std::string(fallback);
    return text::graphemePrefix(cleaned, maxLength);
}

} // namespace velnor

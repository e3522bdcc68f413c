#include "Diagnostics/DiagnosticsStoreFiles.hpp"

#include "Support/Dates.hpp"
#include "Support/Files.hpp"

#include <exception>
#include <system_error>

namespace velnor::diagnostics_files {

namespace {

// The stores keep report excerpts and usage details: readable by the user alone.
constexpr mode_t kFileMode = 0600;
// Store files are a few kilobytes; a larger one is damaged and read as empty.
constexpr std::size_t kMaxStoreBytes = 16u << 20;

} // namespace

std::string formatDate(Date date) {
    return formatIso8601(date, IsoFraction::none);
}

std::optional<Date> parseDate(std::string_view text) {
    if (text.size() != 20 || text.back() != 'Z')
        return std::nullopt;
    return parseIso8601(text, IsoFraction::none);
}

std::optional<std::string> read(const std::filesystem::path& path) {
    try {
        return readFile(path, kMaxStoreBytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void write(const std::filesystem::path& path, std::string_view bytes) {
    try {
        atomicReplace(path, bytes, kFileMode);
    } catch (const std::exception&) {
        // Every store absorbs its write failures: the change is lost, the old file stays.
    }
}

void remove(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

void createFolder(const std::filesystem::path& path) {
    try {
        createDirectories(path, 0700);
    } catch (const std::exception&) {
        // Later writes fail silently instead.
    }
}

} // namespace velnor::diagnostics_files

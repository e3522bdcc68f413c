#pragma once

// The file conventions the diagnostics stores share: whole-second UTC dates with a "Z", whole-file
// reads that answer none on any failure, and atomic replacements whose failures are ignored.

#include "Support/Clock.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velnor::diagnostics_files {

// "2025-03-01T09:15:00Z".
std::string formatDate(Date date);
// Only the form formatDate writes: no fraction, no offset other than "Z".
std::optional<Date> parseDate(std::string_view text);

// The whole file; none when it is missing or cannot be read.
std::optional<std::string> read(const std::filesystem::path& path);
// Replaces the file atomically; a failure leaves the old file and is not reported.
void write(const std::filesystem::path& path, std::string_view bytes);
// Deletes a file; a failure (a missing file included) is ignored.
void remove(const std::filesystem::path& path);
// Creates the folder and its parents; a failure is ignored.
void createFolder(const std::filesystem::path& path);

} // namespace velnor::diagnostics_files

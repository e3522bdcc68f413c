#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velnor {

// The SHA-256 check of a downloaded archive. Streams the file, so memory stays flat whatever its size.
namespace FileHasher {

inline constexpr std::size_t readSize = 1024 * 1024;

// 64 lower-case hexadecimal digits. The file's open and read errors pass through.
std::string sha256(const std::filesystem::path& file);

// Throws UpdateInstallError missingHash when `expected` is not a digest (before the file is read),
// hashMismatch when the file's digest differs.
void verify(const std::filesystem::path& file, const std::optional<std::string>& expected);

} // namespace FileHasher

} // namespace velnor

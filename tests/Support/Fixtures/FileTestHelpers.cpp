/*
 * Supplies temporary folders, fixture files and mode lookups to file tests.
 */
#include "Support/Fixtures/FileTestHelpers.hpp"

#include "Support/Files.hpp"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <system_error>

namespace velnor {

TempFolder::TempFolder() {
    // mkdtemp replaces the X characters in place, so it needs a writable string, which then holds
    // the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "velnor-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    // The error code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string patternBytes(std::size_t size) {
    std::string bytes(size, '\0');
    // The product alone repeats every 256 bytes; the quotient shifts it every 4093. Byte 0 is 0,
    // but byte 4096 is 1, so swapped 4096-byte blocks differ.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
    return bytes;
}

void put(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void putJson(const std::filesystem::path& path, const Json& value) {
    put(path, value.dump());
}

Json jsonOf(const std::filesystem::path& path) {
    return Json::parse(readFile(path));
}

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    // EXPECT does not return, so a missing item yields mode 0 from the zeroed struct.
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

} // namespace velnor

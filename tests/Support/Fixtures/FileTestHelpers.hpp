#pragma once

#include "Support/Error.hpp"
#include "Support/Json.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace velnor {

// A fresh private folder (mode 0700) under the temporary directory, removed with its contents when the
// object goes away.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// `size` bytes of a fixed pattern with no short period, so a shifted, dropped or repeated block shows.
std::string patternBytes(std::size_t size);

// Writes `bytes` into the file at `path` (replacing it), making the folders on the way.
void put(const std::filesystem::path& path, std::string_view bytes = "x");
// The same with a JSON document, and the document a file holds.
void putJson(const std::filesystem::path& path, const Json& value);
Json jsonOf(const std::filesystem::path& path);

// The permission bits of the item at `path` (a link itself, not what it points to); a test failure
// when there is nothing.
mode_t modeOf(const std::filesystem::path& path);

// The velnor::Error that `f` throws; a test failure, and an empty error, when it throws none.
template <class F> Error caught(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e;
    }
    ADD_FAILURE() << "no error thrown";
    return Error("", "", 0);
}

} // namespace velnor

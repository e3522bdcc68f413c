#pragma once

#include "Support/Error.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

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

#include "Support/Fixtures/FileTestHelpers.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace velnor {

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velnor-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

} // namespace velnor

/*
 * Finds a process's executable by resolving its /proc link; a bad pid, an ended process or a
 * refused read gives none.
 */
#include "Platform/Host/LinuxKeyboardWatchers.hpp"

#include <filesystem>
#include <system_error>

namespace velnor {

std::optional<std::string> LinuxKeyboardWatchers::processPath(std::int32_t pid) const {
    if (pid <= 0)
        return std::nullopt;
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (error || path.empty())
        return std::nullopt;
    return path.string();
}

} // namespace velnor

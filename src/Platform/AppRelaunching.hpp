#pragma once

#include <filesystem>

namespace velnor {

// Starts the application anew from its bundle once this process has ended, and ends this one.
class AppRelaunching {
public:
    virtual ~AppRelaunching() = default;
    virtual void relaunch(const std::filesystem::path& bundle) = 0;
};

} // namespace velnor

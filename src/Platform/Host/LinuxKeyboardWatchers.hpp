#pragma once

#include "Platform/KeyboardWatchers.hpp"

namespace velnor {

// The keyboard's watchers on a Linux desktop. X11 cannot list the key grabs or input selections of
// other clients, so the tap list is empty; secure keyboard entry has no X11 counterpart, so it reads
// as off with its holder unknown; a process's path is the
// target of /proc/<pid>/exe.
class LinuxKeyboardWatchers final : public KeyboardWatchers {
public:
    std::optional<std::vector<EventTapRecord>> eventTaps() const override {
        return std::vector<EventTapRecord>{};
    }
    std::optional<RunningApplicationName> runningApplication(std::int32_t) const override {
        return std::nullopt;
    }
    std::optional<std::string> processPath(std::int32_t pid) const override;
    SecureInputState secureInput() const override { return {}; }
};

} // namespace velnor

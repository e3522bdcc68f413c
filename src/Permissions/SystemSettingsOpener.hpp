#pragma once

#include <string_view>

namespace velnor {

class Workspace;

enum class SystemSettingsPane { microphone };

// Opens a privacy pane of the system's settings.
class SystemSettingsOpener {
public:
    // The macOS address of the pane; desktops without it open nothing.
    static std::string_view address(SystemSettingsPane pane);

    explicit SystemSettingsOpener(Workspace& workspace)
        : workspace_(workspace) {}
    // False when nothing opened it.
    bool open(SystemSettingsPane pane);

private:
    Workspace& workspace_;
};

} // namespace velnor

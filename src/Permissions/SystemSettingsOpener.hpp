#pragma once

#include "Support/Task.hpp"

#include <string_view>

namespace velnor {

class Workspace;

enum class SystemSettingsPane { accessibility, microphone, systemAudio, automation, notifications };

// How the permissions screens send the user to System Settings. Main queue only.
class SystemSettingsOpening {
public:
    virtual ~SystemSettingsOpening() = default;
    // Fire and forget.
    virtual void open(SystemSettingsPane pane) = 0;
    // Quits a running System Settings; true when one was running.
    virtual Task<bool> closeRunningSettings() = 0;
};

// Opens a privacy pane of the system's settings.
class SystemSettingsOpener final : public SystemSettingsOpening {
public:
    // The macOS address of the pane; desktops without it open nothing.
    static std::string_view address(SystemSettingsPane pane);

    explicit SystemSettingsOpener(Workspace& workspace)
        : workspace_(workspace) {}
    void open(SystemSettingsPane pane) override { (void)openPane(pane); }
    // This desktop runs no System Settings to quit.
    Task<bool> closeRunningSettings() override { co_return false; }
    // False when nothing opened it.
    bool openPane(SystemSettingsPane pane);

private:
    Workspace& workspace_;
};

} // namespace velnor

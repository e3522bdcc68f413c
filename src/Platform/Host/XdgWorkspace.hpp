#pragma once

// The workspace of a freedesktop.org desktop: links go to `xdg-open`; a file is shown through the file
// manager's D-Bus interface (org.freedesktop.FileManager1.ShowItems, sent with `dbus-send`), and, when
// that is not available, by opening its folder with `xdg-open`. Programs are started directly (never
// through a shell) and reaped in the background; their output is discarded.

#include "Platform/Workspace.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace velnor {

class XdgWorkspace final : public Workspace {
public:
    struct Programs {
        // Looked up on PATH when they hold no "/".
        std::string opener = "xdg-open";
        std::string dbusSend = "dbus-send";
        // How long the file manager may take to answer ShowItems before the folder is opened instead.
        std::chrono::milliseconds replyTimeout{5000};
    };

    XdgWorkspace();
    explicit XdgWorkspace(Programs programs);

    bool open(const Url& url) override;
    // Returns once the helper is started; the D-Bus answer and the fallback are handled off the
    // caller's thread.
    bool revealInFileManager(const std::filesystem::path& file) override;

    // The dbus-send arguments (without the program) that ask the file manager to show `fileURL`.
    static std::vector<std::string> showItemsArguments(const std::string& fileURL,
                                                       std::chrono::milliseconds replyTimeout);

private:
    Programs programs_;
};

} // namespace velnor

#pragma once

#include "Platform/LoginItemService.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace velnor {

class Workspace;

// Login items on a freedesktop desktop: an autostart entry, "<bundle identifier>.desktop" in the
// user's autostart folder ($XDG_CONFIG_HOME/autostart), that starts the running executable. The entry
// carries our bundle identifier, so an entry of that name that someone else wrote is told apart and
// never overwritten or removed. Status: enabled while our entry is there and not hidden (nor switched
// off by the desktop's own autostart switch); off when there is none (or only a foreign one);
// unavailable when the folder or the entry cannot be read. Writes replace the entry atomically.
class XdgAutostartLoginItemService final : public LoginItemService {
public:
    // The key that marks an entry as ours.
    static constexpr std::string_view ownerKey = "X-Velnor-Bundle-Identifier";

    struct Options {
        std::filesystem::path autostartFolder;
        std::string bundleIdentifier;
        std::filesystem::path executable;
        std::string name = "Velnor";
        // Opens the autostart folder; none: openSystemSettings() does nothing.
        Workspace* opener = nullptr;
    };

    explicit XdgAutostartLoginItemService(Options options);

    LoginItemStatus status() const override;
    void registerItem() override;
    void unregisterItem() override;
    void openSystemSettings() override;

    std::filesystem::path entryPath() const;
    // The entry this service writes.
    std::string entryText() const;

    // The Exec value for a program path: quoted by the Desktop Entry rules where the path needs it,
    // "%" doubled, then escaped as a key-file string.
    static std::string execValue(const std::filesystem::path& program);

private:
    enum class Entry { absent, ours, oursHidden, foreign, unreadable };
    Entry readEntry() const;
    void checkFolder() const;

    Options options_;
};

} // namespace velnor

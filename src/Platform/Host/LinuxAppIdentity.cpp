/*
 * Turns what Linux shows of a program into the identifier used by call detection's rules.
 * executableName gets a file name from /proc, and bundleIDForLinuxName looks such a name, or a
 * window class, up in a fixed table. Neither keeps state between calls.
 */
#include "Platform/Host/LinuxAppIdentity.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace velnor {

namespace {

// Several Linux names may share one identifier. The table's size is written out: surplus rows do
// not compile, and missing ones leave blank entries that an empty name would match.
struct Identity {
    std::string_view linuxName; // lower case
    std::string_view bundleID;
};

// Window classes and executables of the Linux builds (distribution packages, the vendors' packages,
// Flatpak) of the programs that call detection knows.
constexpr std::array<Identity, 19> kIdentities{{
    {"zoom", "us.zoom.xos"},
    {"zoom.real", "us.zoom.xos"},
    {"teams", "com.microsoft.teams"},
    {"microsoft teams - preview", "com.microsoft.teams"},
    {"teams-for-linux", "com.microsoft.teams"},
    {"yandex-telemost", "ru.yandex.desktop.telemost"},
    {"telemost", "ru.yandex.desktop.telemost"},
    {"discord", "com.hnc.Discord"},
    {"google-chrome", "com.google.Chrome"},
    {"chrome", "com.google.Chrome"},
    {"microsoft-edge", "com.microsoft.edgemac"},
    {"msedge", "com.microsoft.edgemac"},
    {"brave-browser", "com.brave.Browser"},
    {"brave", "com.brave.Browser"},
    {"yandex-browser", "ru.yandex.desktop.yandex-browser"},
    {"yandex_browser", "ru.yandex.desktop.yandex-browser"},
    {"firefox", "org.mozilla.firefox"},
    {"firefox-esr", "org.mozilla.firefox"},
    {"firefox-bin", "org.mozilla.firefox"},
}};

} // namespace

// Only the argument is lowered, so table names must be lower case already. The whole name has to
// match. The lambda takes unsigned char because tolower is undefined for negative values.
std::optional<std::string> bundleIDForLinuxName(std::string_view name) {
    std::string lower(name);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    for (const auto& identity : kIdentities)
        if (identity.linuxName == lower)
            return std::string(identity.bundleID);
    return std::nullopt;
}

std::optional<std::string> executableName(std::int32_t pid) {
    if (pid <= 0)
        return std::nullopt;
    const std::filesystem::path entry = "/proc/" + std::to_string(pid);
    std::error_code error;
    const auto executable = std::filesystem::read_symlink(entry / "exe", error);
    if (!error && executable.has_filename()) {
        // A replaced executable reads as "<path> (deleted)".
        std::string file = executable.filename().string();
        // The suffix has to go for a table match: "player (deleted)" has 16 characters and is cut
        // by 10 to "player".
        if (constexpr std::string_view deleted = " (deleted)"; file.ends_with(deleted))
            file.resize(file.size() - deleted.size());
        return file;
    }
    // The link cannot be read for some processes, such as another user's. The kernel cuts this
    // substitute to 15 characters, so a longer name comes back shortened.
    std::ifstream comm(entry / "comm");
    std::string name;
    if (!std::getline(comm, name) || name.empty())
        return std::nullopt;
    return name;
}

} // namespace velnor

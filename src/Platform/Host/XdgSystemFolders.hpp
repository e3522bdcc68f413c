#pragma once

#include "Platform/SystemFolders.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace velnor {

// The user's folders after the XDG base-directory rules:
//   Application Support -> $XDG_DATA_HOME  or ~/.local/share
//   Logs                -> $XDG_STATE_HOME or ~/.local/state
//   Caches              -> $XDG_CACHE_HOME or ~/.cache
//   Documents           -> XDG_DOCUMENTS_DIR of $XDG_CONFIG_HOME/user-dirs.dirs, or ~/Documents
//   Preferences         -> $XDG_CONFIG_HOME or ~/.config
//   temporary           -> ${TMPDIR:-/tmp}/velnor-<uid>, 0700 and owned by the user
//   runtime             -> $XDG_RUNTIME_DIR when it is the user's private folder, else temporary
// Variables that are empty or not absolute paths are ignored, as the XDG rules say.
class XdgSystemFolders final : public SystemFolders {
public:
    using Environment = std::map<std::string, std::string, std::less<>>;

    // The current process's user, home and environment.
    XdgSystemFolders();
    // A test home: everything derives from `home` and `environment` (no process variables are read).
    // An empty `userName` takes the account's real name. The user id is always the real one, because
    // the private folders are checked against it.
    XdgSystemFolders(std::filesystem::path home, Environment environment, std::string userName = {},
                     std::string fullUserName = {});

    std::filesystem::path home() const override { return home_; }
    std::filesystem::path applicationSupport() const override;
    std::filesystem::path logs() const override;
    std::filesystem::path caches() const override;
    std::filesystem::path documents() const override;
    std::filesystem::path downloads() const override;
    std::filesystem::path preferences() const override;

    std::string userName() const override { return userName_; }
    std::string fullUserName() const override { return fullUserName_; }
    std::uint32_t userId() const override { return userId_; }

    std::filesystem::path temporary() const override;
    std::filesystem::path runtime() const override;

    // The variables of the running process.
    static Environment processEnvironment();

    // Makes `folder` (not its parents) with mode 0700, or accepts it when it already is a real folder
    // owned by the user; a folder of the user with a wider mode is narrowed to 0700. Returns false
    // when the path is taken by something else (a link, a file, another user's folder).
    // Throws Error for other failures (a missing parent, no permission).
    static bool makePrivateFolder(const std::filesystem::path& folder);

private:
    std::optional<std::filesystem::path> variable(std::string_view name) const;
    std::filesystem::path baseFolder(std::string_view variable, const char* fallback) const;

    std::filesystem::path home_;
    Environment environment_;
    std::string userName_;
    std::string fullUserName_;
    std::uint32_t userId_;

    mutable std::mutex mutex_;
    mutable std::optional<std::filesystem::path> temporary_;
    mutable std::optional<std::filesystem::path> runtime_;
};

} // namespace velnor

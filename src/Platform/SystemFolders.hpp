#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace velnor {

// The user's standard folders and identity (the platform's file manager and NSUserName). The
// user-domain folders are reported, not created; temporary() and runtime() are created private to the
// user on first use. All members are safe to call from any thread.
class SystemFolders {
public:
    virtual ~SystemFolders() = default;

    virtual std::filesystem::path home() const = 0;
    // The Application Support folder: where applications keep their data.
    virtual std::filesystem::path applicationSupport() const = 0;
    // The Logs folder of the user's Library.
    virtual std::filesystem::path logs() const = 0;
    virtual std::filesystem::path caches() const = 0;
    virtual std::filesystem::path documents() const = 0;
    // The user's Downloads folder (XDG_DOWNLOAD_DIR, else "Downloads" in the home).
    virtual std::filesystem::path downloads() const = 0;
    // The Preferences folder of the user's Library: where the user defaults keep their suites.
    virtual std::filesystem::path preferences() const = 0;

    // The account's short login name and its full name (empty when the account has none).
    virtual std::string userName() const = 0;
    virtual std::string fullUserName() const = 0;
    virtual std::uint32_t userId() const = 0;

    // The user's private temporary folder (mode 0700, owned by the user); created when first asked.
    // Throws Error when no such folder can be made.
    virtual std::filesystem::path temporary() const = 0;
    // The folder for the user's sockets and lock files (mode 0700, owned by the user).
    // Throws Error when no such folder can be made.
    virtual std::filesystem::path runtime() const = 0;
};

} // namespace velnor

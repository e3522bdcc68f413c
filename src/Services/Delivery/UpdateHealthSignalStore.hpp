#pragma once

#include "Services/Server/AppVersionInfo.hpp"
#include "Support/UserDefaults.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velnor {

// What survives a relaunch into an installed update or a roll-back: for the server, the version that
// was left and how (reported by the next poll, which clears exactly what it sent); for the user, what
// was installed, shown once by a banner in the new process. Each operation is a few independent key
// writes on the main queue; values of the wrong kind read as absent or false.
class UpdateHealthSignalStore {
public:
    static constexpr std::string_view updatedFromKey = "updateSignal.updatedFrom";
    static constexpr std::string_view rolledBackFromKey = "updateSignal.rolledBackFrom";
    static constexpr std::string_view justInstalledKey = "updateSignal.justInstalled";
    static constexpr std::string_view permissionsResetKey = "updateSignal.permissionsReset";
    static constexpr std::string_view justInstalledIsRollbackKey = "updateSignal.justInstalledIsRollback";
    // The suite `shared` uses in a test host.
    static constexpr std::string_view testSuite = "velnor-tests-update-signal";

    // The server facts: header values of the version an update replaced or a roll-back left.
    struct Pending {
        std::optional<std::string> updatedFrom;
        std::optional<std::string> rolledBackFrom;
        bool isEmpty() const { return !updatedFrom && !rolledBackFrom; }
        friend bool operator==(const Pending&, const Pending&) = default;
    };

    // The banner facts: the plain version text just installed.
    struct JustInstalled {
        std::string version;
        bool permissionsReset = false;
        bool isRollback = false;
        friend bool operator==(const JustInstalled&, const JustInstalled&) = default;
    };

    explicit UpdateHealthSignalStore(UserDefaults defaults)
        : defaults_(std::move(defaults)) {}

    // The one the composition root installed: over the standard user defaults, or the test suite in a
    // test host. The poll worker, the update controller and the crash-loop guard share it.
    static UpdateHealthSignalStore shared();

    Pending pending() const;
    // For each sent value: removes its key only while it still holds that value, so a newer update or
    // roll-back recorded during the poll is reported by the next one.
    void clear(const Pending& sent) const;

    // Before relaunching into an update (or installing at quit); replaces an unreported roll-back.
    void recordUpdate(const AppVersionInfo& from, const AppVersionInfo& to, bool permissionsReset) const;
    // For every roll-back; replaces an unreported update. Without `to` no banner facts remain, while the
    // permissions flag is still set.
    void recordRollback(const AppVersionInfo& from, const std::optional<AppVersionInfo>& to,
                        bool permissionsReset) const;

    std::optional<JustInstalled> peekJustInstalled() const;
    void clearJustInstalled() const;

    const UserDefaults& defaults() const { return defaults_; }

private:
    mutable UserDefaults defaults_;
};

} // namespace velnor

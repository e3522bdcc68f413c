/*
 * Keeps two groups of facts in the user defaults across a relaunch: which version was left, for
 * the server, and what was installed, for the banner. Recording an update or a roll-back rewrites
 * both groups, and each group is then read and cleared on its own. At most one of the two server
 * keys is left after a recording, since each kind removes the other's.
 */
#include "Services/Delivery/UpdateHealthSignalStore.hpp"

#include "Support/SharedInstance.hpp"

namespace velnor {

namespace {

std::optional<std::string> textAt(const UserDefaults& defaults, std::string_view key) {
    const auto value = defaults.object(std::string(key));
    if (!value)
        return std::nullopt;
    if (const auto* text = value->getIf<std::string>())
        return *text;
    return std::nullopt;
}

bool flagAt(const UserDefaults& defaults, std::string_view key) {
    const auto value = defaults.object(std::string(key));
    if (!value)
        return false;
    const auto* flag = value->getIf<bool>();
    return flag && *flag;
}

void removeIfUnchanged(UserDefaults& defaults, std::string_view key, const std::optional<std::string>& sent) {
    // If "A" was sent and the key now holds "B", the key stays. A value that was not sent leaves
    // its key alone.
    if (sent && textAt(defaults, key) == sent)
        defaults.remove(std::string(key));
}

} // namespace

UpdateHealthSignalStore UpdateHealthSignalStore::shared() {
    return SharedInstance<UpdateHealthSignalStore>::get();
}

UpdateHealthSignalStore::Pending UpdateHealthSignalStore::pending() const {
    return {textAt(defaults_, updatedFromKey), textAt(defaults_, rolledBackFromKey)};
}

void UpdateHealthSignalStore::clear(const Pending& sent) const {
    removeIfUnchanged(defaults_, updatedFromKey, sent.updatedFrom);
    removeIfUnchanged(defaults_, rolledBackFromKey, sent.rolledBackFrom);
}

void UpdateHealthSignalStore::recordUpdate(const AppVersionInfo& from, const AppVersionInfo& to,
                                           bool permissionsReset) const {
    defaults_.set(std::string(updatedFromKey), DefaultsValue(from.headerValue()));
    defaults_.remove(std::string(rolledBackFromKey));
    defaults_.set(std::string(justInstalledKey), DefaultsValue(to.version));
    defaults_.set(std::string(permissionsResetKey), DefaultsValue(permissionsReset));
    // Written even though false is also the default, because an earlier roll-back may have left
    // true here.
    defaults_.set(std::string(justInstalledIsRollbackKey), DefaultsValue(false));
}

void UpdateHealthSignalStore::recordRollback(const AppVersionInfo& from,
                                             const std::optional<AppVersionInfo>& to,
                                             bool permissionsReset) const {
    defaults_.set(std::string(rolledBackFromKey), DefaultsValue(from.headerValue()));
    defaults_.remove(std::string(updatedFromKey));
    // Set outside the branch, yet without a version it has no effect: peekJustInstalled returns
    // nothing before reading it, and the next recording overwrites it.
    defaults_.set(std::string(permissionsResetKey), DefaultsValue(permissionsReset));
    if (to) {
        defaults_.set(std::string(justInstalledKey), DefaultsValue(to->version));
        defaults_.set(std::string(justInstalledIsRollbackKey), DefaultsValue(true));
    } else {
        defaults_.remove(std::string(justInstalledKey));
        defaults_.remove(std::string(justInstalledIsRollbackKey));
    }
}

std::optional<UpdateHealthSignalStore::JustInstalled> UpdateHealthSignalStore::peekJustInstalled() const {
    // The version decides whether there is a banner at all; the two flags only add to it. Nothing
    // is removed by reading, so the same answer comes back until clearJustInstalled.
    std::optional<std::string> version = textAt(defaults_, justInstalledKey);
    if (!version)
        return std::nullopt;
    return JustInstalled{std::move(*version), flagAt(defaults_, permissionsResetKey),
                         flagAt(defaults_, justInstalledIsRollbackKey)};
}

void UpdateHealthSignalStore::clearJustInstalled() const {
    // Only the banner's keys go; what the server has yet to be told stays for clear.
    defaults_.remove(std::string(justInstalledKey));
    defaults_.remove(std::string(permissionsResetKey));
    defaults_.remove(std::string(justInstalledIsRollbackKey));
}

} // namespace velnor

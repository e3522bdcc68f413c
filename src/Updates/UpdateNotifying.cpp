/*
 * Passes each update event straight to the notification manager, keeping no state of its own; the
 * manager is held by reference and must outlive the adapter.
 */
#include "Updates/UpdateNotifying.hpp"

#include "Services/Notifications/NotificationPosting.hpp"

namespace velnor {

// Only the version text is handed on; the offer's build, address and hash are left out.
void UpdateBannerAdapter::updateAvailable(const UpdateOffer& offer) {
    notifications_.notifyUpdateAvailable(offer.version.version, offer.notes, offer.mandatory);
}

void UpdateBannerAdapter::currentVersionBlocked(const std::string& current,
                                                const std::optional<std::string>& rollbackTo,
                                                bool permissionsReset) {
    notifications_.notifyVersionBlocked(current, rollbackTo, permissionsReset);
}

// The manager's answer must come back unchanged, since the controller forgets its note on true.
bool UpdateBannerAdapter::updateInstalled(const std::string& version, bool permissionsReset) {
    return notifications_.notifyUpdateInstalled(version, permissionsReset);
}

bool UpdateBannerAdapter::versionRolledBack(const std::string& version, bool permissionsReset) {
    return notifications_.notifyVersionRolledBack(version, permissionsReset);
}

void UpdateBannerAdapter::withdrawUpdateBanner(const std::string& reason) {
    notifications_.withdrawUpdateBanner(reason);
}

} // namespace velnor

#pragma once

#include "Updates/UpdateAssessment.hpp"

#include <optional>
#include <string>

namespace velnor {

class NotificationPosting;

// How the update controller tells the user about updates.
class UpdateNotifying {
public:
    virtual ~UpdateNotifying() = default;
    virtual void updateAvailable(const UpdateOffer& offer) = 0;
    virtual void currentVersionBlocked(const std::string& current,
                                       const std::optional<std::string>& rollbackTo,
                                       bool permissionsReset) = 0;
    // True when the banner was shown, so the controller may forget its note.
    virtual bool updateInstalled(const std::string& version, bool permissionsReset) = 0;
    virtual bool versionRolledBack(const std::string& version, bool permissionsReset) = 0;
    virtual void withdrawUpdateBanner(const std::string& reason) = 0;
};

// The update banners, through the notification manager.
class UpdateBannerAdapter final : public UpdateNotifying {
public:
    explicit UpdateBannerAdapter(NotificationPosting& notifications)
        : notifications_(notifications) {}

    void updateAvailable(const UpdateOffer& offer) override;
    void currentVersionBlocked(const std::string& current, const std::optional<std::string>& rollbackTo,
                               bool permissionsReset) override;
    bool updateInstalled(const std::string& version, bool permissionsReset) override;
    bool versionRolledBack(const std::string& version, bool permissionsReset) override;
    void withdrawUpdateBanner(const std::string& reason) override;

private:
    NotificationPosting& notifications_;
};

} // namespace velnor

/*
 * Weighs facts supplied by the caller and keeps no state.
 */
#include "Permissions/PermissionsAutoShow.hpp"

namespace velnor {

bool PermissionsAutoShow::shouldShow(bool setupCompleted, bool wizardVisible, std::size_t missingRequired,
                                     bool signatureChanged, bool lostGrants, bool mayInterruptUser) {
    // A changed signature alone is not enough; one missing required permission is.
    return setupCompleted && !wizardVisible && mayInterruptUser &&
           (missingRequired > 0 || (signatureChanged && lostGrants));
}

} // namespace velnor

#pragma once

#include <cstddef>

namespace velnor {

// Whether the permissions window opens by itself after launch: only when setup is complete, the
// wizard is not on screen and the user may be interrupted, and then when a required permission is
// missing or the application's signature changed and an earlier grant was lost with it.
namespace PermissionsAutoShow {

bool shouldShow(bool setupCompleted, bool wizardVisible, std::size_t missingRequired, bool signatureChanged,
                bool lostGrants, bool mayInterruptUser);

} // namespace PermissionsAutoShow

} // namespace velnor

#pragma once

#include "Support/UserDefaults.hpp"

#include <string>
#include <string_view>

namespace velnor {

// The installation's rollout identity, apart from the pairing's install identifier.
namespace UpdateInstallID {

inline constexpr std::string_view key = "updateInstallID";

// The text stored under "updateInstallID" when it is non-empty text (taken as it is); otherwise a new
// random UUID in lower case, stored there first. Reads then writes without a lock: main queue only.
std::string value(UserDefaults& defaults);

} // namespace UpdateInstallID

} // namespace velnor

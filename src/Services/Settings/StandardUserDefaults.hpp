#pragma once

#include "Support/SharedInstance.hpp"
#include "Support/UserDefaults.hpp"

namespace velnor {

// The slot of the process's standard user defaults (the application's own suite, named after the
// bundle identifier), which the composition root fills: every handle shares one store, so all see the
// same values. In a test host the store lives in memory only.
struct StandardUserDefaults {};
using StandardUserDefaultsInstance = SharedInstance<UserDefaults, StandardUserDefaults>;

// A handle on the installed standard user defaults.
UserDefaults standardUserDefaults();

} // namespace velnor

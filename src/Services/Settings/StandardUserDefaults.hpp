#pragma once

#include "Support/UserDefaults.hpp"

namespace velnor {

// The process's standard user defaults (the application's own suite, named after the bundle
// identifier). Every call shares one store, so all handles see the same values. In a test host the
// store lives in memory only.
UserDefaults standardUserDefaults();

} // namespace velnor

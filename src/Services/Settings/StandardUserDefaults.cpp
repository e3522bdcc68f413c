/*
 * Hands out the process-wide user defaults from their shared slot.
 */
#include "Services/Settings/StandardUserDefaults.hpp"

namespace velnor {

UserDefaults standardUserDefaults() {
    return StandardUserDefaultsInstance::get();
}

} // namespace velnor

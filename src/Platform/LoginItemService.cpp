/*
 * Maps each login item status to a fixed text; a value outside the enumerators, possible only
 * through a cast, reads as "unavailable".
 */
#include "Platform/LoginItemService.hpp"

namespace velnor {

std::string_view toString(LoginItemStatus status) {
    switch (status) {
    case LoginItemStatus::enabled:
        return "enabled";
    case LoginItemStatus::requiresApproval:
        return "requiresApproval";
    case LoginItemStatus::off:
        return "off";
    case LoginItemStatus::unavailable:
        return "unavailable";
    }
    return "unavailable";
}

} // namespace velnor

#include "Permissions/PermissionsSummary.hpp"

namespace velnor {

std::optional<std::string> PermissionsSummary::menuTitle(std::size_t missingRequired) {
    if (missingRequired < 1)
        return std::nullopt;
    return "⚠️ Разрешения: не выдано " + std::to_string(missingRequired);
}

} // namespace velnor

#pragma once

#include "Permissions/PermissionKind.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace velnor {

// The permission texts other screens show.
namespace PermissionsSummary {

// The status menu's warning: "⚠️ Разрешения: не выдано " and the count; none below 1.
std::optional<std::string> menuTitle(std::ptrdiff_t missingRequired);
// The setup wizard's last line: "Не выдано: " and the titles, then what will not work; none for an
// empty list.
std::optional<std::string> incompleteLine(const std::vector<PermissionKind>& missing);

} // namespace PermissionsSummary

} // namespace velnor

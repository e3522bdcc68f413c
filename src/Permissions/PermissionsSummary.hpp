#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace velnor {

// The status menu's permissions warning.
namespace PermissionsSummary {

// "⚠️ Разрешения: не выдано " and the count; none below 1.
std::optional<std::string> menuTitle(std::size_t missingRequired);

} // namespace PermissionsSummary

} // namespace velnor

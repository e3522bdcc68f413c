/*
 * Builds the short warnings about missing permissions from a count or a list of kinds, and returns
 * nothing when there is nothing to warn about.
 */
#include "Permissions/PermissionsSummary.hpp"

#include <algorithm>

namespace velnor {

std::optional<std::string> PermissionsSummary::menuTitle(std::ptrdiff_t missingRequired) {
    if (missingRequired < 1)
        return std::nullopt;
    return "⚠️ Разрешения: не выдано " + std::to_string(missingRequired);
}

std::optional<std::string> PermissionsSummary::incompleteLine(const std::vector<PermissionKind>& missing) {
    if (missing.empty())
        return std::nullopt;
    const auto has = [&missing](PermissionKind kind) {
        return std::ranges::find(missing, kind) != missing.end();
    };
    std::vector<std::string_view> consequences;
    // Both kinds share one consequence, so missing both still adds the phrase once.
    if (has(PermissionKind::microphone) || has(PermissionKind::systemAudio))
        consequences.push_back("записи будут неполными");
    if (has(PermissionKind::accessibility))
        consequences.push_back("диктовка не заработает");

    // An empty text marks the first part, which therefore gets no comma before it.
    const auto join = [](const auto& parts) {
        std::string text;
        for (const auto& part : parts)
            text += (text.empty() ? "" : ", ") + std::string(part);
        return text;
    };
    std::vector<std::string_view> titles;
    for (const PermissionKind kind : missing)
        titles.push_back(title(kind));
    std::string line = "Не выдано: " + join(titles);
    // Kinds without a listed consequence, such as automation alone, give the titles with no dash
    // after them.
    if (!consequences.empty())
        line += " — " + join(consequences);
    return line;
}

} // namespace velnor

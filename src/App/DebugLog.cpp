/*
 * Drops the line first when debug records are off, so nothing is measured or copied then;
 * otherwise it shortens, redacts and records it.
 */
#include "App/DebugLog.hpp"

#include "Services/Log/VelLog.hpp"
#include "Support/Text.hpp"

#include <string>

namespace velnor {

void DebugLog::append(std::string_view message) {
    if (!VelLog::isEnabled(VelLog::Level::debug))
        return;
    std::string text;
    if (text::graphemeCount(message) > maxCharacters)
        text = text::graphemePrefix(message, maxCharacters) + "\u2026";
    else
        text = std::string(message);
    constexpr std::string_view delivered = "UN delivered:";
    // The 13-character prefix survives the cut to 200, so testing afterwards is enough.
    if (text.starts_with(delivered))
        text = "UN delivered: <redacted>";
    VelLog::debug(VelLog::Category::system, "legacy", {{"msg", std::move(text)}, {"legacy", "true"}});
}

} // namespace velnor

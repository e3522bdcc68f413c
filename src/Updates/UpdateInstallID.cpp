/*
 * Keeps one identity per defaults store: an absent, non-text or empty entry is replaced once, and
 * later calls return the saved text unchanged.
 */
#include "Updates/UpdateInstallID.hpp"

#include "Support/Text.hpp"
#include "Support/Uuid.hpp"

namespace velnor::UpdateInstallID {

std::string value(UserDefaults& defaults) {
    if (const auto stored = defaults.object(std::string(key)))
        if (const auto* text = stored->getIf<std::string>(); text && !text->empty())
            return *text;
    std::string created = text::lowercased(Uuid::random().toString());
    defaults.set(std::string(key), DefaultsValue(created));
    return created;
}

} // namespace velnor::UpdateInstallID

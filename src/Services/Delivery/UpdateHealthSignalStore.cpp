#include "Services/Delivery/UpdateHealthSignalStore.hpp"

#include "Services/Settings/StandardUserDefaults.hpp"

namespace velnor {

namespace {

std::optional<std::string> textAt(const UserDefaults& defaults, std::string_view key) {
    const auto value = defaults.object(std::string(key));
    if (!value)
        return std::nullopt;
    if (const auto* text = value->getIf<std::string>())
        return *text;
    return std::nullopt;
}

void removeIfUnchanged(const UserDefaults& defaults, std::string_view key,
                       const std::optional<std::string>& sent) {
    if (sent && textAt(defaults, key) == sent)
        UserDefaults(defaults).remove(std::string(key));
}

} // namespace

UpdateHealthSignalStore UpdateHealthSignalStore::shared() {
    return UpdateHealthSignalStore(standardUserDefaults());
}

UpdateHealthSignalStore::Signal UpdateHealthSignalStore::pending() const {
    return {textAt(defaults_, updatedFromKey), textAt(defaults_, rolledBackFromKey)};
}

void UpdateHealthSignalStore::clear(const Signal& sent) const {
    removeIfUnchanged(defaults_, updatedFromKey, sent.updatedFrom);
    removeIfUnchanged(defaults_, rolledBackFromKey, sent.rolledBackFrom);
}

} // namespace velnor

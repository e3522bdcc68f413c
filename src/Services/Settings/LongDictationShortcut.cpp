/*
 * Converts both forms of the long-dictation shortcut to and from text, and to a display title and
 * a hash. The two accessors complement each other: for a given value one returns a result and the
 * other none, and the remaining methods use this to pick the form. JSON goes through the same raw
 * text, so its accepted values are those of fromRawValue().
 */
#include "Services/Settings/LongDictationShortcut.hpp"

#include "Services/Settings/DictationHotkey.hpp"

#include <nlohmann/json.hpp>

namespace velnor {

namespace {
constexpr std::string_view kDictationKeyPrefix = "dk:";
}

std::optional<std::int64_t> LongDictationShortcut::dictationKeyCombination() const {
    if (const auto* combination = std::get_if<WithDictationKey>(&value))
        return combination->keyCode;
    return std::nullopt;
}

std::optional<AppShortcut> LongDictationShortcut::standaloneShortcut() const {
    if (const auto* shortcut = std::get_if<AppShortcut>(&value))
        return *shortcut;
    return std::nullopt;
}

std::optional<LongDictationShortcut> LongDictationShortcut::fromRawValue(std::string_view text) {
    if (text.starts_with(kDictationKeyPrefix)) {
        // Only what a recording can produce: a key code beyond the keyboard's would be shown as garbage.
        const auto code = DictationHotkey::parseKeyCode(text.substr(kDictationKeyPrefix.size()));
        // "dk:49" passes and gives the combination with key code 49; "dk:200" exceeds 127 and
        // falls through to the global shortcut parser below.
        if (code && *code >= 0 && *code <= maxSecondKeyCode)
            return withDictationKey(*code);
    }
    if (auto shortcut = AppShortcut::fromRawValue(text))
        return standalone(*shortcut);
    return std::nullopt;
}

std::string LongDictationShortcut::rawValue() const {
    if (auto code = dictationKeyCombination())
        return std::string(kDictationKeyPrefix) + std::to_string(*code);
    // The combination form has returned above, so the variant holds an AppShortcut here and
    // std::get finds it.
    return std::get<AppShortcut>(value).rawValue();
}

std::string LongDictationShortcut::display(const DictationHotkey& dictationKey) const {
    if (auto shortcut = standaloneShortcut())
        return shortcut->display();
    // Not being standalone means being a combination, so the optional has a value.
    return dictationKey.comboTitle(*dictationKeyCombination());
}

Json LongDictationShortcut::toJson() const {
    return Json(rawValue());
}

LongDictationShortcut LongDictationShortcut::fromJson(const Json& value) {
    auto text = json::detail::readString(value);
    if (auto shortcut = fromRawValue(text))
        return *shortcut;
    throw DecodingError::corrupted("bad long-dictation shortcut " + text);
}

} // namespace velnor

std::size_t std::hash<velnor::LongDictationShortcut>::operator()(
    const velnor::LongDictationShortcut& shortcut) const noexcept {
    // The form first (0 for a dictation-key combination, 1 for a standalone shortcut), then its fields.
    auto mix = [](std::size_t seed, std::uint64_t value) {
        // Shifting the seed makes the result depend on order, so swapping a key code with the
        // modifiers generally changes the hash.
        return seed ^ (std::hash<std::uint64_t>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
    };
    // The leading form number separates values with equal key codes: the combination with 49
    // starts from mix(0, 0), a standalone shortcut on key 49 from mix(0, 1). A field added to
    // either form's equality need not be hashed, but a field hashed here must take part in
    // equality.
    if (auto code = shortcut.dictationKeyCombination())
        return mix(mix(0, 0), static_cast<std::uint64_t>(*code));
    const auto standalone = *shortcut.standaloneShortcut();
    return mix(mix(mix(0, 1), standalone.keyCode), standalone.modifiers);
}

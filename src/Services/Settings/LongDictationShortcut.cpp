#include "Services/Settings/LongDictationShortcut.hpp"

#include "Services/Settings/DictationHotkey.hpp"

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
    if (text.starts_with(kDictationKeyPrefix))
        if (auto code = DictationHotkey::parseKeyCode(text.substr(kDictationKeyPrefix.size())))
            return withDictationKey(*code);
    if (auto shortcut = AppShortcut::fromRawValue(text))
        return standalone(*shortcut);
    return std::nullopt;
}

std::string LongDictationShortcut::rawValue() const {
    if (auto code = dictationKeyCombination())
        return std::string(kDictationKeyPrefix) + std::to_string(*code);
    return std::get<AppShortcut>(value).rawValue();
}

} // namespace velnor

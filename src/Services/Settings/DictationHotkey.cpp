#include "Services/Settings/DictationHotkey.hpp"

#include <algorithm>
#include <charconv>

namespace velnor {

namespace {

constexpr std::string_view kKeyPrefix = "key:";

struct Preset {
    std::string_view name;
    std::int64_t keyCode;
};

constexpr Preset kPresets[] = {
    {"rightOption", DictationHotkey::rightOptionKeyCode},
    {"rightCommand", DictationHotkey::rightCommandKeyCode},
    {"fn", DictationHotkey::fnKeyCode},
};

// Keys that can be held without typing: Option, Command, Control and Shift on both sides, Fn, then
// F1 to F20.
constexpr std::int64_t kKnownKeyCodes[] = {61,  58,  54,  55,  62,  59, 60,  56,  63,  122,
                                           120, 99,  118, 96,  97,  98, 100, 101, 109, 103,
                                           111, 105, 107, 113, 106, 64, 79,  80,  90};

} // namespace

bool DictationHotkey::isKnownKeyCode(std::int64_t keyCode) {
    return std::ranges::find(kKnownKeyCodes, keyCode) != std::end(kKnownKeyCodes);
}

std::optional<DictationHotkey> DictationHotkey::fromKeyCode(std::int64_t keyCode) {
    if (!isKnownKeyCode(keyCode))
        return std::nullopt;
    return DictationHotkey{keyCode};
}

std::optional<DictationHotkey> DictationHotkey::fromRawValue(std::string_view text) {
    for (const Preset& preset : kPresets)
        if (preset.name == text)
            return DictationHotkey{preset.keyCode};
    if (!text.starts_with(kKeyPrefix))
        return std::nullopt;
    const auto code = parseKeyCode(text.substr(kKeyPrefix.size()));
    if (!code)
        return std::nullopt;
    return fromKeyCode(*code);
}

std::string DictationHotkey::rawValue() const {
    for (const Preset& preset : kPresets)
        if (preset.keyCode == keyCode)
            return std::string(preset.name);
    return std::string(kKeyPrefix) + std::to_string(keyCode);
}

std::optional<std::int64_t> DictationHotkey::parseKeyCode(std::string_view text) {
    // from_chars takes a minus sign but not a plus sign.
    if (text.size() > 1 && text.front() == '+' && text[1] >= '0' && text[1] <= '9')
        text.remove_prefix(1);
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end || text.empty())
        return std::nullopt;
    return value;
}

} // namespace velnor

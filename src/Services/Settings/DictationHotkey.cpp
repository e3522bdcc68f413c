/*
 * Holds the table of keys that may serve as the dictation key and answers questions about a key
 * from it: its names, stored text, held state, drawbacks and system modifier bit. Modifier keys
 * come from a fixed list and F1 to F20 from AppShortcut; both are merged once into a shared
 * catalogue that is only read afterwards. Stored text is parsed to a key code and checked against
 * that catalogue, while the descriptive methods look their entry up by code on each call.
 */
#include "Services/Settings/DictationHotkey.hpp"

#include "Services/Settings/AppShortcut.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>

namespace velnor {

namespace {

constexpr std::string_view kKeyPrefix = "key:";

struct Preset {
    std::string_view name;
    std::int64_t keyCode;
};

// rawValue() prefers these names, so right Option is written as "rightOption"; "key:61" is still
// accepted on reading and gives an equal value.
constexpr Preset kPresets[] = {
    {"rightOption", DictationHotkey::rightOptionKeyCode},
    {"rightCommand", DictationHotkey::rightCommandKeyCode},
    {"fn", DictationHotkey::fnKeyCode},
};

// The left and right key of a pair share the mask, so only the device bit tells the sides apart.
// Fn has no such bit and is recognised by its mask.
struct ModifierKey {
    std::int64_t keyCode;
    std::string_view title;
    std::string_view shortName;
    std::uint64_t mask;
    std::optional<std::uint64_t> deviceBit;
};

// The keys that can be held without typing, in the order the catalogue lists them; F1 to F20 follow.
constexpr ModifierKey kModifierKeys[] = {
    {61, "Правый ⌥ Option", "правый ⌥", ModifierFlag::option, 0x40},
    {58, "Левый ⌥ Option", "левый ⌥", ModifierFlag::option, 0x20},
    {54, "Правый ⌘ Command", "правый ⌘", ModifierFlag::command, 0x10},
    {55, "Левый ⌘ Command", "левый ⌘", ModifierFlag::command, 0x8},
    {62, "Правый ⌃ Control", "правый ⌃", ModifierFlag::control, 0x2000},
    {59, "Левый ⌃ Control", "левый ⌃", ModifierFlag::control, 0x1},
    {60, "Правый ⇧ Shift", "правый ⇧", ModifierFlag::shift, 0x4},
    {56, "Левый ⇧ Shift", "левый ⇧", ModifierFlag::shift, 0x2},
    {63, "Fn / 🌐", "Fn", ModifierFlag::function, std::nullopt},
};

// The map serves lookup by code, the vector keeps the display order. Iterating the map instead
// would sort by code and put 54 (right Command) ahead of 61 (right Option).
struct Catalogue {
    std::map<std::int64_t, DictationHotkey::Entry> entries;
    std::vector<DictationHotkey> order;

    Catalogue() {
        for (const auto& key : kModifierKeys)
            add(key.keyCode, {std::string(key.title), std::string(key.shortName),
                              DictationHotkey::Kind::modifier, key.mask, key.deviceBit});
        // The label comes from the position, so functionKeyCodes() must stay in the order F1 to
        // F20; otherwise titles would be attached to the wrong keys.
        int number = 0;
        for (const auto code : AppShortcut::functionKeyCodes()) {
            const std::string title = "F" + std::to_string(++number);
            add(code, {title, title, DictationHotkey::Kind::functionKey, std::nullopt, std::nullopt});
        }
    }

    // Key codes must be distinct: for a repeated code the map would keep the first entry, while
    // the order list would gain a second item.
    void add(std::int64_t keyCode, DictationHotkey::Entry entry) {
        entries.emplace(keyCode, std::move(entry));
        order.push_back({keyCode});
    }
};

// Built on the first call, with initialisation that is safe across threads, and const from then
// on. This is why entry() can return references that stay valid while the program runs.
const Catalogue& catalogueData() {
    static const Catalogue catalogue;
    return catalogue;
}

} // namespace

std::vector<DictationHotkey> DictationHotkey::catalogue() {
    return catalogueData().order;
}

bool DictationHotkey::isKnownKeyCode(std::int64_t keyCode) {
    return catalogueData().entries.contains(keyCode);
}

std::optional<DictationHotkey> DictationHotkey::fromKeyCode(std::int64_t keyCode) {
    if (!isKnownKeyCode(keyCode))
        return std::nullopt;
    return DictationHotkey{keyCode};
}

// Preset names are tried first, then the prefixed form. "key:96" loses its prefix, parses to 96
// and passes the catalogue check; "key:0" parses too but is refused there.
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

// The plus sign is removed only before a digit, so "+96" gives 96 while "+-5" is not turned into
// -5. The whole text must be consumed, which rejects "96a" and trailing spaces. A negative number
// parses, so the caller has to check the range or look the code up.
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

// The fallback uses at(), so right Option must remain in the modifier table; without it an unknown
// code would throw here.
const DictationHotkey::Entry& DictationHotkey::entry() const {
    const auto& entries = catalogueData().entries;
    const auto it = entries.find(keyCode);
    return it != entries.end() ? it->second : entries.at(rightOptionKeyCode);
}

// Left Option held alone gives flags such as 0x80020: the Option mask is set, but right Option
// tests 0x40 and reads as not held. F-keys have neither bit nor mask and always give false, so
// their state has to come from key down and key up events.
bool DictationHotkey::isHeld(std::uint64_t flags) const {
    const Entry& key = entry();
    if (key.deviceBit)
        return (flags & *key.deviceBit) != 0;
    if (key.mask)
        return (flags & *key.mask) == *key.mask;
    return false;
}

std::string DictationHotkey::inSentence() const {
    const std::string& name = title();
    if (keyCode == fnKeyCode || kind() == Kind::functionKey)
        return "клавишу " + name;
    // The first letter alone is lowered: "Option" stays as it is.
    std::size_t offset = 0;
    // Decoding moves offset past the first character. The Cyrillic "П" takes two bytes in UTF-8,
    // so offset becomes 2 and the cut does not split a letter.
    text::decodeUtf8(name, offset);
    return text::lowercased(std::string_view(name).substr(0, offset)) + name.substr(offset);
}

// The cast keeps only the low 32 bits, so the label is meaningful only when the second code is a
// real virtual key code.
std::string DictationHotkey::comboTitle(std::int64_t secondKeyCode) const {
    return shortName() + " + " + AppShortcut::keyLabel(static_cast<std::uint32_t>(secondKeyCode));
}

std::optional<std::string> DictationHotkey::tradeOff() const {
    if (kind() == Kind::functionKey)
        return "На клавиатуре MacBook верхний ряд по умолчанию управляет яркостью и "
               "звуком. Чтобы " +
               title() +
               " доходила до Velnor, зажимайте её вместе с Fn "
               "или включите в Системных настройках → Клавиатура «Использовать F1, F2 "
               "и т. д. как стандартные функциональные клавиши».";
    // Decided by the raw code, not by entry(): a code outside the catalogue borrows right Option's
    // titles but gets no trade-off text here.
    switch (keyCode) {
    case 54:
        return "Сочетания с правым ⌘ (⌘C, ⌘V…) продолжают работать. Правый ⌘ + Пробел теперь включает "
               "длинную диктовку, Spotlight остаётся на левом ⌘ + Пробел.";
    case 55:
        return "Левый ⌘ участвует почти во всех сочетаниях. Быстрые (⌘C, ⌘V) работают, но долгое "
               "удержание — например, листание окон ⌘Tab — начнёт запись. Левый ⌘ + Пробел больше не "
               "откроет Spotlight.";
    case 56:
    case 60:
        return "⇧ нажимается при каждой заглавной букве: диктовка будет начинаться и сразу отменяться. "
               "Работает, но при быстром наборе может мешать.";
    case 58:
        return "Левым ⌥ набирают спецсимволы и сочетания. Быстрые нажатия работают, долгое удержание "
               "начнёт запись.";
    case 59:
        return "Левый ⌃ участвует в сочетаниях терминала и редакторов. Быстрые нажатия работают, долгое "
               "удержание начнёт запись. ⌃ + Пробел — переключение языка в macOS — перестанет работать с "
               "левого ⌃.";
    case 62:
        return "Правого ⌃ нет на встроенной клавиатуре MacBook — только на внешних.";
    default:
        return std::nullopt;
    }
}

// HotkeyConflicts::warning() looks for these names inside the names of running programs, ignoring
// case, so a name here has to be a part of what the program is called.
std::vector<std::string> DictationHotkey::knownCompetitors() const {
    if (keyCode == 58 || keyCode == 61)
        return {"Punto Switcher"};
    return {};
}

// Both sides of a pair give the same bit, for example 0x100000 for 54 and 55, because symbolic hot
// keys do not record which side was pressed.
std::optional<std::int64_t> DictationHotkey::symbolicModifierBit() const {
    switch (keyCode) {
    case 54:
    case 55:
        return static_cast<std::int64_t>(ModifierFlag::command);
    case 56:
    case 60:
        return static_cast<std::int64_t>(ModifierFlag::shift);
    case 58:
    case 61:
        return static_cast<std::int64_t>(ModifierFlag::option);
    case 59:
    case 62:
        return static_cast<std::int64_t>(ModifierFlag::control);
    default:
        return std::nullopt;
    }
}

// The catalogue test comes first, so none here agrees with fromKeyCode() accepting the key. Caps
// Lock and Esc get their own reason; other keys share the last text.
std::optional<std::string> DictationHotkey::refusal(std::int64_t keyCode) {
    if (isKnownKeyCode(keyCode))
        return std::nullopt;
    if (keyCode == capsLockKeyCode)
        return "Caps Lock переключается, а не удерживается — выберите другую клавишу.";
    if (keyCode == escapeKeyCode)
        return "Esc нужен везде для отмены — выберите другую клавишу.";
    return "Эта клавиша печатает текст и перестанет работать. Подойдут ⌥ ⌘ ⌃ ⇧ (левые или правые), Fn или "
           "F1–F20.";
}

Json DictationHotkey::toJson() const {
    return Json(rawValue());
}

DictationHotkey DictationHotkey::fromJson(const Json& value) {
    auto text = json::detail::readString(value);
    if (auto key = fromRawValue(text))
        return *key;
    throw DecodingError::corrupted("unknown dictation key " + text);
}

} // namespace velnor

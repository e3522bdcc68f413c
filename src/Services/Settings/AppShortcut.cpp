/*
 * Checks, stores, names and translates keyboard shortcuts, each a virtual key code with a set of
 * modifier bits. validate() holds the rules; make() applies them, and both fromRawValue() and
 * fromJson() go through make(), so stored text is checked again on each read. The key tables feed
 * the checks as well as the labels, so a key added there also becomes acceptable. The rest
 * converts modifiers between the shortcut's bits and the menu's flags, and gives each shortcut
 * action its name, identifier, title and default.
 */
#include "Services/Settings/AppShortcut.hpp"

#include "Support/Text.hpp"

#include <charconv>
#include <nlohmann/json.hpp>
#include <vector>

namespace velnor {

namespace {

struct KeyEntry {
    std::uint32_t keyCode;
    std::string_view label;
};

// The US keyboard's character keys, by virtual key code.
constexpr KeyEntry kLetters[] = {
    {0, "A"},  {11, "B"}, {8, "C"},   {2, "D"},  {14, "E"}, {3, "F"},  {5, "G"},  {4, "H"},
    {34, "I"}, {38, "J"}, {40, "K"},  {37, "L"}, {46, "M"}, {45, "N"}, {31, "O"}, {35, "P"},
    {12, "Q"}, {15, "R"}, {1, "S"},   {17, "T"}, {32, "U"}, {9, "V"},  {13, "W"}, {7, "X"},
    {16, "Y"}, {6, "Z"},  {29, "0"},  {18, "1"}, {19, "2"}, {20, "3"}, {21, "4"}, {23, "5"},
    {22, "6"}, {26, "7"}, {28, "8"},  {25, "9"}, {27, "-"}, {24, "="}, {33, "["}, {30, "]"},
    {41, ";"}, {39, "'"}, {42, "\\"}, {43, ","}, {47, "."}, {44, "/"}, {50, "`"},
};

// F1 to F20, in order.
constexpr std::uint32_t kFunctionKeys[] = {122, 120, 99,  118, 96,  97,  98, 100, 101, 109,
                                           103, 111, 105, 107, 113, 106, 64, 79,  80,  90};

// `modifiers` is the exact set, not a minimum: a shortcut with one more modifier is a different
// combination and is not reserved.
struct ReservedCombination {
    std::uint32_t keyCode;
    std::uint32_t modifiers;
    std::string_view name;
};

// Combinations the system keeps for itself.
constexpr ReservedCombination kReserved[] = {
    {12, 0x1100, "блокировка экрана"},  {12, 0x300, "выход из системы"}, {20, 0x300, "снимок экрана"},
    {21, 0x300, "снимок части экрана"}, {23, 0x300, "запись экрана"},    {3, 0x1100, "полноэкранный режим"},
    {49, 0x1100, "эмодзи и символы"},   {49, 0x900, "поиск в Finder"},
};

std::optional<std::string_view> letterLabel(std::uint32_t keyCode) {
    for (const auto& entry : kLetters)
        if (entry.keyCode == keyCode)
            return entry.label;
    return std::nullopt;
}

// Bits outside the mask are dropped before counting, so they cannot help a shortcut reach the
// required two.
int modifierCount(std::uint32_t modifiers) {
    return __builtin_popcount(modifiers & ShortcutModifier::mask);
}

// The whole text must be a decimal number that fits 32 bits. "12a" stops short of the end, and
// "-1" or an empty text fails at once.
std::optional<std::uint32_t> parseU32(std::string_view text) {
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

// validate() returns the reason for refusal, so a value here means the pair is rejected. Only
// masked modifiers are stored, which gives equal combinations the same raw value.
std::optional<AppShortcut> AppShortcut::make(std::uint32_t keyCode, std::uint32_t modifiers) {
    if (validate(keyCode, modifiers))
        return std::nullopt;
    return AppShortcut{keyCode, modifiers & ShortcutModifier::mask};
}

// Reads "cg:<modifiers>:<key code>": "cg:4352:15" splits into three pieces and calls make(15,
// 4352). Note that the text has the modifiers first, while make() takes the key code first.
std::optional<AppShortcut> AppShortcut::fromRawValue(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto colon = text.find(':', start);
        auto piece =
            text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        // Empty pieces are skipped, so doubled or trailing colons do not change the count.
        if (!piece.empty())
            pieces.push_back(piece);
        if (colon == std::string_view::npos)
            break;
        start = colon + 1;
    }
    if (pieces.size() != 3 || pieces[0] != "cg")
        return std::nullopt;
    auto modifiers = parseU32(pieces[1]);
    auto keyCode = parseU32(pieces[2]);
    if (!modifiers || !keyCode)
        return std::nullopt;
    return make(*keyCode, *modifiers);
}

// Must stay in step with fromRawValue(): same prefix, same order, decimal numbers.
std::string AppShortcut::rawValue() const {
    return "cg:" + std::to_string(modifiers) + ":" + std::to_string(keyCode);
}

// Returns the message to show, or none when the combination is allowed. The order matters: Esc is
// refused whatever the modifiers, and function keys are accepted before the modifier and reserved
// checks, so F5 may stand alone.
std::optional<std::string> AppShortcut::validate(std::uint32_t keyCode, std::uint32_t modifiers) {
    if (keyCode == escapeKeyCode)
        return "Esc нужен везде для отмены.";
    if (functionKeyNumber(keyCode) != 0)
        return std::nullopt;
    if (!letterLabel(keyCode) && keyCode != spaceKeyCode)
        return "Эта клавиша не подходит. Используйте букву, цифру, Пробел или F1–F20 с модификаторами.";
    if (modifierCount(modifiers) < 2)
        return "Нужно минимум два модификатора (например, ⌃⌘) — иначе сочетание отберёт у программ их "
               "собственные (⌘S, ⌥A…).";
    // The modifiers are masked as in make(), so stray bits cannot hide a reserved combination: key
    // code 20 with masked modifiers 0x300 is refused as the screenshot one.
    for (const auto& reserved : kReserved)
        if (reserved.keyCode == keyCode && reserved.modifiers == (modifiers & ShortcutModifier::mask))
            return "Это сочетание занято macOS: " + std::string(reserved.name) + ".";
    return std::nullopt;
}

// The symbols follow the usual macOS order, whatever order the modifiers were pressed in.
std::string AppShortcut::display() const {
    std::string text;
    if (modifiers & ShortcutModifier::control)
        text += "⌃";
    if (modifiers & ShortcutModifier::option)
        text += "⌥";
    if (modifiers & ShortcutModifier::shift)
        text += "⇧";
    if (modifiers & ShortcutModifier::command)
        text += "⌘";
    auto label = keyLabel();
    // The space bar's label is a word, so it is set apart from the symbols: "⌃⌥ Пробел", but
    // "⌃⌘R".
    if (label == "Пробел")
        text += " ";
    return text + label;
}

// The span's length is part of its type, so the table must hold exactly 20 codes for this to
// compile.
std::span<const std::uint32_t, 20> AppShortcut::functionKeyCodes() {
    return kFunctionKeys;
}

// The number is the table position plus one: code 122 is first and gives 1, code 90 is last and
// gives 20. Zero means no function key, so callers can use the result as a condition.
int AppShortcut::functionKeyNumber(std::uint32_t keyCode) {
    for (std::size_t i = 0; i < std::size(kFunctionKeys); ++i)
        if (kFunctionKeys[i] == keyCode)
            return static_cast<int>(i) + 1;
    return 0;
}

std::string AppShortcut::keyLabel(std::uint32_t keyCode) {
    if (int number = functionKeyNumber(keyCode))
        return "F" + std::to_string(number);
    if (keyCode == spaceKeyCode)
        return "Пробел";
    if (auto label = letterLabel(keyCode))
        return std::string(*label);
    return "?";
}

std::string AppShortcut::menuKeyEquivalent() const {
    if (int number = functionKeyNumber(keyCode)) {
        std::string text;
        // AppKit gives function keys consecutive private-use characters starting at U+F704 for F1,
        // so F20 becomes U+F717.
        text::appendUtf8(text, static_cast<char32_t>(0xF704 + number - 1));
        return text;
    }
    if (keyCode == spaceKeyCode)
        return " ";
    // Lower case is needed because AppKit takes a capital key equivalent to include Shift.
    if (auto label = letterLabel(keyCode))
        return text::lowercased(*label);
    return {};
}

// Shortcut bits and menu flags are different layouts, so each modifier is translated by itself;
// carbonModifiers() goes the other way.
std::uint64_t AppShortcut::menuModifierMask() const {
    std::uint64_t flags = 0;
    if (modifiers & ShortcutModifier::control)
        flags |= ModifierFlag::control;
    if (modifiers & ShortcutModifier::option)
        flags |= ModifierFlag::option;
    if (modifiers & ShortcutModifier::shift)
        flags |= ModifierFlag::shift;
    if (modifiers & ShortcutModifier::command)
        flags |= ModifierFlag::command;
    return flags;
}

// Flags for anything but the four modifiers are dropped.
std::uint32_t AppShortcut::carbonModifiers(std::uint64_t flags) {
    std::uint32_t bits = 0;
    if (flags & ModifierFlag::command)
        bits |= ShortcutModifier::command;
    if (flags & ModifierFlag::option)
        bits |= ShortcutModifier::option;
    if (flags & ModifierFlag::control)
        bits |= ShortcutModifier::control;
    if (flags & ModifierFlag::shift)
        bits |= ShortcutModifier::shift;
    return bits;
}

Json AppShortcut::toJson() const {
    return Json(rawValue());
}

// A text that parses but breaks a rule of validate() throws just like a malformed one.
AppShortcut AppShortcut::fromJson(const Json& value) {
    auto text = json::detail::readString(value);
    if (auto shortcut = fromRawValue(text))
        return *shortcut;
    throw DecodingError::corrupted("bad shortcut " + text);
}

// shortcutActionFromString() searches by these names, so a new action needs a case here as well as
// a place in allShortcutActions.
std::string_view toString(ShortcutAction action) {
    switch (action) {
    case ShortcutAction::record:
        return "record";
    case ShortcutAction::pause:
        return "pause";
    case ShortcutAction::longDictation:
        return "longDictation";
    }
    return {};
}

std::optional<ShortcutAction> shortcutActionFromString(std::string_view text) {
    for (auto action : allShortcutActions)
        if (toString(action) == text)
            return action;
    return std::nullopt;
}

// Each action needs its own non-zero number; 0 is left for a value outside the enumeration.
std::uint32_t hotKeyID(ShortcutAction action) {
    switch (action) {
    case ShortcutAction::record:
        return 1;
    case ShortcutAction::pause:
        return 2;
    case ShortcutAction::longDictation:
        return 3;
    }
    return 0;
}

std::string_view title(ShortcutAction action) {
    switch (action) {
    case ShortcutAction::record:
        return "Запись";
    case ShortcutAction::pause:
        return "Пауза";
    case ShortcutAction::longDictation:
        return "Длинная диктовка";
    }
    return {};
}

// Codes 15 and 35 are R and P in the key table. The pairs are built without make(), so a new
// default must satisfy validate() by itself, or its raw value will not read back.
AppShortcut defaultShortcut(ShortcutAction action) {
    using namespace ShortcutModifier;
    switch (action) {
    case ShortcutAction::record:
        return {15, control | command};
    case ShortcutAction::pause:
        return {35, control | command};
    case ShortcutAction::longDictation:
        return {AppShortcut::spaceKeyCode, control | option};
    }
    return {};
}

} // namespace velnor

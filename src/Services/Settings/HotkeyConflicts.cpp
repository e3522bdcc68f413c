/*
 * Finds what else may take a shortcut or the dictation key and words it for the user in Russian.
 * Two sources feed it: the system's symbolic hot keys, read from defaults into a flat list, and
 * the keyboard event taps of other processes, reduced to those able to swallow keys. The conflict
 * methods are given these lists rather than reading them, so the caller collects the data first
 * and one snapshot can serve several checks. A result of none means that no conflict was found in
 * the data supplied.
 */
#include "Services/Settings/HotkeyConflicts.hpp"

#include "Platform/KeyboardWatchers.hpp"
#include "Services/Settings/DictationHotkey.hpp"
#include "Support/Text.hpp"
#include "Support/UserDefaults.hpp"

#include <algorithm>
#include <set>
#include <string_view>

namespace velnor {

namespace {

// The same bit as ModifierFlag::function, signed so that it combines with the signed modifiers
// read from defaults.
constexpr std::int64_t kFunctionKeyFlag = 0x800000;

struct ShortcutName {
    std::int64_t id;
    std::string_view name;
};

// The ids are the keys of the system's symbolic hot key table. An id absent here still counts as a
// conflict; shortcutName() then gives it a general name.
constexpr ShortcutName kShortcutNames[] = {
    {28, "снимок экрана"},         {29, "снимок экрана в буфер"},
    {30, "снимок части экрана"},   {31, "снимок части экрана в буфер"},
    {32, "Mission Control"},       {33, "окна программы"},
    {36, "показать рабочий стол"}, {53, "уменьшить яркость"},
    {54, "увеличить яркость"},     {60, "предыдущий язык ввода"},
    {61, "следующий язык ввода"},  {64, "Spotlight"},
    {65, "поиск в Finder"},        {184, "панель снимков экрана"},
};

// Expects the dictionary key to be a number and the body to hold "enabled" and "value", with
// "parameters" inside "value". Key "64" with parameters 65535, 49, 1048576 becomes id 64, key code
// 49 (Space) and modifiers 0x100000 (Command): Spotlight. Any other shape gives none, so one odd
// entry does not spoil the rest of the table.
std::optional<SystemShortcut> readShortcut(const std::string& key, const DefaultsValue& entry) {
    const auto id = DictationHotkey::parseKeyCode(key);
    const auto* body = entry.getIf<DefaultsDictionary>();
    if (!id || !body)
        return std::nullopt;
    const auto value = body->find("value");
    const auto* inner = value != body->end() ? value->second.getIf<DefaultsDictionary>() : nullptr;
    if (!inner)
        return std::nullopt;
    const auto parameters = inner->find("parameters");
    const auto* list = parameters != inner->end() ? parameters->second.getIf<DefaultsArray>() : nullptr;
    // These checks must precede the return below, which reads items 1 and 2 and dereferences their
    // integer pointers unconditionally. A single item that is not an integer drops the entry.
    if (!list || list->size() <= 2 || !std::ranges::all_of(*list, [](const DefaultsValue& item) {
            return item.getIf<std::int64_t>() != nullptr;
        }))
        return std::nullopt;
    // A missing or non-boolean "enabled" reads as off, and the conflict checks then pass over the
    // shortcut.
    const auto enabled = body->find("enabled");
    const auto* flag = enabled != body->end() ? enabled->second.getIf<bool>() : nullptr;
    return SystemShortcut{*id, *(*list)[1].getIf<std::int64_t>(), *(*list)[2].getIf<std::int64_t>(),
                          flag && *flag};
}

// Tries the localized name, the bundle identifier, the last part of the executable's path and
// finally the process number, so the user is always shown something. A path ending in a slash
// leaves an empty last part and moves on to the number.
std::string ownerName(const KeyboardWatchers& watchers, std::int32_t pid,
                      const std::optional<RunningApplicationName>& application) {
    if (application && !application->localizedName.empty())
        return application->localizedName;
    if (application && !application->bundleIdentifier.empty())
        return application->bundleIdentifier;
    if (const auto path = watchers.processPath(pid)) {
        const auto slash = path->find_last_of('/');
        auto last = slash == std::string::npos ? *path : path->substr(slash + 1);
        if (!last.empty())
            return last;
    }
    return "процесс " + std::to_string(pid);
}

// The path is consulted when the bundle identifier does not settle it, which covers processes that
// have no application record. With neither an Apple identifier nor a path the process counts as
// not system, so it can still be listed as a rival.
bool isSystemProcess(const KeyboardWatchers& watchers, std::int32_t pid,
                     const std::optional<RunningApplicationName>& application) {
    if (application && application->bundleIdentifier.starts_with("com.apple."))
        return true;
    const auto path = watchers.processPath(pid);
    return path && HotkeyConflicts::isSystemPath(*path);
}

} // namespace

std::vector<SystemShortcut> HotkeyConflicts::systemShortcuts(const UserDefaults& symbolicHotKeys) {
    std::vector<SystemShortcut> shortcuts;
    const auto table = symbolicHotKeys.dictionaryForKey("AppleSymbolicHotKeys");
    if (!table)
        return shortcuts;
    for (const auto& [key, entry] : *table)
        if (auto shortcut = readShortcut(key, entry))
            shortcuts.push_back(*shortcut);
    return shortcuts;
}

// None means the setting is absent or not an integer, which differs from a stored 0: warning()
// stays silent about Fn only for 0.
std::optional<std::int64_t> HotkeyConflicts::systemFnUsage(const UserDefaults& hiToolbox) {
    const auto value = hiToolbox.object("AppleFnUsageType");
    if (!value)
        return std::nullopt;
    if (const auto* number = value->getIf<std::int64_t>())
        return *number;
    return std::nullopt;
}

std::vector<KeyboardTapOwner> HotkeyConflicts::keyboardTapOwners(const KeyboardWatchers& watchers,
                                                                 std::int32_t excluding) {
    std::vector<KeyboardTapOwner> owners;
    const auto taps = watchers.eventTaps();
    if (!taps)
        return owners;
    std::set<std::int32_t> seen;
    for (const auto& tap : *taps) {
        // Keeps taps that listen to at least one event in keyboardMask and belong to a real
        // process other than the excluded one.
        if (tap.tappingProcess == excluding || tap.tappingProcess <= 0 ||
            !(tap.eventsOfInterest & keyboardMask))
            continue;
        // Recorded only after the filter above, so a process whose first tap ignores the keyboard
        // is still listed when a later tap of its own does listen.
        if (!seen.insert(tap.tappingProcess).second)
            continue;
        const auto application = watchers.runningApplication(tap.tappingProcess);
        owners.push_back({.pid = tap.tappingProcess,
                          .name = ownerName(watchers, tap.tappingProcess, application),
                          .canConsume = !tap.listenOnly,
                          .enabled = tap.enabled,
                          .isSystem = isSystemProcess(watchers, tap.tappingProcess, application)});
    }
    return owners;
}

// A rival must be able to consume events, be switched on and not belong to the system; a tap that
// only listens cannot keep a key press from others. Filtering twice changes nothing, so warning()
// and probeFailureText() accept either the full owner list or the result of competitors().
std::vector<KeyboardTapOwner> HotkeyConflicts::rivals(std::span<const KeyboardTapOwner> owners) {
    std::vector<KeyboardTapOwner> result;
    for (const auto& owner : owners)
        if (owner.canConsume && owner.enabled && !owner.isSystem)
            result.push_back(owner);
    return result;
}

std::vector<KeyboardTapOwner> HotkeyConflicts::competitors(const KeyboardWatchers& watchers,
                                                           std::int32_t excluding) {
    return rivals(keyboardTapOwners(watchers, excluding));
}

// The closing slash in each prefix keeps a sibling such as "/SystemTools/app" from matching
// "/System/".
bool HotkeyConflicts::isSystemPath(std::string_view path) {
    return path.starts_with("/System/") || path.starts_with("/usr/") || path.starts_with("/Library/Apple/");
}

bool HotkeyConflicts::secureInputActive(const KeyboardWatchers& watchers) {
    return watchers.secureInput().enabled;
}

std::string HotkeyConflicts::shortcutName(std::int64_t id) {
    for (const auto& entry : kShortcutNames)
        if (entry.id == id)
            return "«" + std::string(entry.name) + "»";
    return "системное действие";
}

std::optional<std::string>
HotkeyConflicts::systemShortcutConflict(const AppShortcut& shortcut,
                                        std::span<const SystemShortcut> shortcuts) {
    // The shortcut holds Carbon bits while the system table holds event flags, so it is converted
    // before comparing: Control goes from 0x1000 to 0x40000.
    const auto wanted = static_cast<std::int64_t>(shortcut.symbolicModifiers());
    for (const auto& system : shortcuts) {
        // The function flag is ignored because the system may store it with function keys:
        // 0x840000 becomes 0x40000 and matches a shortcut with Control alone. The remaining bits
        // must be equal, so ⇧⌘ does not clash with ⌘ on the same key.
        if (!system.enabled || system.keyCode != static_cast<std::int64_t>(shortcut.keyCode) ||
            (system.modifiers & ~kFunctionKeyFlag) != wanted)
            continue;
        return shortcut.display() + " занято macOS: " + shortcutName(system.id) + ". Отключите его в " +
               "Системных настройках → Клавиатура → Сочетания клавиш или выберите другое.";
    }
    return std::nullopt;
}

std::optional<std::string>
HotkeyConflicts::systemShortcutConflict(const DictationHotkey& key,
                                        std::span<const SystemShortcut> shortcuts) {
    // A modifier pressed alone does not match a symbolic hot key, which is a key code plus
    // modifiers; only F-keys go on to the comparison.
    if (key.isModifier())
        return std::nullopt;
    for (const auto& system : shortcuts) {
        // The dictation key is pressed bare, so only shortcuts without modifiers count, with or
        // without the function flag. F11 stored with 0x800000 clashes; Control with F11 does not.
        if (!system.enabled || system.keyCode != key.keyCode ||
            (system.modifiers != 0 && system.modifiers != kFunctionKeyFlag))
            continue;
        return key.title() + " занята macOS: " + shortcutName(system.id) +
               ". Отключите это сочетание в Системных " +
               "настройках → Клавиатура → Сочетания клавиш или выберите другую клавишу.";
    }
    return std::nullopt;
}

// Returns a single message, the first that applies: a system shortcut on the key, then a running
// rival known for this key, then the system's own use of Fn. Rivals not named by
// knownCompetitors() are passed over here; probeFailureText() lists them once a press has actually
// failed to arrive.
std::optional<std::string> HotkeyConflicts::warning(const DictationHotkey& key,
                                                    std::span<const KeyboardTapOwner> competitors,
                                                    std::optional<std::int64_t> fnUsage,
                                                    std::span<const SystemShortcut> shortcuts) {
    if (auto clash = systemShortcutConflict(key, shortcuts))
        return clash;
    const auto known = key.knownCompetitors();
    for (const auto& rival : rivals(competitors))
        for (const auto& name : known)
            if (text::containsIgnoringCase(rival.name, name))
                return rival.name + " тоже перехватывает эту клавишу. Если диктовка не срабатывает, выберите "
                                    "другую клавишу.";
    // An empty fnUsage is not equal to 0, so an unknown setting goes on to the warning with the
    // general phrase, as does a value outside 1 to 3.
    if (key.keyCode != DictationHotkey::fnKeyCode || fnUsage == 0)
        return std::nullopt;
    std::string phrase = "выполняет системное действие";
    if (fnUsage == 1)
        phrase = "переключает язык ввода";
    else if (fnUsage == 2)
        phrase = "открывает эмодзи";
    else if (fnUsage == 3)
        phrase = "запускает диктовку macOS";
    return "Сейчас клавиша 🌐 " + phrase + ". Чтобы она не мешала, выберите в Системных " +
           "настройках → Клавиатура → «Нажатие клавиши 🌐» → «Ничего не делать».";
}

// Names the rivals when there are some and otherwise points to the Accessibility permission. The
// secure input hint is added to either text, since it can block keys independently of both causes.
std::string HotkeyConflicts::probeFailureText(const DictationHotkey& key,
                                              std::span<const KeyboardTapOwner> competitors,
                                              bool secureInputActive) {
    std::string text = "Нажатие не дошло до Velnor.";
    const auto found = rivals(competitors);
    if (!found.empty()) {
        text += " Клавиатуру перехватывают: ";
        // The separator goes before each name except the first, so two rivals read as "A, B".
        for (std::size_t i = 0; i < found.size(); ++i)
            text += (i ? ", " : "") + found[i].name;
        text += ". Закройте их по очереди и проверьте снова или выберите другую клавишу.";
    } else {
        text += " Проверьте, что Velnor включён в Системных настройках → Конфиденциальность → Универсальный "
                "доступ, или выберите другую клавишу.";
    }
    if (secureInputActive)
        text += " " + secureInputHint(key);
    return text;
}

// The advice depends on the kind of key: for an F-key secure input hides the press itself, while
// for a modifier it affects only combinations, such as the one for long dictation.
std::string HotkeyConflicts::secureInputHint(const DictationHotkey& key) {
    const std::string start =
        "Сейчас включён защищённый ввод (поле пароля или «Защищённый ввод» в терминале): ";
    if (!key.isModifier())
        return start +
               "он скрывает нажатия обычных клавиш, в том числе F1–F20. Закройте это поле или выключите "
               "«Защищённый ввод» в терминале и проверьте снова — либо выберите ⌥ ⌘ ⌃ ⇧ или Fn.";
    return start + "одиночные ⌥ ⌘ ⌃ ⇧ он не блокирует, но сочетания с ними — например, длинная диктовка — до "
                   "Velnor не дойдут.";
}

std::optional<std::string>
HotkeyConflicts::longDictationComboConflict(const DictationHotkey& dictationKey, std::int64_t secondKeyCode,
                                            std::span<const SystemShortcut> shortcuts) {
    // Checked before the right Command exception below, so that key cannot be paired with itself
    // either.
    if (secondKeyCode == dictationKey.keyCode)
        return "Нужна вторая клавиша вместе с " + dictationKey.title() + " — не она сама.";
    // Spotlight and the other system shortcuts sit on the left Command key; the right one is free.
    if (dictationKey.keyCode == DictationHotkey::rightCommandKeyCode)
        return std::nullopt;
    // None for Fn and the F-keys: there is no modifier bit to look up in the system's table, so no
    // conflict is reported for them.
    const auto bit = dictationKey.symbolicModifierBit();
    if (!bit)
        return std::nullopt;
    for (const auto& system : shortcuts) {
        // The modifiers must equal the one bit exactly. Left Command (55) with Space (49) matches
        // a system entry with 0x100000, while an entry for ⌥⌘ and Space holds 0x180000 and does
        // not.
        if (!system.enabled || system.keyCode != secondKeyCode || system.modifiers != *bit)
            continue;
        return dictationKey.comboTitle(secondKeyCode) + " занято macOS: " + shortcutName(system.id) +
               ". Отключите это сочетание в Системных настройках → " +
               "Клавиатура → Сочетания клавиш или выберите другую вторую клавишу.";
    }
    return std::nullopt;
}

} // namespace velnor

#include "Services/Settings/HotkeyConflicts.hpp"

#include <mutex>
#include <string_view>
#include <utility>

namespace velnor {

namespace {

constexpr std::int64_t kFunctionKeyFlag = 0x800000;

struct ShortcutName {
    std::int64_t id;
    std::string_view name;
};

constexpr ShortcutName kShortcutNames[] = {
    {28, "снимок экрана"},         {29, "снимок экрана в буфер"},
    {30, "снимок части экрана"},   {31, "снимок части экрана в буфер"},
    {32, "Mission Control"},       {33, "окна программы"},
    {36, "показать рабочий стол"}, {53, "уменьшить яркость"},
    {54, "увеличить яркость"},     {60, "предыдущий язык ввода"},
    {61, "следующий язык ввода"},  {64, "Spotlight"},
    {65, "поиск в Finder"},        {184, "панель снимков экрана"},
};

std::mutex& listMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<SystemShortcut>& installedList() {
    static std::vector<SystemShortcut> list;
    return list;
}

} // namespace

std::vector<SystemShortcut> HotkeyConflicts::systemShortcuts() {
    std::lock_guard lock(listMutex());
    return installedList();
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
    const auto wanted = static_cast<std::int64_t>(shortcut.symbolicModifiers());
    for (const auto& system : shortcuts) {
        if (!system.enabled || system.keyCode != static_cast<std::int64_t>(shortcut.keyCode) ||
            (system.modifiers & ~kFunctionKeyFlag) != wanted)
            continue;
        return shortcut.display() + " занято macOS: " + shortcutName(system.id) + ". Отключите его в " +
               "Системных настройках → Клавиатура → Сочетания клавиш или выберите другое.";
    }
    return std::nullopt;
}

HotkeyConflicts::ScopedSystemShortcuts::ScopedSystemShortcuts(std::vector<SystemShortcut> shortcuts) {
    std::lock_guard lock(listMutex());
    previous_ = std::exchange(installedList(), std::move(shortcuts));
}

HotkeyConflicts::ScopedSystemShortcuts::~ScopedSystemShortcuts() {
    std::lock_guard lock(listMutex());
    installedList() = std::move(previous_);
}

} // namespace velnor

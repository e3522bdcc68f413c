/*
 * Sends each key press down one of two routes, chosen by dictationKeyHeld_, which the dictation
 * key's own modifier changes keep up to date. With the key held, the press becomes the second key
 * of a combination; otherwise ShortcutRecording judges it and its outcome is carried over. A
 * modifier change must be passed in before the presses made under it.
 */
#include "Services/Settings/LongDictationRecording.hpp"

#include "Services/Settings/HotkeyRecording.hpp"
#include "Services/Settings/ShortcutRecording.hpp"

namespace velnor {

LongDictationRecording::Outcome
LongDictationRecording::handle(const Input& input, const DictationHotkey& dictationKey,
                               std::span<const AppShortcut> others,
                               std::span<const SystemShortcut> systemShortcuts) {
    if (const auto* change = std::get_if<Modifier>(&input)) {
        // Changes of other modifiers are ignored here; a press brings its own modifiers along.
        if (change->keyCode == dictationKey.keyCode)
            dictationKeyHeld_ = change->down;
        return Waiting{};
    }
    if (std::holds_alternative<MediaKey>(input))
        return Refused{std::string(HotkeyRecording::mediaKeyRefusal)};

    const auto& press = std::get<KeyDown>(input);
    if (press.keyCode == DictationHotkey::escapeKeyCode)
        return Cancelled{};
    if (dictationKeyHeld_) {
        // The dereference relies on refusal() having a text for Caps Lock.
        if (press.keyCode == DictationHotkey::capsLockKeyCode)
            return Refused{*DictationHotkey::refusal(DictationHotkey::capsLockKeyCode)};
        if (auto conflict =
                HotkeyConflicts::longDictationComboConflict(dictationKey, press.keyCode, systemShortcuts))
            return Refused{*conflict};
        // The modifiers of the press are dropped, as a combination stores only the second key's
        // code.
        return Accepted{LongDictationShortcut::withDictationKey(press.keyCode)};
    }
    const auto outcome =
        ShortcutRecording::handle(static_cast<std::uint32_t>(press.keyCode),
                                  press.modifiers & ShortcutModifier::mask, others, systemShortcuts);
    // The inner outcome carries an AppShortcut, so an accepted one must be wrapped in the
    // standalone form.
    if (const auto* accepted = std::get_if<ShortcutRecording::Accepted>(&outcome))
        return Accepted{LongDictationShortcut::standalone(accepted->value)};
    if (const auto* refused = std::get_if<ShortcutRecording::Refused>(&outcome))
        return Refused{refused->text};
    if (std::holds_alternative<ShortcutRecording::Cancelled>(outcome))
        return Cancelled{};
    return Waiting{};
}

} // namespace velnor

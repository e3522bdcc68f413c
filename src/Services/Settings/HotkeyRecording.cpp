/*
 * Turns one key event at a time into a recording outcome, keeping between calls only the modifier
 * that is down and whether another key interrupted it. A modifier is accepted on its release,
 * since only then is it known that nothing was pressed with it, while an F-key is accepted on its
 * press. Events must therefore arrive in the order they happened.
 */
#include "Services/Settings/HotkeyRecording.hpp"

namespace velnor {

namespace {

constexpr std::string_view kOneKeyOnly = "Нужна одна клавиша, без сочетаний.";

HotkeyRecording::Refused refusalOf(std::int64_t keyCode) {
    return {DictationHotkey::refusal(keyCode).value_or("Эта клавиша не подходит.")};
}

} // namespace

HotkeyRecording::Outcome HotkeyRecording::handle(const Input& input) {
    if (std::holds_alternative<MediaKey>(input))
        return Refused{std::string(mediaKeyRefusal)};

    if (const auto* press = std::get_if<KeyDown>(&input)) {
        if (press->keyCode == DictationHotkey::escapeKeyCode)
            return Cancelled{};
        const auto key = DictationHotkey::fromKeyCode(press->keyCode);
        if (key && key->kind() == DictationHotkey::Kind::functionKey &&
            (!downModifier || *downModifier == DictationHotkey::fnKeyCode)) {
            // Fn down then F5 down accepts F5; forgetting Fn here makes its later release answer
            // Waiting instead of recording Fn too.
            downModifier.reset();
            return Accepted{*key};
        }
        if (downModifier) {
            // Spoils the held modifier: its own release will now give Waiting, not Accepted.
            typedSinceModifier = true;
            return Refused{std::string(kOneKeyOnly)};
        }
        return refusalOf(press->keyCode);
    }

    const auto& change = std::get<Modifier>(input);
    // Checked before the press/release split, so Caps Lock can never become downModifier.
    if (change.keyCode == DictationHotkey::capsLockKeyCode)
        return refusalOf(change.keyCode);
    if (change.down) {
        if (!downModifier) {
            downModifier = change.keyCode;
            typedSinceModifier = false;
            return Waiting{};
        }
        typedSinceModifier = true;
        return Refused{std::string(kOneKeyOnly)};
    }
    // The release of a second modifier, or of one already down when recording began, leaves the
    // tracked modifier alone.
    if (!downModifier || *downModifier != change.keyCode)
        return Waiting{};
    downModifier.reset();
    if (typedSinceModifier)
        return Waiting{};
    if (const auto key = DictationHotkey::fromKeyCode(change.keyCode))
        return Accepted{*key};
    return refusalOf(change.keyCode);
}

} // namespace velnor

#pragma once

#include "Services/Settings/AppShortcut.hpp"
#include "Services/Settings/DictationHotkey.hpp"
#include "Services/Settings/HotkeyConflicts.hpp"
#include "Services/Settings/LongDictationShortcut.hpp"
#include "Services/Settings/RecordingOutcome.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <variant>

namespace velnor {

// Records the long-dictation shortcut from the key events the settings window catches: a key pressed
// while the dictation key is held becomes a dictation-key combination; a key pressed without it is
// recorded as an ordinary global shortcut.
struct LongDictationRecording {
    // A change of the modifier flags by the dictation key itself, with whether it is now down.
    struct Modifier {
        std::int64_t keyCode = 0;
        bool down = false;
    };
    // A key press that is not a repeat, with the modifiers held as Carbon bits.
    struct KeyDown {
        std::int64_t keyCode = 0;
        std::uint32_t modifiers = 0;
    };
    struct MediaKey {};
    using Input = std::variant<Modifier, KeyDown, MediaKey>;

    using Accepted = RecordingOutcome<LongDictationShortcut>::Accepted;
    using Refused = RecordingOutcome<LongDictationShortcut>::Refused;
    using Waiting = RecordingOutcome<LongDictationShortcut>::Waiting;
    using Cancelled = RecordingOutcome<LongDictationShortcut>::Cancelled;
    using Outcome = RecordingOutcome<LongDictationShortcut>::Variant;

    // `others` are the application's other global shortcuts, `systemShortcuts` the system's own.
    Outcome handle(const Input& input, const DictationHotkey& dictationKey,
                   std::span<const AppShortcut> others, std::span<const SystemShortcut> systemShortcuts);

private:
    bool dictationKeyHeld_ = false;
};

} // namespace velnor

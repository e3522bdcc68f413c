#pragma once

#include "Services/Settings/DictationHotkey.hpp"
#include "Services/Settings/RecordingOutcome.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace velnor {

// Records a new dictation key from the key events the settings window catches: a modifier counts only
// when it is pressed and released alone, an F-key when it is pressed alone (or with Fn, so that Fn + F5
// records F5); everything else is refused with a text for the user, Esc cancels.
struct HotkeyRecording {
    // A change of the modifier flags by one key, with whether that key is now down.
    struct Modifier {
        std::int64_t keyCode = 0;
        bool down = false;
    };
    // A key press that is not a repeat.
    struct KeyDown {
        std::int64_t keyCode = 0;
    };
    // A brightness, volume or other media key of the top row (a system-defined event of subtype 8).
    struct MediaKey {};
    using Input = std::variant<Modifier, KeyDown, MediaKey>;

    using Accepted = RecordingOutcome<DictationHotkey>::Accepted;
    using Refused = RecordingOutcome<DictationHotkey>::Refused;
    using Waiting = RecordingOutcome<DictationHotkey>::Waiting;
    using Cancelled = RecordingOutcome<DictationHotkey>::Cancelled;
    using Outcome = RecordingOutcome<DictationHotkey>::Variant;

    static constexpr std::string_view mediaKeyRefusal =
        "Это клавиша яркости или звука. Зажмите вместе с ней Fn, чтобы записать саму F-клавишу.";

    // The modifier key held during the recording, and whether anything was typed since it went down.
    std::optional<std::int64_t> downModifier;
    bool typedSinceModifier = false;

    Outcome handle(const Input& input);
};

} // namespace velnor

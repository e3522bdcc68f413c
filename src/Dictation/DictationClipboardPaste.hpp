#pragma once

#include "Support/Task.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace velnor {

class Executor;
class Pasteboard;
class SessionKeys;
class UserDefaults;

// Delivers a dictated text through the clipboard while protecting what the user had copied: pastes
// with the paste chord under a clipboard lease (the promised clipboard), or writes the text at once and
// puts the user's clipboard back 0.9 s later (the eager clipboard; where the pasteboard shows reads, not
// before the text was read, up to the lease's ceiling); or only offers the text on the clipboard for a
// manual paste.
//
// Runs on the insert queue; leases check on `leaseQueue`, the eager restore runs on `restoreQueue`.
class DictationClipboardPaste {
public:
    struct Dependencies {
        Pasteboard& pasteboard;
        SessionKeys& keys;
        const UserDefaults& defaults;
        Executor& leaseQueue;
        Executor& restoreQueue;
        // The virtual key that gives "v" under the current layout.
        std::function<std::uint16_t()> pasteKey;
    };

    static constexpr std::string_view promisedClipboardKey = "dictationPromisedClipboard";
    static constexpr double keystrokeDelay = 0.08;
    static constexpr double keyEventPause = 0.01;
    static constexpr double eagerRestoreDelay = 0.9;
    static constexpr double copyOnlyCeiling = 600;
    static constexpr std::uint16_t commandKey = 55;

    explicit DictationClipboardPaste(Dependencies deps);

    // The clipboard state: "kept", "promiseRestoreOnReceipt" or "restoreScheduled".
    Task<std::string> pasteViaClipboard(std::string text, bool keepOnClipboard);
    Task<std::string> pasteViaClipboardEagerly(std::string text, bool keepOnClipboard);
    Task<void> copyOnly(std::string text, bool keepOnClipboard);
    // Command down, key down and up with Command, Command up; 10 ms after each.
    Task<void> pasteViaCmdV();
    // A missing value, or one that is not a Bool, counts as true.
    bool usesPromisedClipboard() const;

    static void logClipboardOnly(const std::string& text);

private:
    Dependencies deps_;
};

} // namespace velnor

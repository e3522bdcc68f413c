#pragma once

// Apple Events sent to other applications: asking whether we may automate one, and running a script
// that talks to it. Every call may block (the system deciding, a prompt on screen, a slow application).

#include <cstdint>
#include <optional>
#include <string>

namespace velnor {

class AppleEvents {
public:
    // The statuses the permission check answers with.
    static constexpr std::int32_t noErr = 0;
    static constexpr std::int32_t eventWouldRequireUserConsent = -1744;
    static constexpr std::int32_t eventNotPermitted = -1743;
    static constexpr std::int32_t processNotFound = -600;
    static constexpr std::int32_t eventTimedOut = -1712;

    // The error information of a failed run; `number` is absent when it carries no number.
    struct ScriptError {
        std::optional<std::int32_t> number;
        friend bool operator==(const ScriptError&, const ScriptError&) = default;
    };
    // A run that came back: its result as text (empty when the result has none), or the error
    // information, or neither.
    struct ScriptOutcome {
        std::optional<std::string> result;
        std::optional<ScriptError> error;
        friend bool operator==(const ScriptOutcome&, const ScriptOutcome&) = default;
    };

    virtual ~AppleEvents() = default;
    // The status of the automation permission for every event to the application; none when no
    // target can be built for the identifier. Asks the user only when `askUserIfNeeded`.
    virtual std::optional<std::int32_t> determinePermissionToAutomate(const std::string& bundleID,
                                                                      bool askUserIfNeeded) = 0;
    // Compiles and runs the source; none when it does not compile.
    virtual std::optional<ScriptOutcome> runScript(const std::string& source) = 0;
};

} // namespace velnor

#pragma once

// Other applications' windows through the accessibility interface: whether this process is trusted,
// and the titles of a process's windows, with the interface's own outcomes kept apart because callers
// treat "no title" and "could not ask" differently.

#include "Support/Clock.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velnor {

class AccessibilityWindows {
public:
    // The outcome of copying one attribute.
    enum class Status {
        success,
        noValue,              // the attribute exists but holds nothing
        attributeUnsupported, // the element has no such attribute
        cannotComplete,       // the application did not answer within the time-out
        apiDisabled,          // this process may not use the interface
        failure,              // any other error
    };

    struct WindowTitle {
        Status status = Status::success;
        std::optional<std::string> text; // none when the value is not text
    };

    struct WindowList {
        Status status = Status::success;
        bool isList = true;               // false when the windows attribute held some other value
        std::vector<WindowTitle> windows; // one per window, in the application's order
    };

    virtual ~AccessibilityWindows() = default;

    // May be called from any thread.
    virtual bool isProcessTrusted() const = 0;
    // Blocks for up to `timeout` per message to the application. Call it off the main thread.
    virtual WindowList copyWindowTitles(std::int32_t pid, Duration timeout) = 0;
};

} // namespace velnor

#pragma once

// Who else watches the keyboard: the system's list of event taps (the platform's CGGetEventTapList),
// the running applications and process paths that name their owners, and secure keyboard entry (the
// platform's IsSecureEventInputEnabled), which hides key events from every tap.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velnor {

struct EventTapRecord {
    std::int32_t tappingProcess = 0;
    std::uint64_t eventsOfInterest = 0;
    bool listenOnly = false; // otherwise an active filter that can drop events
    bool enabled = false;
    bool operator==(const EventTapRecord&) const = default;
};

struct RunningApplicationName {
    std::string localizedName;    // may be empty
    std::string bundleIdentifier; // may be empty
};

struct SecureInputState {
    bool enabled = false;
    std::optional<std::int32_t> holder; // the process that turned it on, when known
};

class KeyboardWatchers {
public:
    virtual ~KeyboardWatchers() = default;
    // Every tap of the session, in the system's order; none when the list cannot be read.
    virtual std::optional<std::vector<EventTapRecord>> eventTaps() const = 0;
    // The running application of that process; none for a process that is no application or is gone.
    virtual std::optional<RunningApplicationName> runningApplication(std::int32_t pid) const = 0;
    // The executable's path; none when it cannot be read.
    virtual std::optional<std::string> processPath(std::int32_t pid) const = 0;
    virtual SecureInputState secureInput() const = 0;
};

} // namespace velnor

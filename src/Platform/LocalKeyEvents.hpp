#pragma once

// Key events sent to the application's own windows (the platform's NSEvent local monitors), as
// opposed to event taps, which see the whole session's keyboard. A monitor sees the events of its
// mask before the focused window does and answers whether the window still gets them.

#include "Platform/KeyEventTaps.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace velnor {

namespace LocalKeyEventType {
inline constexpr std::uint32_t keyDown = KeyEventType::keyDown;
inline constexpr std::uint32_t keyUp = KeyEventType::keyUp;
inline constexpr std::uint32_t flagsChanged = KeyEventType::flagsChanged;
// Media and brightness keys arrive as system-defined events of this subtype.
inline constexpr std::uint32_t systemDefined = 14;
inline constexpr std::int16_t mediaKeySubtype = 8;

constexpr std::uint64_t maskBit(std::uint32_t type) {
    return KeyEventType::maskBit(type);
}
} // namespace LocalKeyEventType

// One event: the virtual key code (-1 for a key the platform has no code for), the modifier flags
// with their side-specific bits, whether it repeats a held key, and for system-defined events their
// subtype.
struct LocalKeyEvent {
    std::uint32_t type = LocalKeyEventType::keyDown;
    std::int64_t keyCode = -1;
    std::uint64_t flags = 0;
    bool autorepeat = false;
    std::int16_t subtype = 0;

    bool isMediaKey() const {
        return type == LocalKeyEventType::systemDefined && subtype == LocalKeyEventType::mediaKeySubtype;
    }
    bool operator==(const LocalKeyEvent&) const = default;
};

enum class LocalKeyVerdict { pass, consume };

// An installed monitor; destroying it (or remove()) takes it away. Main thread only.
class LocalKeyMonitor {
public:
    virtual ~LocalKeyMonitor() = default;
    virtual void remove() = 0;
};

class LocalKeyEvents {
public:
    using Handler = std::function<LocalKeyVerdict(const LocalKeyEvent&)>;

    virtual ~LocalKeyEvents() = default;

    // Installs a monitor for the event types of `eventMask` (LocalKeyEventType::maskBit); its handler
    // runs on the main thread, newest monitor first. None when no monitor can be installed here.
    virtual std::unique_ptr<LocalKeyMonitor> addMonitor(std::uint64_t eventMask, Handler handler) = 0;
};

} // namespace velnor

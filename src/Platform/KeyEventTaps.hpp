#pragma once

// Keyboard event taps (the platform's CGEventTap at the HID level): a tap sees every key event of the
// session before any application does and may drop it. Only a process the user trusts for
// Accessibility may create one.

#include <cstdint>
#include <functional>
#include <memory>

namespace velnor {

class Executor;

// The event types a tap sees, and its bits in an event mask (1 << type).
namespace KeyEventType {
inline constexpr std::uint32_t keyDown = 10;
inline constexpr std::uint32_t keyUp = 11;
inline constexpr std::uint32_t flagsChanged = 12;
// The system switched the tap off: its callback was too slow, or the user's input asked for it.
inline constexpr std::uint32_t tapDisabledByTimeout = 0xFFFFFFFE;
inline constexpr std::uint32_t tapDisabledByUserInput = 0xFFFFFFFF;

constexpr std::uint64_t maskBit(std::uint32_t type) {
    return type < 64 ? std::uint64_t(1) << type : 0;
}
} // namespace KeyEventType

// One keyboard event as a tap reads it: the virtual key code, whether it repeats a held key, the
// process that posted it (0 for the hardware) and the modifier flags with their side-specific bits.
struct KeyTapEvent {
    std::uint32_t type = KeyEventType::keyDown;
    std::int64_t keyCode = 0;
    std::uint64_t flags = 0;
    bool autorepeat = false;
    std::int32_t sourcePid = 0;

    bool operator==(const KeyTapEvent&) const = default;
};

// What a tap's callback does with an event: let it go on, or drop it.
enum class TapVerdict { pass, swallow };

// The keys a tap keeps from other applications ahead of time, where the system cannot drop an event
// once it has been seen (an X11 desktop takes them with key grabs): `key` while the tap is on,
// `secondKey` while `key` is down, Esc while `escape`. -1: none.
struct KeptKeys {
    std::int64_t key = -1;
    std::int64_t secondKey = -1;
    bool escape = false;
    bool operator==(const KeptKeys&) const = default;
};

// A live tap. Its events reach the callback on the loop it was attached to, one at a time.
class KeyEventTap {
public:
    virtual ~KeyEventTap() = default;

    // The executor whose thread runs the callback from now on (the platform's run-loop source). Until
    // then the tap holds its events back from the callback and lets them pass.
    virtual void attach(Executor& loop) = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual bool isEnabled() const = 0;
    // A tap that drops events by its callback's answer needs no such hint.
    virtual void keep(const KeptKeys&) {}
    // Ends the tap: once this returns no new callback is started, and the executor it was attached to
    // may go.
    virtual void invalidate() = 0;
};

class KeyEventTaps {
public:
    using Callback = std::function<TapVerdict(const KeyTapEvent&)>;

    virtual ~KeyEventTaps() = default;

    // An active tap (it may drop events) at the head of the taps, for the event types in `eventMask`;
    // it starts disabled and unattached. None when this process may not watch the keyboard.
    virtual std::shared_ptr<KeyEventTap> create(std::uint64_t eventMask, Callback callback) = 0;
    // Whether this process may watch the keyboard (the platform's AXIsProcessTrusted).
    virtual bool isProcessTrusted() const = 0;
    // The id events posted by this process carry.
    virtual std::int32_t ownProcessId() const = 0;
};

} // namespace velnor

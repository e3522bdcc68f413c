#pragma once

// System-wide hot keys (the platform's Carbon RegisterEventHotKey): a key combination registered with
// an id reaches the application whichever application is in front.

#include <cstdint>
#include <functional>
#include <optional>

namespace velnor {

// The platform's status codes of hot-key calls.
namespace HotKeyStatus {
inline constexpr std::int32_t noErr = 0;
// The call or the facility is not available here.
inline constexpr std::int32_t unimpErr = -4;
inline constexpr std::int32_t eventNotHandledErr = -9874;
// Another registration (another application's, or one of our own) holds the combination.
inline constexpr std::int32_t eventHotKeyExistsErr = -9878;
// The combination cannot be registered (its key does not exist here).
inline constexpr std::int32_t eventHotKeyInvalidErr = -9879;
} // namespace HotKeyStatus

class GlobalHotKeys {
public:
    // A registered hot key; 0 is never one.
    using HotKeyRef = std::uint64_t;

    // The identity a registration was made with, as a press reports it.
    struct HotKeyID {
        std::uint32_t signature = 0;
        std::uint32_t id = 0;
        bool operator==(const HotKeyID&) const = default;
    };

    // One press as the event handler gets it. `id` is absent when the event's hot-key parameter cannot
    // be read.
    struct Press {
        std::optional<HotKeyID> id;
    };

    // Called on the main thread for each press of a registered hot key; answers a status
    // (eventNotHandledErr when it did not take the press).
    using PressHandler = std::function<std::int32_t(const Press&)>;

    struct Registration {
        std::int32_t status = HotKeyStatus::noErr;
        // Absent when the call failed, and possibly also when it answered noErr.
        std::optional<HotKeyRef> ref;
    };

    virtual ~GlobalHotKeys() = default;

    // Installs the one handler of the application's presses; a status other than noErr when it
    // cannot. A second install replaces the handler.
    virtual std::int32_t installHandler(PressHandler handler) = 0;
    virtual void removeHandler() = 0;

    // Registers the combination (key code, Carbon modifier bits) under `id`.
    virtual Registration registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, HotKeyID id) = 0;
    // Unknown or already removed references are ignored.
    virtual void unregisterHotKey(HotKeyRef ref) = 0;
};

} // namespace velnor

/*
 * Refuses each registration with unimpErr and logs the reason once; the other calls have no
 * effect.
 */
#include "Platform/Host/HostGlobalHotKeys.hpp"

namespace velnor {

std::int32_t HostGlobalHotKeys::installHandler(PressHandler) {
    return HotKeyStatus::noErr;
}

void HostGlobalHotKeys::removeHandler() {}

GlobalHotKeys::Registration HostGlobalHotKeys::registerHotKey(std::uint32_t, std::uint32_t, HotKeyID) {
    // exchange returns the old value, so even with concurrent calls just one registration logs.
    if (!reported_.exchange(true))
        log_.error("global hot keys are not available on this system; shortcuts stay off");
    return {HotKeyStatus::unimpErr, std::nullopt};
}

void HostGlobalHotKeys::unregisterHotKey(HotKeyRef) {}

} // namespace velnor

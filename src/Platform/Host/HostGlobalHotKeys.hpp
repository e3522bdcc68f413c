#pragma once

#include "Platform/GlobalHotKeys.hpp"
#include "Support/SystemLog.hpp"

#include <atomic>

namespace velnor {

// Linux has no system-wide hot keys an application can register without a desktop: X11's key grabs
// need an X server and Wayland leaves them to each desktop's own portal. So nothing is registered
// here: every registration answers unimpErr (the settings then show the shortcut as failed with that
// code) and says so once in the log. The handler is kept, but no press ever comes.
class HostGlobalHotKeys final : public GlobalHotKeys {
public:
    std::int32_t installHandler(PressHandler handler) override;
    void removeHandler() override;
    Registration registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, HotKeyID id) override;
    void unregisterHotKey(HotKeyRef ref) override;

private:
    SystemLog log_{"com.velnor.app", "HotKey"};
    std::atomic<bool> reported_{false};
};

} // namespace velnor

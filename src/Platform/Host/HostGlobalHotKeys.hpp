#pragma once

#include "Platform/GlobalHotKeys.hpp"
#include "Support/SystemLog.hpp"

#include <atomic>

namespace velnor {

// Hot keys where no X11 display answers (no desktop, or a Wayland session without X11, which leaves
// them to each desktop's own portal): nothing is registered. Every registration answers unimpErr (the
// settings then show the shortcut as failed with that code) and says so once in the log. The handler
// is kept, but no press ever comes. X11GlobalHotKeys serves an X11 desktop.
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

#pragma once

#include "Platform/GlobalHotKeys.hpp"
#include "Support/Published.hpp"
#include "Support/SystemLog.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace velnor {

class Executor;
class X11Connection;

// System-wide hot keys on an X11 desktop: each registration grabs its key with its modifiers on the
// root window, once per state of the lock keys (Caps Lock, Num Lock) so that they do not stop it. A
// grab another client holds answers eventHotKeyExistsErr, as a combination we registered ourselves
// does; a key this keyboard cannot type answers eventHotKeyInvalidErr; once the display is gone every
// registration answers unimpErr. Presses come on the connection's thread and are handed to the
// handler on the main executor; a key held down reports one press, not one per repeat.
class X11GlobalHotKeys final : public GlobalHotKeys {
public:
    X11GlobalHotKeys(std::shared_ptr<X11Connection> connection, Executor& main);
    ~X11GlobalHotKeys() override;

    std::int32_t installHandler(PressHandler handler) override;
    void removeHandler() override;
    Registration registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, HotKeyID id) override;
    void unregisterHotKey(HotKeyRef ref) override;

private:
    struct Grab {
        std::uint8_t keycode = 0;
        std::uint16_t modifiers = 0;
        HotKeyID id;
    };
    struct Shared;

    std::shared_ptr<X11Connection> connection_;
    std::shared_ptr<Shared> shared_;
    Subscription events_;
    SystemLog log_{"com.velnor.app", "HotKey"};
};

} // namespace velnor

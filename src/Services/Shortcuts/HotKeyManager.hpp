#pragma once

#include "Platform/GlobalHotKeys.hpp"
#include "Services/Settings/AppShortcut.hpp"
#include "Services/Shortcuts/ShortcutStatus.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/Published.hpp"
#include "Support/SystemLog.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

namespace velnor {

class Executor;

// The three global shortcuts: registers their combinations with the system, reports a status per
// action, suspends all of them while the settings window records a key, and runs checks in which the
// user presses a shortcut to test it. Main thread only; presses, watchdogs and check time limits run
// as work on the main executor.
class HotKeyManager {
public:
    using Handler = std::function<void()>;
    using CheckHit = std::function<void(ShortcutAction)>;
    using CheckEndHandler = std::function<void(ShortcutCheckEnd)>;
    using StatusMap = std::map<ShortcutAction, ShortcutStatus>;

    // Every registration carries this signature ('MREC').
    static constexpr std::uint32_t signature = 0x4D524543;
    // A suspension that nobody ends ends by itself after this long.
    static constexpr Duration suspendWatchdog = std::chrono::seconds(35);

    // `hotKeys` and `main` outlive the manager.
    HotKeyManager(GlobalHotKeys& hotKeys, Executor& main);
    // Unregisters every hot key and removes the handler.
    ~HotKeyManager();
    HotKeyManager(const HotKeyManager&) = delete;
    HotKeyManager& operator=(const HotKeyManager&) = delete;

    // Keeps the handler and the combination and registers it, unless suspended (then it is registered
    // on resume). The old hot key of the action goes first.
    ShortcutStatus registerShortcut(ShortcutAction action, AppShortcut shortcut, Handler handler);
    // Removes hot key, handler, combination and status of the action.
    void unregister(ShortcutAction action);
    // Every action, and the handler.
    void unregisterAll();

    void setSuspended(bool suspended);
    bool isSuspended() const { return suspended_; }

    // Starts a check that ends after `limit` at the latest (the settings window passes 120 s); ends a
    // running one first. False while a meeting records. `onEnd` is called exactly once per started check.
    bool startCheck(Duration limit, CheckHit onHit, CheckEndHandler onEnd);
    void endCheck(ShortcutCheckEnd end);
    bool isProbing() const { return check_.has_value(); }

    void setMeetingRecording(bool recording);

    // For the settings window.
    Published<StatusMap>& status() { return status_; }
    Published<bool>& meetingRecording() { return meetingRecording_; }

private:
    struct Check {
        std::uint64_t id;
        CheckHit onHit;
        CheckEndHandler onEnd;
    };

    ShortcutStatus install(ShortcutAction action);
    void removeRef(ShortcutAction action);
    bool installHandlerIfNeeded();
    void fire(std::uint32_t id);
    void setStatus(ShortcutAction action, std::optional<ShortcutStatus> status);
    void resumeAll();

    GlobalHotKeys& hotKeys_;
    Executor& main_;
    SystemLog log_;
    Published<StatusMap> status_;
    std::map<ShortcutAction, GlobalHotKeys::HotKeyRef> refs_;
    std::map<ShortcutAction, Handler> handlers_;
    std::map<ShortcutAction, AppShortcut> shortcuts_;
    bool eventHandler_ = false;
    bool suspended_ = false;
    std::uint64_t suspendGeneration_ = 0;
    std::optional<Check> check_;
    std::uint64_t checkCounter_ = 0;
    Published<bool> meetingRecording_{false};
    LifetimeToken<HotKeyManager> lifetime_{this};
};

} // namespace velnor

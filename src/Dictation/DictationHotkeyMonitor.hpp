#pragma once

#include "Platform/KeyEventTaps.hpp"
#include "Services/Settings/DictationHotkey.hpp"
#include "Support/Executor.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/Published.hpp"
#include "Support/SystemLog.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velnor {

class SerialQueue;
class SessionState;
class SystemPower;

// What the key monitor does with one keyboard event.
enum class TapAction {
    pass,        // let it go on
    swallow,     // drop it
    escape,      // Esc during a hold or a long session: discard, drop it
    toggleCombo, // the long-dictation combination: report it, drop it
    cancelHold,  // a shortcut typed right after the dictation key: cancel the hold, let it go on
    probe,       // the armed key test takes the press, drop it
    press,       // the dictation key went down: begin a hold, drop it
    release,     // the dictation key came up: end the hold, drop it
};

std::string_view toString(TapAction action);

// Everything one decision reads, as plain values.
struct TapDecisionInput {
    std::uint32_t type = 0;
    std::int64_t keyCode = 0;
    std::uint64_t flags = 0;
    bool autorepeat = false;
    std::int32_t sourcePid = 0;
    std::int32_t ownPid = 0;
    DictationHotkey hotkey;
    bool holding = false;
    bool longSessionActive = false;
    std::int64_t comboKeyCode = -1;
    bool paused = false;
    bool probeArmed = false;
    double holdAge = 0;
};

// The decision about one keyboard event; the first rule that matches wins: paused, our own events,
// Esc during a hold or session, other keys (the combination, a shortcut cancelling a young hold), then
// the dictation key's own down and up.
TapAction decide(const TapDecisionInput& input);

// A hold is tracked but the flags say the key is up: its release was lost.
constexpr bool shouldReleaseStaleHold(bool tracked, bool physicallyDown) {
    return tracked && !physicallyDown;
}

// Watches the keyboard system-wide for the dictation key and turns its presses into holds: a hold
// begins when the key goes down, ends when it comes up, and is cancelled when the key turns out to be
// part of an ordinary shortcut. While the key is down it also catches the long-dictation combination's
// second key, and while a hold or a long session is active, Esc.
//
// An active tap on a thread of its own ("velnor.dictation.hotkey"); a watchdog every 2 s re-enables a
// tap the system switched off and notices withdrawn trust, and the tap is rebuilt after wake and when
// the session becomes active again. The watchdog and the rebuild retries keep their time on the main
// executor's clock; the watchdog's check itself runs on the tap's thread.
//
// Threads: start, stop, the setters and the probe arming on the main executor; the tap callback and the
// watchdog on the tap's thread. Closures are called on the thread of the step that triggers them (the
// tap's thread for keyboard events and the watchdog, the caller's for setPaused, stop and rebuilds),
// never under a lock of the monitor; the owner moves work elsewhere itself.
class DictationHotkeyMonitor {
public:
    DictationHotkeyMonitor(KeyEventTaps& taps, Executor& main, SystemPower& power, SessionState& session);
    // Stops first.
    ~DictationHotkeyMonitor();
    DictationHotkeyMonitor(const DictationHotkeyMonitor&) = delete;
    DictationHotkeyMonitor& operator=(const DictationHotkeyMonitor&) = delete;

    // Assigned once by the owner right after construction.
    std::function<void()> onHoldBegan;
    std::function<void()> onHoldEnded;     // finish the clip
    std::function<void()> onHoldCancelled; // throw the clip away
    std::function<void()> onToggleCombo;
    std::function<void()> onEscDiscard;
    std::function<bool()> isLongSessionActive;
    std::function<void()> onTrustLost;
    // Whether this process may watch the keyboard; the tap facility's own answer by default.
    std::function<bool()> trustCheck;

    // Creates the tap and its thread; true when a tap now runs. False (after a system-log error) when
    // the tap cannot be created, which usually means the process is not trusted.
    bool start();
    void stop();

    // The same key changes nothing. A running tap is restarted for the new key; the answer is then
    // that of the restart.
    bool setHotkey(const DictationHotkey& key);
    // The combination's second key; -1 for none.
    void setComboKeyCode(std::int64_t code);
    // While the settings window records a key every event goes through; pausing cancels a hold.
    void setPaused(bool paused);
    // The next press of the dictation key calls `handler` instead of beginning a hold.
    void armProbe(std::function<void()> handler);
    void disarmProbe();

    // Ends a hold normally; nothing without one.
    void release();
    // Discards: a hold is dropped (logged), and the owner hears of the Esc whether a hold ran or not.
    void escPressed();
    // Cancels a hold; nothing without one.
    void cancelHold();
    void dropHoldBecauseTapWasDisabled();
    void watchdogTick();

    DictationHotkey hotkey() const;
    std::int64_t comboKeyCode() const { return comboKeyCode_.load(); }
    bool isRunning() const;
    bool isCurrentlyHolding() const;
    // Seconds since the hold began; 0 without a hold.
    double holdAge() const;
    bool isProbeArmed() const;
    bool isPaused() const;

private:
    void teardownTap();
    void observeSystemEvents();
    void recreateTap(const std::string& reason);
    void retryRecreate(const std::string& reason);
    void reportTrustLost(const std::string& reason);
    void tapWasDisabled(const std::string& source);
    void reconcile(std::uint64_t flags);
    void press();
    void fireProbe();
    void scheduleWatchdog(std::uint64_t generation);
    // Tells the tap which keys to keep from other applications ahead of time: none while paused, else
    // the key, its combination, and Esc during a hold or a long session.
    void refreshKeptKeys();
    // The tap callback's work for one event; true to drop it.
    bool handleEvent(const KeyTapEvent& event, std::uint64_t generation);
    // Carries out the decision; true to drop the event.
    bool carryOut(TapAction action, std::uint64_t flags);
    double uptime() const;
    std::shared_ptr<KeyEventTap> currentTap() const;
    std::map<std::string, std::string> keyContext() const;

    KeyEventTaps& taps_;
    Executor& main_;
    SystemPower& power_;
    SessionState& session_;
    SystemLog log_{"com.velnor.app", "DictationHotkey"};

    std::atomic<std::int64_t> hotkeyCode_{DictationHotkey::rightOptionKeyCode};

    mutable std::mutex probeLock_;
    std::function<void()> probeHandler_;
    bool paused_ = false;

    std::atomic<std::int64_t> comboKeyCode_{49};

    // Replaced on the main executor while the tap's thread reads it (watchdog, re-enable).
    mutable std::mutex tapLock_;
    std::shared_ptr<KeyEventTap> tap_;
    std::unique_ptr<SerialQueue> thread_;
    TimerHandle watchdog_;
    // Counts starts, so that a watchdog of an earlier tap does not act on a later one.
    std::uint64_t generation_ = 0;
    // The generation whose events are taken; 0 while no tap runs, so late events pass untouched.
    std::atomic<std::uint64_t> liveGeneration_{0};

    bool desiredRunning_ = false;
    std::vector<Subscription> systemObservers_;
    int recreateRetry_ = 0;
    std::atomic<bool> trustLostReported_{false};

    std::mutex keptLock_;
    KeptKeys kept_;

    mutable std::mutex holdLock_;
    bool isHolding_ = false;
    double holdBeganAt_ = 0;

    LifetimeToken<DictationHotkeyMonitor> lifetime_{this};
};

} // namespace velnor

/*
 * Turns key events from a system-wide tap into holds of the dictation key and reports them through
 * closures. For a key event, handleEvent gathers the state into plain values, decide picks an
 * action, carryOut performs it and says whether to drop the event, and refreshKeptKeys updates
 * what the tap keeps. A generation number, set by start and cleared by teardownTap, separates
 * events of the current tap from late ones. The hold state is shared by the tap's thread and the
 * main executor, and whoever clears it under holdLock_ notifies the owner.
 */
#include "Dictation/DictationHotkeyMonitor.hpp"

#include "Platform/KeyEventTaps.hpp"
#include "Platform/SessionState.hpp"
#include "Platform/SystemPower.hpp"
#include "Services/Log/VelLog.hpp"
#include "Support/SerialQueue.hpp"

#include <chrono>
#include <utility>

namespace velnor {

namespace {

using namespace std::chrono_literals;

constexpr Duration kWatchdogInterval = 2s;
constexpr Duration kRetryDelay = 2s;
// With the 2 s delay the last retry comes about 10 s after the first failure; if it fails too,
// lost trust is reported.
constexpr int kMaxRecreateRetries = 5;
// A second key typed this soon after the dictation key makes the press an ordinary shortcut.
constexpr double kShortcutWindow = 1.0;
// Key down and flags changed, for a modifier key; key up as well for an F-key.
constexpr std::uint64_t kModifierMask = 0x1400;
constexpr std::uint64_t kFunctionKeyMask = 0x1C00;
// How long start() waits for the tap's thread to take the tap.
constexpr Duration kHandshakeTimeout = 5s;

void logSystem(std::string_view event, VelLog::Context context) {
    VelLog::info(VelLog::Category::system, event, std::move(context));
}

} // namespace

std::string_view toString(TapAction action) {
    switch (action) {
    case TapAction::pass:
        return "pass";
    case TapAction::swallow:
        return "swallow";
    case TapAction::escape:
        return "escape";
    case TapAction::toggleCombo:
        return "toggleCombo";
    case TapAction::cancelHold:
        return "cancelHold";
    case TapAction::probe:
        return "probe";
    case TapAction::press:
        return "press";
    case TapAction::release:
        return "release";
    }
    return "pass";
}

// The result depends on the input alone. Esc must be tested before the other keys, or during a
// young hold it would count as a shortcut and cancel instead of discard.
TapAction decide(const TapDecisionInput& in) {
    if (in.paused)
        return TapAction::pass;
    if (in.sourcePid == in.ownPid)
        return TapAction::pass;
    const bool keyDown = in.type == KeyEventType::keyDown;
    if (keyDown && in.keyCode == DictationHotkey::escapeKeyCode && (in.longSessionActive || in.holding))
        return in.autorepeat ? TapAction::swallow : TapAction::escape;

    const bool modifierKey = in.hotkey.isModifier();
    if (in.keyCode != in.hotkey.keyCode) {
        // A modifier's state comes with the event's flags; for an F-key the tracked hold has to
        // answer. A modifier that is still down therefore enables the combination even after its
        // hold was cancelled.
        const bool dictationKeyDown = modifierKey ? in.hotkey.isHeld(in.flags) : in.holding;
        if (!keyDown || !dictationKeyDown)
            return TapAction::pass;
        if (in.keyCode == in.comboKeyCode)
            return in.autorepeat ? TapAction::swallow : TapAction::toggleCombo;
        // A letter typed at 0.4 s cancels the hold and goes on as part of the shortcut; at 1.0 s
        // or later it goes on and the hold continues.
        if (modifierKey && in.holding && in.holdAge < kShortcutWindow)
            return TapAction::cancelHold;
        return TapAction::pass;
    }

    if (!modifierKey) {
        if (keyDown)
            return in.autorepeat ? TapAction::swallow : in.probeArmed ? TapAction::probe : TapAction::press;
        if (in.type == KeyEventType::keyUp)
            return TapAction::release;
        return TapAction::pass;
    }
    if (in.type != KeyEventType::flagsChanged)
        return TapAction::pass;
    // Down and up of a modifier both arrive as flagsChanged, so the flags tell which it was.
    if (in.hotkey.isHeld(in.flags))
        return in.probeArmed ? TapAction::probe : TapAction::press;
    return TapAction::release;
}

DictationHotkeyMonitor::DictationHotkeyMonitor(KeyEventTaps& taps, Executor& main, SystemPower& power,
                                               SessionState& session)
    : trustCheck([&taps] { return taps.isProcessTrusted(); })
    , taps_(taps)
    , main_(main)
    , power_(power)
    , session_(session) {}

// A hold still running is ended through onHoldEnded here, so that closure must still be callable.
DictationHotkeyMonitor::~DictationHotkeyMonitor() {
    stop();
}

DictationHotkey DictationHotkeyMonitor::hotkey() const {
    return DictationHotkey{hotkeyCode_.load()};
}

bool DictationHotkeyMonitor::isRunning() const {
    return currentTap() != nullptr;
}

std::shared_ptr<KeyEventTap> DictationHotkeyMonitor::currentTap() const {
    std::lock_guard lock(tapLock_);
    return tap_;
}

bool DictationHotkeyMonitor::isCurrentlyHolding() const {
    std::lock_guard lock(holdLock_);
    return isHolding_;
}

double DictationHotkeyMonitor::holdAge() const {
    std::lock_guard lock(holdLock_);
    return isHolding_ ? uptime() - holdBeganAt_ : 0;
}

bool DictationHotkeyMonitor::isProbeArmed() const {
    std::lock_guard lock(probeLock_);
    return probeHandler_ != nullptr;
}

bool DictationHotkeyMonitor::isPaused() const {
    std::lock_guard lock(probeLock_);
    return paused_;
}

double DictationHotkeyMonitor::uptime() const {
    return toSeconds(main_.clock().monotonicNow().time_since_epoch());
}

std::map<std::string, std::string> DictationHotkeyMonitor::keyContext() const {
    return {{"key", hotkey().rawValue()}};
}

// On failure desiredRunning_ is left as it was: a failed first start is not retried, while a
// failed rebuild, which finds it true, is.
bool DictationHotkeyMonitor::start() {
    if (isRunning())
        return true;
    const DictationHotkey key = hotkey();
    const std::uint64_t generation = ++generation_;
    auto tap = taps_.create(
        key.isModifier() ? kModifierMask : kFunctionKeyMask, [this, generation](const KeyTapEvent& event) {
            return handleEvent(event, generation) ? TapVerdict::swallow : TapVerdict::pass;
        });
    if (!tap) {
        log_.error("CGEventTap creation failed — Accessibility permission missing?");
        return false;
    }
    auto thread = std::make_unique<SerialQueue>("velnor.dictation.hotkey", Priority::userInteractive);
    // Must come before the tap is enabled, since handleEvent passes events of any other generation
    // untouched.
    liveGeneration_.store(generation);
    {
        std::lock_guard lock(tapLock_);
        tap_ = tap;
    }
    // The tap is enabled only once its thread has taken it.
    thread->post([tap, loop = thread.get()] { tap->attach(*loop); });
    thread->syncWait(kHandshakeTimeout);
    thread_ = std::move(thread);
    scheduleWatchdog(generation);
    {
        // The new tap has been told nothing yet; without this reset an unchanged key set would be
        // taken as already sent.
        std::lock_guard lock(keptLock_);
        kept_ = {};
    }
    refreshKeptKeys();
    tap->setEnabled(true);

    desiredRunning_ = true;
    trustLostReported_.store(false);
    recreateRetry_ = 0;
    observeSystemEvents();
    log_.log("dictation hotkey monitor started (%{public}s, dedicated thread)", key.rawValue());
    return true;
}

// A one-shot timer that sets itself again at each tick. An outdated generation or a missing thread
// ends the chain.
void DictationHotkeyMonitor::scheduleWatchdog(std::uint64_t generation) {
    watchdog_ = main_.postAfter(kWatchdogInterval, [weak = lifetime_.weak(), generation] {
        auto* self = weak.get();
        if (!self || self->generation_ != generation || !self->thread_)
            return;
        // The plain pointer stays valid because teardownTap finishes the thread's queue before the
        // monitor goes. A tick still queued at a teardown finds the live generation changed and
        // does nothing.
        self->thread_->post([self, generation] {
            if (self->liveGeneration_.load() == generation)
                self->watchdogTick();
        });
        self->scheduleWatchdog(generation);
    });
}

void DictationHotkeyMonitor::refreshKeptKeys() {
    const auto tap = currentTap();
    if (!tap)
        return;
    KeptKeys wanted;
    if (!isPaused()) {
        wanted.key = hotkey().keyCode;
        wanted.secondKey = comboKeyCode_.load();
        wanted.escape = isCurrentlyHolding() || (isLongSessionActive && isLongSessionActive());
    }
    {
        std::lock_guard lock(keptLock_);
        // The exchange stores the new set and returns the old one, so the tap is called only on a
        // change.
        if (std::exchange(kept_, wanted) == wanted)
            return;
    }
    tap->keep(wanted);
}

void DictationHotkeyMonitor::stop() {
    desiredRunning_ = false;
    systemObservers_.clear();
    teardownTap();
}

// The tap pointer and live generation are cleared first, so events still arriving pass untouched
// while the tap is switched off and its thread ended. desiredRunning_ and the observers are left
// alone, which is why a rebuild uses this and not stop: retries need the former, and the latter
// must survive to trigger the next rebuild.
void DictationHotkeyMonitor::teardownTap() {
    std::shared_ptr<KeyEventTap> tap;
    {
        std::lock_guard lock(tapLock_);
        tap = std::exchange(tap_, nullptr);
    }
    liveGeneration_.store(0);
    if (tap)
        tap->setEnabled(false);
    watchdog_.cancel();
    if (tap)
        tap->invalidate();
    // Runs what was already handed to the thread (it now passes everything), then ends it.
    thread_.reset();

    // Done only after the thread has ended, so no late press can begin a hold behind it. The hold
    // counts as finished, not cancelled.
    bool wasHolding = false;
    {
        std::lock_guard lock(holdLock_);
        wasHolding = std::exchange(isHolding_, false);
    }
    if (wasHolding && onHoldEnded)
        onHoldEnded();
    log_.log("dictation hotkey monitor stopped");
}

void DictationHotkeyMonitor::observeSystemEvents() {
    if (!systemObservers_.empty())
        return;
    systemObservers_.push_back(power_.observeWake([weak = lifetime_.weak()] {
        if (auto* self = weak.get())
            self->recreateTap("wake");
    }));
    // The session is active again when its screen is unlocked.
    systemObservers_.push_back(session_.observeScreenLock([weak = lifetime_.weak()](bool locked) {
        if (auto* self = weak.get(); self && !locked)
            self->recreateTap("sessionActive");
    }));
}

void DictationHotkeyMonitor::recreateTap(const std::string& reason) {
    if (!desiredRunning_)
        return;
    logSystem("dictationTapRecreated", {{"reason", reason}});
    teardownTap();
    if (!start())
        retryRecreate(reason);
}

void DictationHotkeyMonitor::retryRecreate(const std::string& reason) {
    if (++recreateRetry_ > kMaxRecreateRetries) {
        recreateRetry_ = 0;
        reportTrustLost("recreateFailed");
        return;
    }
    main_.postAfter(kRetryDelay, [weak = lifetime_.weak(), reason] {
        auto* self = weak.get();
        // During the delay stop may have been called, or a wake or unlock may already have rebuilt
        // the tap.
        if (!self || !self->desiredRunning_ || self->isRunning())
            return;
        if (self->start())
            self->recreateRetry_ = 0;
        else
            self->retryRecreate(reason);
    });
}

// The watchdog on the tap's thread and the retries on the main executor both come here; the atomic
// exchange lets one report through until a successful start resets the flag.
void DictationHotkeyMonitor::reportTrustLost(const std::string& reason) {
    if (trustLostReported_.exchange(true))
        return;
    VelLog::warn(VelLog::Category::system, "dictationTapTrustLost", {{"reason", reason}});
    log_.error("dictation hotkey monitor lost Accessibility (%{public}s)", reason);
    if (onTrustLost)
        onTrustLost();
}

void DictationHotkeyMonitor::tapWasDisabled(const std::string& source) {
    const auto tap = currentTap();
    if (!tap)
        return;
    logSystem("dictationTapReenabled", {{"source", source}});
    // The key may have come up while the tap was off, and that release would never arrive, so the
    // hold ends before events flow again.
    dropHoldBecauseTapWasDisabled();
    tap->setEnabled(true);
}

void DictationHotkeyMonitor::watchdogTick() {
    if (!trustCheck()) {
        reportTrustLost("revoked");
        return;
    }
    if (const auto tap = currentTap(); tap && !tap->isEnabled())
        tapWasDisabled("poll");
    // A long session latched since the last key event.
    refreshKeptKeys();
}

bool DictationHotkeyMonitor::handleEvent(const KeyTapEvent& event, std::uint64_t generation) {
    if (liveGeneration_.load() != generation)
        return false;
    if (event.type == KeyEventType::tapDisabledByTimeout ||
        event.type == KeyEventType::tapDisabledByUserInput) {
        tapWasDisabled(event.type == KeyEventType::tapDisabledByTimeout ? "timeout" : "userInput");
        return false;
    }
    TapDecisionInput input{
        .type = event.type,
        .keyCode = event.keyCode,
        .flags = event.flags,
        .autorepeat = event.autorepeat,
        .sourcePid = event.sourcePid,
        .ownPid = taps_.ownProcessId(),
        .hotkey = hotkey(),
        .holding = isCurrentlyHolding(),
        .longSessionActive = isLongSessionActive ? isLongSessionActive() : false,
        .comboKeyCode = comboKeyCode_.load(),
        .paused = false,
        .probeArmed = false,
        .holdAge = holdAge(),
    };
    {
        std::lock_guard lock(probeLock_);
        input.probeArmed = probeHandler_ != nullptr;
        input.paused = paused_;
    }
    const bool drop = carryOut(decide(input), event.flags);
    // Comes after the action, so that a press just carried out has Esc kept at once.
    refreshKeptKeys();
    return drop;
}

// Closures run inside the tap callback; a slow one delays the keyboard and can make the system
// disable the tap by time-out.
bool DictationHotkeyMonitor::carryOut(TapAction action, std::uint64_t flags) {
    switch (action) {
    case TapAction::pass:
        reconcile(flags);
        return false;
    case TapAction::swallow:
        return true;
    case TapAction::escape:
        escPressed();
        return true;
    case TapAction::toggleCombo:
        if (onToggleCombo)
            onToggleCombo();
        return true;
    case TapAction::cancelHold:
        cancelHold();
        return false;
    case TapAction::probe:
        fireProbe();
        return true;
    case TapAction::press:
        press();
        return true;
    case TapAction::release:
        release();
        return true;
    }
    return false;
}

// Suppose a modifier's release was lost and a letter arrives without its flag: decide lets the
// letter pass and the hold ends here. An F-key is skipped because its hold is not judged by the
// flags.
void DictationHotkeyMonitor::reconcile(std::uint64_t flags) {
    const DictationHotkey key = hotkey();
    if (!key.isModifier() || !shouldReleaseStaleHold(isCurrentlyHolding(), key.isHeld(flags)))
        return;
    {
        std::lock_guard lock(holdLock_);
        if (!std::exchange(isHolding_, false))
            return;
    }
    logSystem("dictationStaleHoldReleased", {{"source", "eventFlags"}});
    log_.log("stale dictation-key hold detected (flags say up) — releasing");
    if (onHoldEnded)
        onHoldEnded();
}

// A second press during a hold changes nothing, so the age counts from the first. The closure is
// called after the lock is released, because std::mutex is not recursive and the closure may ask
// isCurrentlyHolding.
void DictationHotkeyMonitor::press() {
    {
        std::lock_guard lock(holdLock_);
        if (isHolding_)
            return;
        isHolding_ = true;
        holdBeganAt_ = uptime();
    }
    if (onHoldBegan)
        onHoldBegan();
}

void DictationHotkeyMonitor::release() {
    {
        std::lock_guard lock(holdLock_);
        // When several threads try to end the same hold, the exchange lets only one of them report
        // it.
        if (!std::exchange(isHolding_, false))
            return;
    }
    if (onHoldEnded)
        onHoldEnded();
}

// Neither onHoldEnded nor onHoldCancelled is called; onEscDiscard alone tells the owner, also for
// a long session without a hold.
void DictationHotkeyMonitor::escPressed() {
    bool wasHolding = false;
    {
        std::lock_guard lock(holdLock_);
        wasHolding = std::exchange(isHolding_, false);
    }
    if (wasHolding)
        logSystem("dictationHoldDiscardedByEsc", keyContext());
    if (onEscDiscard)
        onEscDiscard();
}

void DictationHotkeyMonitor::cancelHold() {
    {
        std::lock_guard lock(holdLock_);
        if (!std::exchange(isHolding_, false))
            return;
    }
    logSystem("dictationHoldCancelled", keyContext());
    if (onHoldCancelled)
        onHoldCancelled();
}

void DictationHotkeyMonitor::dropHoldBecauseTapWasDisabled() {
    {
        std::lock_guard lock(holdLock_);
        if (!std::exchange(isHolding_, false))
            return;
    }
    logSystem("dictationStaleHoldReleased", {{"source", "tapDisabled"}});
    log_.log("dictation tap was disabled during a hold — hold dropped");
    if (onHoldEnded)
        onHoldEnded();
}

// The handler is taken out before the call, so it fires once and may arm the next probe itself. No
// hold begins, so the key's later release finds nothing to end.
void DictationHotkeyMonitor::fireProbe() {
    std::function<void()> handler;
    {
        std::lock_guard lock(probeLock_);
        handler = std::exchange(probeHandler_, nullptr);
    }
    if (handler)
        handler();
}

// The event mask is fixed when the tap is created and differs between a modifier and an F-key, so
// a running tap has to be replaced. If the restart fails, the new key stays stored and the monitor
// stays stopped.
bool DictationHotkeyMonitor::setHotkey(const DictationHotkey& key) {
    if (key == hotkey())
        return true;
    const bool wasRunning = isRunning();
    if (wasRunning)
        stop();
    hotkeyCode_.store(key.keyCode);
    log_.log("dictation hotkey set to %{public}s", key.rawValue());
    logSystem("dictationHotkeyChanged", {{"key", key.rawValue()}, {"live", wasRunning ? "1" : "0"}});
    return wasRunning ? start() : true;
}

void DictationHotkeyMonitor::setComboKeyCode(std::int64_t code) {
    if (code == comboKeyCode_.load())
        return;
    if (!isRunning()) {
        comboKeyCode_.store(code);
        return;
    }
    stop();
    comboKeyCode_.store(code);
    start();
}

// The tap keeps running while paused. The flag is set before the hold is cancelled, so later
// events pass instead of beginning a new one; refreshKeptKeys then gives the tap an empty set, or
// the usual keys on resuming.
void DictationHotkeyMonitor::setPaused(bool paused) {
    {
        std::lock_guard lock(probeLock_);
        paused_ = paused;
    }
    if (paused)
        cancelHold();
    refreshKeptKeys();
}

// A second call replaces the earlier handler, and an empty one counts as disarmed.
void DictationHotkeyMonitor::armProbe(std::function<void()> handler) {
    std::lock_guard lock(probeLock_);
    probeHandler_ = std::move(handler);
}

void DictationHotkeyMonitor::disarmProbe() {
    std::lock_guard lock(probeLock_);
    probeHandler_ = nullptr;
}

} // namespace velnor

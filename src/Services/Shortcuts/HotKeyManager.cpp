/*
 * Registers global hotkeys for the shortcut actions, publishes a status for them and runs the
 * handler of the action whose key is pressed. Shortcuts and handlers are stored apart from the
 * live registrations, so suspending can release the registrations and resuming can make them again
 * from what was stored. A press travels from the event callback through a post to the main
 * executor into fire(), which gives it to a running check or to the action's handler.
 */
#include "Services/Shortcuts/HotKeyManager.hpp"

#include "Services/Log/VelLog.hpp"
#include "Support/Executor.hpp"

#include <algorithm>
#include <cassert>

namespace velnor {

namespace {

std::optional<ShortcutAction> actionForID(std::uint32_t id) {
    for (auto action : allShortcutActions)
        if (hotKeyID(action) == id)
            return action;
    return std::nullopt;
}

} // namespace

HotKeyManager::HotKeyManager(GlobalHotKeys& hotKeys, Executor& main)
    : hotKeys_(hotKeys)
    , main_(main)
    , log_("com.velnor.app", "HotKey") {}

// Releases the references directly, because removeRef() would erase from the map being walked. A
// check still running is dropped without its onEnd being called.
HotKeyManager::~HotKeyManager() {
    for (const auto& [action, ref] : refs_)
        hotKeys_.unregisterHotKey(ref);
    if (eventHandler_)
        hotKeys_.removeHandler();
}

ShortcutStatus HotKeyManager::registerShortcut(ShortcutAction action, AppShortcut shortcut, Handler handler) {
    assert(main_.isCurrent());
    handlers_[action] = std::move(handler);
    shortcuts_[action] = shortcut;
    // While suspended the shortcut is only stored; resumeAll() registers it later.
    if (suspended_) {
        setStatus(action, ShortcutStatus::suspended());
        return ShortcutStatus::suspended();
    }
    return install(action);
}

void HotKeyManager::unregister(ShortcutAction action) {
    assert(main_.isCurrent());
    removeRef(action);
    handlers_.erase(action);
    shortcuts_.erase(action);
    setStatus(action, std::nullopt);
}

void HotKeyManager::unregisterAll() {
    for (auto action : allShortcutActions)
        unregister(action);
    if (eventHandler_) {
        hotKeys_.removeHandler();
        eventHandler_ = false;
    }
}

ShortcutStatus HotKeyManager::install(ShortcutAction action) {
    // The old registration goes first, so that storing the new reference cannot overwrite one that
    // is still live.
    removeRef(action);
    auto shortcut = shortcuts_.find(action);
    if (shortcut == shortcuts_.end())
        return ShortcutStatus::failed(ShortcutStatus::noShortcutStored);
    if (!installHandlerIfNeeded()) {
        setStatus(action, ShortcutStatus::failed(ShortcutStatus::handlerNotInstalled));
        return ShortcutStatus::failed(ShortcutStatus::handlerNotInstalled);
    }
    const auto display = shortcut->second.display();
    auto registration = hotKeys_.registerHotKey(shortcut->second.keyCode, shortcut->second.modifiers,
                                                {signature, hotKeyID(action)});
    ShortcutStatus result;
    // On failure the shortcut and handler stay stored without a reference, so the next resumeAll()
    // tries the registration again.
    if (registration.status == HotKeyStatus::eventHotKeyExistsErr) {
        result = ShortcutStatus::takenByOtherApp();
        log_.error("global hotkey %{public}s %{public}s is taken by another app", toString(action), display);
    } else if (registration.status != HotKeyStatus::noErr || !registration.ref) {
        // A registration that claims success without a reference is no registration either.
        if (registration.ref)
            hotKeys_.unregisterHotKey(*registration.ref);
        result = ShortcutStatus::failed(registration.status);
        log_.error("RegisterEventHotKey failed: OSStatus=%{public}d %{public}s", registration.status,
                   display);
    } else {
        refs_[action] = *registration.ref;
        result = ShortcutStatus::active();
        log_.log("global hotkey %{public}s registered: %{public}s", toString(action), display);
    }
    setStatus(action, result);
    VelLog::info(
        VelLog::Category::system, "shortcutRegistered",
        {{"action", std::string(toString(action))}, {"shortcut", display}, {"status", result.description()}});
    return result;
}

void HotKeyManager::removeRef(ShortcutAction action) {
    auto ref = refs_.find(action);
    if (ref == refs_.end())
        return;
    // Copied out because erasing the entry invalidates the iterator.
    auto value = ref->second;
    refs_.erase(ref);
    hotKeys_.unregisterHotKey(value);
}

bool HotKeyManager::installHandlerIfNeeded() {
    if (eventHandler_)
        return true;
    // The callback only queues the press. The weak reference is tested again inside the posted
    // task, since the manager may be destroyed between the event and the task.
    auto status =
        hotKeys_.installHandler([weak = lifetime_.weak(), main = &main_](const GlobalHotKeys::Press& press) {
            if (!weak.get() || !press.id)
                return HotKeyStatus::eventNotHandledErr;
            // The signature is not compared; fire() ignores ids it does not know.
            main->post([weak, id = press.id->id] {
                if (auto* self = weak.get())
                    self->fire(id);
            });
            return HotKeyStatus::noErr;
        });
    // The flag stays false after a failure, so the next install() tries again.
    if (status != HotKeyStatus::noErr) {
        log_.error("InstallEventHandler failed: OSStatus=%{public}d", status);
        eventHandler_ = false;
        return false;
    }
    eventHandler_ = true;
    return true;
}

void HotKeyManager::fire(std::uint32_t id) {
    auto action = actionForID(id);
    if (!action)
        return;
    VelLog::info(VelLog::Category::system, "shortcutFired",
                 {{"action", std::string(toString(*action))}, {"checking", check_ ? "1" : "0"}});
    // A check takes the press instead of the action's handler. During a meeting recording the
    // check ends and the press goes on to the handler, so the shortcut still does its work.
    if (check_) {
        if (!meetingRecording_.get()) {
            // Copied: onHit may end the check, which drops it.
            auto onHit = check_->onHit;
            if (onHit)
                onHit(*action);
            return;
        }
        endCheck(ShortcutCheckEnd::meetingStarted);
    }
    auto handler = handlers_.find(*action);
    if (handler != handlers_.end() && handler->second) {
        // Copied because the handler may unregister or replace its own action, which would destroy
        // the stored function while it runs.
        auto run = handler->second;
        run();
    }
}

void HotKeyManager::setSuspended(bool suspended) {
    assert(main_.isCurrent());
    const auto generation = ++suspendGeneration_;
    if (suspended == suspended_)
        return;
    if (!suspended) {
        resumeAll();
        return;
    }
    endCheck(ShortcutCheckEnd::interrupted);
    suspended_ = true;
    // Ends a suspension that nobody lifts. The generation ties the timer to its own suspension: if
    // suspending gives 1, resuming 2 and suspending again 3, the first timer finds 3 instead of 1
    // and does nothing.
    main_.postAfter(suspendWatchdog, [weak = lifetime_.weak(), generation] {
        auto* self = weak.get();
        if (!self || self->suspendGeneration_ != generation || !self->suspended_)
            return;
        ++self->suspendGeneration_;
        self->resumeAll();
    });
    for (auto action : allShortcutActions) {
        if (!shortcuts_.contains(action))
            continue;
        removeRef(action);
        setStatus(action, ShortcutStatus::suspended());
    }
}

// One action's failed registration does not stop the rest; each stored shortcut gets its own
// status from install().
void HotKeyManager::resumeAll() {
    suspended_ = false;
    for (auto action : allShortcutActions)
        if (shortcuts_.contains(action))
            install(action);
}

bool HotKeyManager::startCheck(Duration limit, CheckHit onHit, CheckEndHandler onEnd) {
    assert(main_.isCurrent());
    // A check already running hears that it was interrupted before the new one takes its place.
    endCheck(ShortcutCheckEnd::interrupted);
    if (meetingRecording_.get())
        return false;
    const auto id = ++checkCounter_;
    check_ = Check{id, std::move(onHit), std::move(onEnd)};
    VelLog::info(VelLog::Category::system, "shortcutCheck", {{"event", "start"}});
    // The id keeps an old timer from ending a newer check: the timer of check 1 does nothing once
    // check 2 is running. A negative limit counts as zero.
    main_.postAfter(std::max(limit, Duration::zero()), [weak = lifetime_.weak(), id] {
        auto* self = weak.get();
        if (self && self->check_ && self->check_->id == id)
            self->endCheck(ShortcutCheckEnd::timeout);
    });
    return true;
}

void HotKeyManager::endCheck(ShortcutCheckEnd end) {
    if (!check_)
        return;
    // The callback is moved out and the check cleared before the call, so onEnd may start a new
    // check, and a nested endCheck() cannot report the same end twice.
    auto onEnd = std::move(check_->onEnd);
    check_.reset();
    VelLog::info(VelLog::Category::system, "shortcutCheck",
                 {{"event", "end"}, {"reason", std::string(toString(end))}});
    if (onEnd)
        onEnd(end);
}

void HotKeyManager::setMeetingRecording(bool recording) {
    assert(main_.isCurrent());
    if (recording == meetingRecording_.get())
        return;
    // Set before the check ends, so that a startCheck() made from onEnd is already refused.
    meetingRecording_.set(recording);
    if (recording)
        endCheck(ShortcutCheckEnd::meetingStarted);
}

void HotKeyManager::setStatus(ShortcutAction action, std::optional<ShortcutStatus> status) {
    // Changes a copy and publishes the whole map at once. Removing a status that was not there
    // publishes nothing.
    auto map = status_.get();
    if (status)
        map[action] = *status;
    else if (!map.erase(action))
        return;
    status_.set(std::move(map));
}

} // namespace velnor

/*
 * Keeps a table of hot-key registrations and turns injected presses into handler calls on the main
 * executor. A press is matched to a registration, its id is posted, and the handler's answer is
 * recorded once the posted work has run. mutex_ guards the registrations and armed failures, while
 * the handler and answers sit in a separately locked, shared block that posted work can still use
 * after this object is gone.
 */
#include "Platform/Sim/SimulatedGlobalHotKeys.hpp"

#include "Support/Executor.hpp"

#include <algorithm>

namespace velnor::sim {

SimulatedGlobalHotKeys::SimulatedGlobalHotKeys(Executor& main)
    : main_(main) {}

SimulatedGlobalHotKeys::~SimulatedGlobalHotKeys() = default;

std::int32_t SimulatedGlobalHotKeys::installHandler(PressHandler handler) {
    std::lock_guard lock(mutex_);
    // A refused installation leaves an earlier handler in place; a successful one replaces it.
    if (installStatus_ != HotKeyStatus::noErr)
        return installStatus_;
    // Taken while mutex_ is held. Code that needs both locks must keep this order, or two threads
    // could block each other.
    std::lock_guard shared(shared_->mutex);
    shared_->handler = std::make_shared<PressHandler>(std::move(handler));
    return HotKeyStatus::noErr;
}

void SimulatedGlobalHotKeys::removeHandler() {
    std::lock_guard lock(shared_->mutex);
    shared_->handler.reset();
}

GlobalHotKeys::Registration SimulatedGlobalHotKeys::registerHotKey(std::uint32_t keyCode,
                                                                   std::uint32_t modifiers, HotKeyID id) {
    std::lock_guard lock(mutex_);
    // Armed outcomes are used up one per call and come before the conflict test. With both armed,
    // the first registration answers the failure status and the second noErr without a reference.
    if (auto failure = std::exchange(nextFailure_, std::nullopt))
        return {*failure, std::nullopt};
    if (std::exchange(withholdReference_, false))
        return {HotKeyStatus::noErr, std::nullopt};
    // The system keeps one registration per combination, ours included.
    const bool ownedByUs = std::ranges::any_of(ours_, [&](const auto& entry) {
        return entry.second.keyCode == keyCode && entry.second.modifiers == modifiers;
    });
    if (ownedByUs || others_.contains({keyCode, modifiers}))
        return {HotKeyStatus::eventHotKeyExistsErr, std::nullopt};
    // Numbers start at 1 and advance only on success, so a reference is not reused after it is
    // unregistered.
    HotKeyRef ref = nextRef_++;
    ours_.emplace(ref, Ours{keyCode, modifiers, id});
    return {HotKeyStatus::noErr, ref};
}

void SimulatedGlobalHotKeys::unregisterHotKey(HotKeyRef ref) {
    std::lock_guard lock(mutex_);
    ours_.erase(ref);
}

void SimulatedGlobalHotKeys::takeByOtherApp(std::uint32_t keyCode, std::uint32_t modifiers) {
    std::lock_guard lock(mutex_);
    // Does not displace a registration of ours: it stays in ours_ and its presses are still
    // delivered.
    others_.insert({keyCode, modifiers});
}

void SimulatedGlobalHotKeys::releaseByOtherApp(std::uint32_t keyCode, std::uint32_t modifiers) {
    std::lock_guard lock(mutex_);
    others_.erase({keyCode, modifiers});
}

void SimulatedGlobalHotKeys::failNextRegistration(std::int32_t status) {
    std::lock_guard lock(mutex_);
    nextFailure_ = status;
}

void SimulatedGlobalHotKeys::withholdNextReference() {
    std::lock_guard lock(mutex_);
    withholdReference_ = true;
}

void SimulatedGlobalHotKeys::failHandlerInstall(std::int32_t status) {
    std::lock_guard lock(mutex_);
    installStatus_ = status;
}

// At most one entry can match, as registerHotKey() refuses duplicates. The id is copied out so
// that mutex_ is free before deliver() takes the other lock.
bool SimulatedGlobalHotKeys::press(std::uint32_t keyCode, std::uint32_t modifiers) {
    std::optional<HotKeyID> id;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [ref, ours] : ours_)
            if (ours.keyCode == keyCode && ours.modifiers == modifiers)
                id = ours.id;
    }
    return id && deliver(id);
}

bool SimulatedGlobalHotKeys::pressUnreadable() {
    return deliver(std::nullopt);
}

bool SimulatedGlobalHotKeys::pressWithID(HotKeyID id) {
    return deliver(id);
}

bool SimulatedGlobalHotKeys::deliver(std::optional<HotKeyID> id) {
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->handler)
            return false;
    }
    // The handler is looked up when the press runs: one removed meanwhile no longer gets it.
    return main_.post([shared = shared_, id] {
        std::shared_ptr<PressHandler> handler;
        {
            std::lock_guard lock(shared->mutex);
            // The copied pointer keeps the handler alive through the call even if it is removed
            // meanwhile. Calling it unlocked lets it use this object, for instance to remove
            // itself or register a key.
            handler = shared->handler;
        }
        if (!handler)
            return;
        auto answer = (*handler)(Press{id});
        std::lock_guard lock(shared->mutex);
        shared->answers.push_back(answer);
    });
}

bool SimulatedGlobalHotKeys::isRegistered(std::uint32_t keyCode, std::uint32_t modifiers) const {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(ours_, [&](const auto& entry) {
        return entry.second.keyCode == keyCode && entry.second.modifiers == modifiers;
    });
}

std::size_t SimulatedGlobalHotKeys::registrationCount() const {
    std::lock_guard lock(mutex_);
    return ours_.size();
}

bool SimulatedGlobalHotKeys::hasHandler() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->handler != nullptr;
}

// Lags behind the presses until the main executor has run the posted work; removing the handler
// does not clear it.
std::vector<std::int32_t> SimulatedGlobalHotKeys::handlerAnswers() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->answers;
}

} // namespace velnor::sim

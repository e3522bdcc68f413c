/*
 * Keeps a table of listeners keyed by token and turns a property change into tasks on the
 * listeners' own queues. A call passes two gates: its entry must be in the table when fire copies
 * the matches, and its shared flag must still be true when the queued task runs. Removal closes
 * both, but does not wait for a listener that is already running.
 */
#include "Platform/Audio/AudioPropertyListeners.hpp"

#include "Support/Executor.hpp"

#include <utility>
#include <vector>

namespace velnor {

OSStatus AudioPropertyListeners::add(AudioObjectID object, const AudioPropertyAddress& address,
                                     Executor& queue, std::function<void()> listener,
                                     AudioListenerToken& token) {
    if (!listener)
        return AudioStatus::paramError;
    std::lock_guard lock(mutex_);
    // Numbers start at 1 and count up, so a default token, whose value is 0, matches no entry.
    token = AudioListenerToken{next_++};
    listeners_.emplace(token.value, Listener{object, address, &queue,
                                             std::make_shared<std::function<void()>>(std::move(listener)),
                                             std::make_shared<std::atomic<bool>>(true)});
    return AudioStatus::noErr;
}

OSStatus AudioPropertyListeners::remove(AudioObjectID object, const AudioPropertyAddress& address,
                                        AudioListenerToken token) {
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(token.value);
    if (it == listeners_.end() || it->second.object != object || !(it->second.address == address))
        return AudioHardwareStatus::badObject;
    it->second.registered->store(false);
    listeners_.erase(it);
    return AudioStatus::noErr;
}

void AudioPropertyListeners::fire(AudioObjectID object, std::uint32_t selector) const {
    std::vector<Listener> due;
    {
        std::lock_guard lock(mutex_);
        // Only object and selector decide a match; scope and element are ignored here, though
        // remove compares the whole address.
        for (const auto& [id, listener] : listeners_)
            if (listener.object == object && listener.address.selector == selector)
                due.push_back(listener);
    }
    // With the lock released, a queue that runs its task at once can re-enter add or remove
    // without deadlock.
    for (auto& listener : due)
        listener.queue->post([call = listener.call, registered = listener.registered] {
            if (registered->load())
                (*call)();
        });
}

int AudioPropertyListeners::count() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(listeners_.size());
}

} // namespace velnor

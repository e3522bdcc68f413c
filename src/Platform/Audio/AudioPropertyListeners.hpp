#pragma once

#include "Platform/Audio/CoreAudioHardware.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace velnor {

// The property listeners of one hardware model: who listens for which property of which object, and
// the posting of their calls when that property changes. A listener removed after its call was posted
// is not called. Thread-safe; calls are posted outside the lock.
class AudioPropertyListeners {
public:
    // paramError for an empty listener.
    OSStatus add(AudioObjectID object, const AudioPropertyAddress& address, Executor& queue,
                 std::function<void()> listener, AudioListenerToken& token);
    // badObject unless the token was given for this object and address.
    OSStatus remove(AudioObjectID object, const AudioPropertyAddress& address, AudioListenerToken token);
    // Posts the call of every listener for `selector` on `object` to its queue.
    void fire(AudioObjectID object, std::uint32_t selector) const;
    int count() const;

private:
    struct Listener {
        AudioObjectID object = kAudioObjectUnknown;
        AudioPropertyAddress address;
        Executor* queue = nullptr;
        std::shared_ptr<std::function<void()>> call;
        std::shared_ptr<std::atomic<bool>> registered;
    };

    mutable std::mutex mutex_;
    std::map<std::uint64_t, Listener> listeners_;
    std::uint64_t next_ = 1;
};

} // namespace velnor

#pragma once

#include "Support/Clock.hpp"

#include <mutex>

namespace velnor {

template <class T> class Task;

// Opened by the first microphone buffer of a recording (on the audio thread); the start waits on it
// from the engine's executor, polling, so the executor stays free between polls.
class FirstBufferGate {
public:
    void fire();
    bool hasFired() const;
    // Whether the gate fired within `timeout`, measured on the executor's clock; checks every `poll`.
    // A cancelled wait ends at once with what the gate says then.
    Task<bool> wait(Duration timeout, Duration poll);

private:
    mutable std::mutex lock_;
    bool fired_ = false;
};

} // namespace velnor

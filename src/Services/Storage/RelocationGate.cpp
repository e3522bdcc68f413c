/*
 * Counts enters and leaves under a mutex; the gate is active until each enter is matched by a
 * leave.
 */
#include "Services/Storage/RelocationGate.hpp"

#include "Support/SharedInstance.hpp"

namespace velnor {

RelocationGate& RelocationGate::shared() {
    return SharedInstance<RelocationGate>::get();
}

void RelocationGate::enter() {
    std::lock_guard lock(mutex_);
    ++depth_;
}

void RelocationGate::leave() {
    std::lock_guard lock(mutex_);
    // A surplus leave stops at zero, so the next enter still activates the gate.
    if (depth_ > 0)
        --depth_;
}

bool RelocationGate::isActive() const {
    return depth() > 0;
}

int RelocationGate::depth() const {
    std::lock_guard lock(mutex_);
    return depth_;
}

} // namespace velnor

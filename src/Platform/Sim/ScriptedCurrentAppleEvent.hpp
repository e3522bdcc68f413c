#pragma once

#include "Platform/CurrentAppleEvent.hpp"

#include <mutex>

namespace velnor::sim {

// The Apple event being handled, as a test sets it (none by default).
class ScriptedCurrentAppleEvent final : public CurrentAppleEvent {
public:
    std::optional<Descriptor> current() const override {
        std::lock_guard lock(mutex_);
        return current_;
    }
    void set(std::optional<Descriptor> event) {
        std::lock_guard lock(mutex_);
        current_ = event;
    }

private:
    mutable std::mutex mutex_;
    std::optional<Descriptor> current_;
};

} // namespace velnor::sim

#pragma once

#include "Platform/SystemCrashSource.hpp"

#include <mutex>

namespace velnor::sim {

// Crash diagnostics a test stages: delivered at registration, or by deliver() while registered.
class ScriptedSystemCrashSource final : public SystemCrashSource {
public:
    void registerSubscriber(Delivery onCrashes) override {
        std::vector<CrashDiagnostic> staged;
        {
            std::lock_guard guard(mutex_);
            delivery_ = std::move(onCrashes);
            staged.swap(staged_);
            ++registrations_;
        }
        if (!staged.empty())
            deliver(std::move(staged));
    }
    void unregister() override {
        std::lock_guard guard(mutex_);
        delivery_ = nullptr;
    }

    // Waits for the next registration.
    void stage(CrashDiagnostic crash) {
        std::lock_guard guard(mutex_);
        staged_.push_back(std::move(crash));
    }
    // Hands `crashes` to the subscriber now; nothing when none is registered.
    void deliver(std::vector<CrashDiagnostic> crashes) {
        Delivery delivery;
        {
            std::lock_guard guard(mutex_);
            delivery = delivery_;
        }
        if (delivery)
            delivery(std::move(crashes));
    }
    bool isRegistered() const {
        std::lock_guard guard(mutex_);
        return static_cast<bool>(delivery_);
    }
    int registrations() const {
        std::lock_guard guard(mutex_);
        return registrations_;
    }

private:
    mutable std::mutex mutex_;
    Delivery delivery_;
    std::vector<CrashDiagnostic> staged_;
    int registrations_ = 0;
};

// Hands registrations on to a source that lives elsewhere (a simulated Mac's).
class ForwardingSystemCrashSource final : public SystemCrashSource {
public:
    explicit ForwardingSystemCrashSource(SystemCrashSource& target)
        : target_(target) {}
    void registerSubscriber(Delivery onCrashes) override { target_.registerSubscriber(std::move(onCrashes)); }
    void unregister() override { target_.unregister(); }

private:
    SystemCrashSource& target_;
};

} // namespace velnor::sim

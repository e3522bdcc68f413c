#pragma once

#include "Platform/CurrentAppleEvent.hpp"

#include <atomic>
#include <cstdint>
#include <optional>

namespace velnor {

// Linux delivers no Apple events. What stands for the system's quit event is SIGTERM (sent at shutdown,
// log-out and by a service manager's stop): while the process handles one, the current event carries
// the log-out reason, so the quit does not wait for a question nobody may be there to answer.
class HostCurrentAppleEvent final : public CurrentAppleEvent {
public:
    std::optional<Descriptor> current() const override {
        const std::uint32_t reason = reason_.load();
        if (reason == 0)
            return std::nullopt;
        return Descriptor{reason};
    }

    // Marks the system's quit request as the event being handled until the scope ends.
    class SystemQuitScope {
    public:
        SystemQuitScope(HostCurrentAppleEvent& event, std::uint32_t reason)
            : event_(event) {
            event_.reason_.store(reason);
        }
        ~SystemQuitScope() { event_.reason_.store(0); }
        SystemQuitScope(const SystemQuitScope&) = delete;
        SystemQuitScope& operator=(const SystemQuitScope&) = delete;

    private:
        HostCurrentAppleEvent& event_;
    };

private:
    std::atomic<std::uint32_t> reason_{0};
};

} // namespace velnor

#pragma once

#include "Platform/LidState.hpp"
#include "Support/SystemLog.hpp"

#include <atomic>
#include <optional>
#include <string>

namespace velnor {

// The lid as logind tells it ("LidClosed" of its manager on the system bus), read anew each time.
// Without a bus or a logind that answers, it is missing (read as open), which is logged once.
class LogindLid final : public LidState {
public:
    // `busAddress`: none for the system bus, otherwise a D-Bus address (tests).
    explicit LogindLid(std::optional<std::string> busAddress = std::nullopt);

    LidReading read() const override;

private:
    std::optional<std::string> busAddress_;
    SystemLog log_{"com.velnor.app", "Lid"};
    mutable std::atomic<bool> toldMissing_{false};
};

} // namespace velnor

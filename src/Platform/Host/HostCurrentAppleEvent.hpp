#pragma once

#include "Platform/CurrentAppleEvent.hpp"

namespace velnor {

// Linux delivers no Apple events: a quit is never tagged with a reason. A shutdown, restart or log-out
// is told by the power-off announcement instead (SystemPower::observePowerOff).
class HostCurrentAppleEvent final : public CurrentAppleEvent {
public:
    std::optional<Descriptor> current() const override { return std::nullopt; }
};

} // namespace velnor

#pragma once

// The system's power events (the platform's IORegisterForSystemPower and the workspace's wake and
// power-off notifications). Everything is delivered on the main executor given to the implementation.

#include "Support/Published.hpp"

#include <cstdint>
#include <functional>

namespace velnor {

class SystemPower {
public:
    enum class Message {
        // The system is about to sleep; it waits for allowPowerChange() (for a limited time).
        willSleep,
        // The system asks whether it may sleep because it is idle; answered with allowPowerChange().
        canSleep,
    };

    // The message and the argument to hand back unchanged to allowPowerChange().
    using MessageHandler = std::function<void(Message message, std::intptr_t argument)>;

    virtual ~SystemPower() = default;

    // Registers for the sleep messages. Answers the connection that allowPowerChange() needs, or 0 when
    // the system's power management cannot be reached (then no message ever comes). One registration
    // per object; a second call answers the first connection and keeps the first handler.
    virtual std::uint32_t registerForSystemPower(MessageHandler handler) = 0;

    // Lets the power change that the message with `argument` announced go ahead.
    virtual void allowPowerChange(std::uint32_t connection, std::intptr_t argument) = 0;

    // The system woke from sleep; the machine is about to power off (shut down, restart or log out).
    virtual Subscription observeWake(std::function<void()> handler) = 0;
    virtual Subscription observePowerOff(std::function<void()> handler) = 0;
};

} // namespace velnor

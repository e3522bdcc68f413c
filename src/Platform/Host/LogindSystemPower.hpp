#pragma once

#include "Platform/SystemPower.hpp"
#include "Support/NotificationCenter.hpp"
#include "Support/SystemLog.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

struct sd_bus;
struct sd_bus_message;

namespace velnor {

class Executor;
class SystemBusLoop;

// The system's sleep over logind: a "sleep" inhibitor lock in "delay" mode holds sleep back until it
// is given back (closing its descriptor) or logind's own limit (InhibitDelayMaxSec, 5 s by default)
// passes. PrepareForSleep(true) is the will-sleep message and allowPowerChange() gives the lock back;
// PrepareForSleep(false) is the wake, after which a new lock is taken; PrepareForShutdown(true) is the
// power-off. logind decides idle sleep itself and never asks applications, so no can-sleep message
// comes. Without an answering system bus or logind, registration answers 0 and says why in the log.
class LogindSystemPower final : public SystemPower {
public:
    // `main` outlives the object. `busAddress`: none for the system bus, otherwise a D-Bus address
    // (tests).
    explicit LogindSystemPower(Executor& main, std::optional<std::string> busAddress = std::nullopt);
    ~LogindSystemPower() override;
    LogindSystemPower(const LogindSystemPower&) = delete;
    LogindSystemPower& operator=(const LogindSystemPower&) = delete;

    std::uint32_t registerForSystemPower(MessageHandler handler) override;
    void allowPowerChange(std::uint32_t connection, std::intptr_t argument) override;
    Subscription observeWake(std::function<void()> handler) override;
    Subscription observePowerOff(std::function<void()> handler) override;

    // Whether the sleep lock is held now (tests, diagnostics).
    bool holdsSleepLock() const;

private:
    // The bus callbacks (sd-bus types stay out of this header).
    struct Callbacks;
    friend struct Callbacks;

    struct Delivery {
        std::mutex mutex;
        MessageHandler handler;
    };

    // Keeps a copy of the descriptor a reply to Inhibit carries; false when it has none.
    bool keepLock(sd_bus_message* reply);

    Executor& main_;
    std::optional<std::string> busAddress_;
    SystemLog log_{"com.velnor.app", "SystemPower"};
    NotificationCenter center_;
    std::shared_ptr<Delivery> delivery_ = std::make_shared<Delivery>();
    mutable std::mutex mutex_;
    int lock_ = -1;
    std::intptr_t pending_ = 0; // the will-sleep message the lock is held for
    std::intptr_t lastArgument_ = 0;
    std::uint32_t connection_ = 0;
    std::unique_ptr<SystemBusLoop> loop_;
};

} // namespace velnor

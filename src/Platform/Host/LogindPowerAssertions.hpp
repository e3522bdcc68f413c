#pragma once

#include "Platform/PowerAssertions.hpp"
#include "Support/SystemLog.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>

struct sd_bus;

namespace velnor {

// Power assertions as logind inhibitor locks: an assertion that prevents idle sleep is an "idle"
// lock in "block" mode, held as the file descriptor logind hands out and given back by closing it. An
// idle lock keeps the session's idle action (suspend when nobody touches the machine) from running but
// lets a sleep the user asks for go ahead, as the platform's assertion does. Without an answering
// system bus (a container, a minimal host) every create fails with generalError and is logged.
class LogindPowerAssertions final : public PowerAssertions {
public:
    // The bus logind is reached on: none for the system bus, otherwise a D-Bus address (tests).
    explicit LogindPowerAssertions(std::optional<std::string> busAddress = std::nullopt);
    // Closes every lock still held.
    ~LogindPowerAssertions() override;
    LogindPowerAssertions(const LogindPowerAssertions&) = delete;
    LogindPowerAssertions& operator=(const LogindPowerAssertions&) = delete;

    Created create(std::string_view type, int level, const std::string& name) override;
    Status release(AssertionID id) override;

private:
    // Under mutex_: the connection, opened on first use and again after it broke.
    sd_bus* connection();
    void dropConnection();

    std::optional<std::string> busAddress_;
    SystemLog logger_{"com.velnor.app", "PowerAssertions"};
    std::mutex mutex_;
    sd_bus* bus_ = nullptr;
    std::map<AssertionID, int> locks_; // id -> inhibitor file descriptor
    AssertionID nextID_ = 1;
};

} // namespace velnor

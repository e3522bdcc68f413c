#pragma once

#include "Platform/SessionState.hpp"
#include "Support/NotificationCenter.hpp"
#include "Support/SystemLog.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

struct sd_bus_message;

namespace velnor {

class Executor;
class SystemBusLoop;

// The login session as logind reports it: LockedHint for the screen lock, IdleHint and
// IdleSinceHintMonotonic for the idle time, followed through the session object's PropertiesChanged.
// The session is the caller's own (logind's "auto" session). Without an answering system bus, logind or
// session, it says why in the log and reports an unlocked screen and an unknown idle time.
class LogindSessionState final : public SessionState {
public:
    // `main` outlives the object. `busAddress`: none for the system bus, otherwise a D-Bus address
    // (tests).
    explicit LogindSessionState(Executor& main, std::optional<std::string> busAddress = std::nullopt);
    ~LogindSessionState() override;
    LogindSessionState(const LogindSessionState&) = delete;
    LogindSessionState& operator=(const LogindSessionState&) = delete;

    bool isScreenLocked() const override;
    std::optional<double> idleSeconds() const override;
    Subscription observeScreenLock(std::function<void(bool locked)> handler) override;

    bool isAvailable() const;

private:
    // The bus callbacks (sd-bus types stay out of this header).
    struct Callbacks;
    friend struct Callbacks;

    Executor& main_;
    SystemLog log_{"com.velnor.app", "Session"};
    NotificationCenter center_;
    mutable std::mutex mutex_;
    bool available_ = false;
    bool locked_ = false;
    bool idle_ = false;
    std::uint64_t idleSinceMonotonic_ = 0; // microseconds on CLOCK_MONOTONIC
    std::unique_ptr<SystemBusLoop> loop_;
};

} // namespace velnor

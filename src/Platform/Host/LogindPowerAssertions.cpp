/*
 * Holds off idle sleep with descriptors from logind, one per assertion, kept in a map from id to
 * descriptor. create asks for a lock over a connection that is opened when needed and then kept;
 * release closes the descriptor, which is all logind needs to end the lock. Both work under
 * mutex_, so a release waits for a create that is still on the bus.
 */
#include "Platform/Host/LogindPowerAssertions.hpp"

#include "Platform/Host/LogindNames.hpp"
#include "Platform/Host/SystemBusLoop.hpp"

#include <cerrno>
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace velnor {

LogindPowerAssertions::LogindPowerAssertions(std::optional<std::string> busAddress)
    : busAddress_(std::move(busAddress)) {}

LogindPowerAssertions::~LogindPowerAssertions() {
    for (const auto& [id, fd] : locks_)
        ::close(fd);
    dropConnection();
}

sd_bus* LogindPowerAssertions::connection() {
    if (!bus_) {
        std::string error;
        bus_ = SystemBusLoop::connect(busAddress_, error);
        if (!bus_)
            logger_.error("system bus unavailable: %{public}s", error);
    }
    return bus_;
}

// Held locks survive this, since each lives in its own descriptor and not in the connection.
void LogindPowerAssertions::dropConnection() {
    if (bus_)
        bus_ = sd_bus_flush_close_unref(bus_);
}

PowerAssertions::Created LogindPowerAssertions::create(std::string_view type, int level,
                                                       const std::string& name) {
    // Other types and levels are refused before the bus is touched. Failures carry id 0; real ids
    // start at 1.
    if (type != preventUserIdleSystemSleep || level != levelOn)
        return {badArgument, 0};
    std::lock_guard lock(mutex_);
    sd_bus* bus = connection();
    if (!bus)
        return {generalError, 0};

    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int result = sd_bus_call_method(bus, LogindNames::destination, LogindNames::managerPath,
                                    LogindNames::manager, "Inhibit", &error, &reply, "ssss", "idle",
                                    LogindNames::who, name.c_str(), "block");
    int fd = -1;
    if (result >= 0) {
        int lent = -1;
        result = sd_bus_message_read(reply, "h", &lent);
        // The reply owns the descriptor it carries: keep a copy of our own.
        if (result >= 0 && (fd = ::fcntl(lent, F_DUPFD_CLOEXEC, 3)) < 0)
            result = -errno;
    }
    if (result < 0) {
        // The text comes from error.message, so this has to run before the error is freed.
        logger_.error("logind inhibitor refused: %{public}s",
                      SystemBusLoop::errorText(error.message, result));
        // A connection that broke is opened again on the next attempt.
        if (!sd_bus_is_open(bus))
            dropConnection();
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    if (result < 0)
        return {generalError, 0};
    const AssertionID id = nextID_++;
    locks_.emplace(id, fd);
    return {success, id};
}

PowerAssertions::Status LogindPowerAssertions::release(AssertionID id) {
    std::lock_guard lock(mutex_);
    const auto found = locks_.find(id);
    if (found == locks_.end())
        return badArgument;
    ::close(found->second);
    // With the entry gone, a second release of the id gives badArgument instead of closing a
    // descriptor number that may be in use again.
    locks_.erase(found);
    return success;
}

} // namespace velnor

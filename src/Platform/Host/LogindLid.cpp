/*
 * Asks logind for the lid over a connection opened for each read() and closed before it returns.
 * The outcome narrows in steps: no answer is missing, an answer that is not a boolean is
 * notBoolean, and only a decoded value gives open or closed. The flag behind the log notice is the
 * only state that changes between calls.
 */
#include "Platform/Host/LogindLid.hpp"

#include "Platform/Host/LogindNames.hpp"
#include "Platform/Host/SystemBusLoop.hpp"

#include <systemd/sd-bus.h>

namespace velnor {

LogindLid::LogindLid(std::optional<std::string> busAddress)
    : busAddress_(std::move(busAddress)) {}

LidReading LogindLid::read() const {
    std::string why;
    sd_bus* bus = SystemBusLoop::connect(busAddress_, why, SystemBusLoop::Bus::system);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int result = -1;
    if (bus) {
        result = sd_bus_call_method(bus, LogindNames::destination, LogindNames::managerPath,
                                    "org.freedesktop.DBus.Properties", "Get", &error, &reply, "ss",
                                    LogindNames::manager, "LidClosed");
        if (result < 0)
            why = SystemBusLoop::errorText(error.message, result);
    }
    LidReading reading = LidReading::missing;
    if (result >= 0) {
        reading = LidReading::notBoolean;
        char type = 0;
        const char* contents = nullptr;
        // Get wraps the value in a variant, so the inner type is checked before the container is
        // entered.
        if (sd_bus_message_peek_type(reply, &type, &contents) > 0 && type == SD_BUS_TYPE_VARIANT &&
            contents && std::string(contents) == "b" &&
            sd_bus_message_enter_container(reply, SD_BUS_TYPE_VARIANT, "b") > 0) {
            int closed = 0;
            if (sd_bus_message_read(reply, "b", &closed) > 0)
                reading = closed ? LidReading::closed : LidReading::open;
        }
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    // The exchange lets just one of several concurrent readers log; later failures stay quiet.
    if (reading == LidReading::missing && !toldMissing_.exchange(true))
        log_.notice("the lid's state cannot be read (%{public}s): it counts as open", why);
    return reading;
}

} // namespace velnor

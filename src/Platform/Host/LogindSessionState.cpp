/*
 * Mirrors the login session's lock and idle state in a few fields guarded by mutex_. The
 * constructor finds the session's real object path, reads the starting values with blocking calls,
 * subscribes to changes and only then starts the bus thread. From there onPropertiesChanged
 * updates the fields on that thread, and the getters answer from them without touching the bus. A
 * changed lock state is also posted through center_, which has main_ as the observers' executor.
 * If any setup step fails, loop_ stays empty and the fields keep their defaults.
 */
#include "Platform/Host/LogindSessionState.hpp"

#include "Platform/Host/LogindNames.hpp"
#include "Platform/Host/SystemBusLoop.hpp"

#include <algorithm>
#include <any>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <systemd/sd-bus.h>

namespace velnor {

namespace {

constexpr const char* kScreenLock = "screenLock";
constexpr const char* kLockedKey = "locked";

} // namespace

struct LogindSessionState::Callbacks {
    static int onPropertiesChanged(sd_bus_message* message, void* data, sd_bus_error* error);
};

LogindSessionState::LogindSessionState(Executor& main, std::optional<std::string> busAddress)
    : main_(main) {
    auto loop = std::make_unique<SystemBusLoop>(busAddress);
    sd_bus* bus = loop->bus();
    if (!bus) {
        log_.error("system bus unavailable: %{public}s", loop->error());
        return;
    }
    // The "auto" object stands for the caller's session, but signals come from the session's own path.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    char* id = nullptr;
    std::string autoPath = std::string(LogindNames::sessionPathPrefix) + "/auto";
    int result = sd_bus_get_property_string(bus, LogindNames::destination, autoPath.c_str(),
                                            LogindNames::session, "Id", &error, &id);
    // The identifier is escaped to be valid in an object path: session "2" becomes
    // /org/freedesktop/login1/session/_32. If an earlier step failed, path stays null, which free
    // accepts.
    char* path = nullptr;
    if (result >= 0)
        result = sd_bus_path_encode(LogindNames::sessionPathPrefix, id, &path);
    std::free(id);
    int locked = 0, idle = 0;
    std::uint64_t idleSince = 0;
    // Each step runs only if the ones before it succeeded, so result and error still describe the
    // first failure when it is logged below.
    if (result >= 0)
        result = sd_bus_get_property_trivial(bus, LogindNames::destination, path, LogindNames::session,
                                             "LockedHint", &error, 'b', &locked);
    if (result >= 0)
        result = sd_bus_get_property_trivial(bus, LogindNames::destination, path, LogindNames::session,
                                             "IdleHint", &error, 'b', &idle);
    if (result >= 0)
        result = sd_bus_get_property_trivial(bus, LogindNames::destination, path, LogindNames::session,
                                             "IdleSinceHintMonotonic", &error, 't', &idleSince);
    if (result >= 0)
        result = sd_bus_match_signal(bus, nullptr, LogindNames::destination, path,
                                     "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                     &Callbacks::onPropertiesChanged, this);
    std::free(path);
    if (result < 0) {
        log_.error("logind session unavailable: %{public}s", SystemBusLoop::errorText(error.message, result));
        sd_bus_error_free(&error);
        return;
    }
    sd_bus_error_free(&error);
    {
        std::lock_guard lock(mutex_);
        available_ = true;
        locked_ = locked != 0;
        idle_ = idle != 0;
        idleSinceMonotonic_ = idleSince;
    }
    loop_ = std::move(loop);
    // Started last: an sd-bus connection must not be used from two threads at once, so the
    // blocking calls above have to be over, and the first callback must find the starting values
    // already stored.
    loop_->start();
}

LogindSessionState::~LogindSessionState() {
    // The bus thread goes first: its callbacks use this object.
    loop_.reset();
}

bool LogindSessionState::isAvailable() const {
    std::lock_guard lock(mutex_);
    return available_;
}

bool LogindSessionState::isScreenLocked() const {
    std::lock_guard lock(mutex_);
    return locked_;
}

std::optional<double> LogindSessionState::idleSeconds() const {
    std::lock_guard lock(mutex_);
    // Unknown and active are different answers: none without a session, 0 while logind does not
    // report it idle.
    if (!available_)
        return std::nullopt;
    if (!idle_)
        return 0.0;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Both times are microseconds on the same clock: 12 s and 500000000 ns make 12500000, and an
    // idle start of 10000000 then gives 2.5 seconds. A start later than now gives 0.
    const double nowMicros = double(now.tv_sec) * 1e6 + double(now.tv_nsec) / 1e3;
    return std::max(0.0, (nowMicros - double(idleSinceMonotonic_)) / 1e6);
}

Subscription LogindSessionState::observeScreenLock(std::function<void(bool locked)> handler) {
    // Only changes are posted, so a new observer has to ask isScreenLocked for the present state.
    // The cast needs exactly the bool that onPropertiesChanged stores under this key.
    return center_.addObserver(kScreenLock, &main_, [handler = std::move(handler)](const Notification& note) {
        handler(std::any_cast<bool>(note.userInfo.at(kLockedKey)));
    });
}

int LogindSessionState::Callbacks::onPropertiesChanged(sd_bus_message* message, void* data, sd_bus_error*) {
    auto* self = static_cast<LogindSessionState*>(data);
    const char* interface = nullptr;
    // The signal covers every interface of the object; its first argument names the one that
    // changed.
    if (sd_bus_message_read(message, "s", &interface) < 0 ||
        std::string_view(interface) != LogindNames::session)
        return 0;
    if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0)
        return 0;
    // Values are gathered first and applied after the loop, so a message that fails halfway
    // changes nothing. A property the signal does not mention stays empty and leaves its field
    // alone.
    std::optional<bool> locked, idle;
    std::optional<std::uint64_t> idleSince;
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
        const char* name = nullptr;
        if (sd_bus_message_read(message, "s", &name) < 0)
            return 0;
        const std::string_view property(name);
        int flag = 0;
        std::uint64_t value = 0;
        // A known property whose value cannot be read as expected falls through to the skip, like
        // an unknown one. The value must be consumed either way, or leaving the entry below fails.
        if (property == "LockedHint" && sd_bus_message_read(message, "v", "b", &flag) >= 0)
            locked = flag != 0;
        else if (property == "IdleHint" && sd_bus_message_read(message, "v", "b", &flag) >= 0)
            idle = flag != 0;
        else if (property == "IdleSinceHintMonotonic" && sd_bus_message_read(message, "v", "t", &value) >= 0)
            idleSince = value;
        else if (sd_bus_message_skip(message, "v") < 0)
            return 0;
        if (sd_bus_message_exit_container(message) < 0)
            return 0;
    }
    bool announce = false;
    {
        std::lock_guard lock(self->mutex_);
        // A repeated value is not announced again. The idle flag and its start time change under
        // the same lock, so idleSeconds does not see one updated without the other when both
        // arrive together.
        if (locked && *locked != self->locked_) {
            self->locked_ = *locked;
            announce = true;
        }
        if (idle)
            self->idle_ = *idle;
        if (idleSince)
            self->idleSinceMonotonic_ = *idleSince;
    }
    // Posted with mutex_ released: it is not recursive, and an observer may well call
    // isScreenLocked.
    if (announce)
        self->center_.post(Notification{kScreenLock, {{kLockedKey, *locked}}});
    return 0;
}

} // namespace velnor

/*
 * Delays the system's sleep until the program has had time to prepare, using a logind inhibitor
 * lock held as a descriptor. registerForSystemPower subscribes to logind's signals, takes the
 * first lock and starts the bus thread. Before a sleep, that thread posts willSleep with a fresh
 * argument to main_; the handler's side answers through allowPowerChange with the same argument,
 * which closes the lock and lets the sleep go on. After waking, a new lock is requested and
 * observers are told. Wake and power-off observers hear nothing until a registration has
 * succeeded, because the signals are subscribed to there.
 */
#include "Platform/Host/LogindSystemPower.hpp"

#include "Platform/Host/LogindNames.hpp"
#include "Platform/Host/SystemBusLoop.hpp"
#include "Support/Executor.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace velnor {

namespace {

constexpr const char* kWake = "wake";
constexpr const char* kPowerOff = "powerOff";
// The single connection number given out; 0 stands for a failed registration.
constexpr std::uint32_t kConnection = 1;

// The arguments of our Inhibit call.
constexpr const char* kWhat = "sleep";
constexpr const char* kWhy = "Finishing the recording before sleep";
// A delay lock holds sleep back only until it is closed or logind's own time limit runs out, so a
// late answer cannot block sleep for good.
constexpr const char* kMode = "delay";

} // namespace

struct LogindSystemPower::Callbacks {
    static int onPrepareForSleep(sd_bus_message* message, void* data, sd_bus_error* error);
    static int onPrepareForShutdown(sd_bus_message* message, void* data, sd_bus_error* error);
    static int onInhibitReply(sd_bus_message* reply, void* data, sd_bus_error* error);
};

LogindSystemPower::LogindSystemPower(Executor& main, std::optional<std::string> busAddress)
    : main_(main)
    , busAddress_(std::move(busAddress)) {}

LogindSystemPower::~LogindSystemPower() {
    // The bus thread goes first: its callbacks use this object.
    loop_.reset();
    // No mutex is needed here, as the bus thread, the other user of lock_, has ended.
    if (lock_ >= 0)
        ::close(lock_);
}

std::uint32_t LogindSystemPower::registerForSystemPower(MessageHandler handler) {
    // A repeated registration returns the existing connection and ignores the new handler.
    if (connection_ != 0)
        return connection_;
    auto loop = std::make_unique<SystemBusLoop>(busAddress_);
    sd_bus* bus = loop->bus();
    if (!bus) {
        log_.error("system bus unavailable: %{public}s", loop->error());
        return 0;
    }
    // The signals are subscribed to before the lock is taken, so no sleep announced while the lock
    // is held goes unheard.
    int result =
        sd_bus_match_signal(bus, nullptr, LogindNames::destination, LogindNames::managerPath,
                            LogindNames::manager, "PrepareForSleep", &Callbacks::onPrepareForSleep, this);
    if (result >= 0)
        result = sd_bus_match_signal(bus, nullptr, LogindNames::destination, LogindNames::managerPath,
                                     LogindNames::manager, "PrepareForShutdown",
                                     &Callbacks::onPrepareForShutdown, this);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (result >= 0)
        result =
            sd_bus_call_method(bus, LogindNames::destination, LogindNames::managerPath, LogindNames::manager,
                               "Inhibit", &error, &reply, "ssss", kWhat, LogindNames::who, kWhy, kMode);
    // A reply without a usable descriptor is turned into an error code, so it takes the same
    // logging and failure path as a refused call.
    if (result >= 0 && !keepLock(reply))
        result = -EBADMSG;
    if (result < 0)
        log_.error("logind unavailable: %{public}s", SystemBusLoop::errorText(error.message, result));
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    if (result < 0)
        return 0;
    {
        // The handler is in place before the bus thread starts, so the first willSleep already
        // finds it.
        std::lock_guard lock(delivery_->mutex);
        delivery_->handler = std::move(handler);
    }
    loop_ = std::move(loop);
    loop_->start();
    // Set only after full success; after a failure it is still 0 and registering can be tried
    // again.
    connection_ = kConnection;
    return connection_;
}

bool LogindSystemPower::keepLock(sd_bus_message* reply) {
    int lent = -1;
    if (sd_bus_message_read(reply, "h", &lent) < 0)
        return false;
    // The reply owns the descriptor it carries.
    int fd = ::fcntl(lent, F_DUPFD_CLOEXEC, 3);
    if (fd < 0)
        return false;
    // The new descriptor is already in hand when an old one is closed, so replacing a lock leaves
    // no moment without one.
    std::lock_guard lock(mutex_);
    if (lock_ >= 0)
        ::close(lock_);
    lock_ = fd;
    return true;
}

void LogindSystemPower::allowPowerChange(std::uint32_t connection, std::intptr_t argument) {
    std::lock_guard lock(mutex_);
    // Only the answer to the latest sleep counts: if sleep 4 is answered after sleep 5 was
    // announced, pending_ is 5 and the lock stays. A second answer to the same sleep finds no lock
    // and does nothing.
    if (connection != connection_ || argument != pending_ || lock_ < 0)
        return;
    ::close(lock_);
    lock_ = -1;
    pending_ = 0;
}

bool LogindSystemPower::holdsSleepLock() const {
    std::lock_guard lock(mutex_);
    return lock_ >= 0;
}

Subscription LogindSystemPower::observeWake(std::function<void()> handler) {
    return center_.addObserver(kWake, &main_,
                               [handler = std::move(handler)](const Notification&) { handler(); });
}

Subscription LogindSystemPower::observePowerOff(std::function<void()> handler) {
    return center_.addObserver(kPowerOff, &main_,
                               [handler = std::move(handler)](const Notification&) { handler(); });
}

int LogindSystemPower::Callbacks::onPrepareForSleep(sd_bus_message* message, void* data, sd_bus_error*) {
    auto* self = static_cast<LogindSystemPower*>(data);
    int starting = 0;
    if (sd_bus_message_read(message, "b", &starting) < 0)
        return 0;
    if (!starting) {
        bool held;
        {
            std::lock_guard lock(self->mutex_);
            // The lock can still be held here when the machine slept before allowPowerChange was
            // called; it then serves the next sleep. Clearing pending_ keeps a late answer to the
            // past sleep from closing it.
            held = self->lock_ >= 0;
            self->pending_ = 0;
        }
        // A lock for the next sleep; its reply comes through this thread's loop.
        if (!held) {
            // Asynchronous because waiting for the reply here would hold up the thread that
            // delivers the signals.
            int result = sd_bus_call_method_async(sd_bus_message_get_bus(message), nullptr,
                                                  LogindNames::destination, LogindNames::managerPath,
                                                  LogindNames::manager, "Inhibit", &Callbacks::onInhibitReply,
                                                  self, "ssss", kWhat, LogindNames::who, kWhy, kMode);
            if (result < 0)
                self->log_.error("logind inhibitor not requested after wake: %{public}s",
                                 SystemBusLoop::errorText(nullptr, result));
        }
        // Observers hear of the wake whether or not the lock request went out.
        self->center_.post(kWake);
        return 0;
    }
    std::intptr_t argument;
    {
        std::lock_guard lock(self->mutex_);
        argument = ++self->lastArgument_;
        self->pending_ = argument;
    }
    // The task captures delivery_ and not self, so it does not touch this object when main_ runs
    // it later. The handler is copied under the lock and called outside it, so a long call does
    // not keep delivery->mutex busy.
    self->main_.post([delivery = self->delivery_, argument] {
        MessageHandler handler;
        {
            std::lock_guard lock(delivery->mutex);
            handler = delivery->handler;
        }
        if (handler)
            handler(Message::willSleep, argument);
    });
    return 0;
}

int LogindSystemPower::Callbacks::onPrepareForShutdown(sd_bus_message* message, void* data, sd_bus_error*) {
    auto* self = static_cast<LogindSystemPower*>(data);
    int starting = 0;
    // A false argument means the shutdown is not going ahead and is ignored. The lock covers sleep
    // only, so a power-off does not wait for the observers.
    if (sd_bus_message_read(message, "b", &starting) >= 0 && starting)
        self->center_.post(kPowerOff);
    return 0;
}

int LogindSystemPower::Callbacks::onInhibitReply(sd_bus_message* reply, void* data, sd_bus_error*) {
    auto* self = static_cast<LogindSystemPower*>(data);
    // A refusal arrives through this same callback, so it is checked before a descriptor is read.
    // Without a lock the next willSleep is still posted but the sleep is not delayed; the wake
    // after it asks again.
    if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
        self->log_.error("logind inhibitor refused after wake: %{public}s",
                         std::string(error->message ? error->message : "unknown error"));
        return 0;
    }
    if (!self->keepLock(reply))
        self->log_.error("logind inhibitor reply without a lock");
    return 0;
}

} // namespace velnor

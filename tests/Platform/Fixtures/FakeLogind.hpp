/*
 * Serves the org.freedesktop.login1 name from a background thread, while the test's thread sets
 * hints, sends signals and reads what clients asked for. Both threads share one sd-bus connection
 * and the recorded state under mutex_: the serving loop holds it while it processes messages, and
 * the public methods that touch that state or send a signal hold it too. The D-Bus handlers run
 * inside such a holder, so they must not lock it again. An accepted Inhibit call leaves a record
 * with a pipe descriptor, which stillHeld() polls to learn whether the client has let go.
 */
#pragma once

// A stand-in for logind on a private message bus: the manager hands out inhibitor locks as the real one
// does (the write end of a pipe whose read end it keeps, so it sees the lock go when every copy is
// closed) and announces sleep, wake and shutdown; one session ("1", also reachable as "auto") carries
// the lock and idle hints and announces their changes.

#include "Platform/Fixtures/PrivateBus.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <string>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velnor {

class FakeLogind {
public:
    // Copies from inhibits() carry the same descriptor number. The FakeLogind owns it and closes
    // it in its destructor, so use watch only while that object lives and do not close it.
    struct Inhibit {
        std::string what, who, why, mode;
        int watch = -1; // our read end
    };

    explicit FakeLogind(const std::filesystem::path& folder)
        : daemon_(folder) {
        try {
            bus_ = daemon_.connect();
            check(sd_bus_add_object_vtable(bus_, nullptr, kManagerPath, kManager, managerVtable, this));
            check(sd_bus_add_object_vtable(bus_, nullptr, kSessionPath, kSession, sessionVtable, this));
            check(sd_bus_add_object_vtable(bus_, nullptr, kAutoSessionPath, kSession, sessionVtable, this));
            // The name comes last, so a client that waits for it finds the objects already in
            // place.
            check(sd_bus_request_name(bus_, "org.freedesktop.login1", 0));
        } catch (...) {
            // The destructor does not run for a half-built object (the daemon's member ends it).
            sd_bus_flush_close_unref(bus_);
            throw;
        }
        serving_ = std::thread([this] {
            while (!stop_) {
                {
                    std::lock_guard lock(mutex_);
                    while (sd_bus_process(bus_, nullptr) > 0) {
                    }
                }
                // Waits outside the lock to let the test's calls in; 20'000 microseconds bound how
                // long a set stop_ goes unnoticed.
                sd_bus_wait(bus_, 20'000);
            }
        });
    }

    // The thread is joined first because it uses the bus until its loop ends. The daemon, a
    // member, ends after this body, once the connection is closed.
    ~FakeLogind() {
        stop_ = true;
        if (serving_.joinable())
            serving_.join();
        sd_bus_flush_close_unref(bus_);
        for (const auto& inhibit : inhibits_)
            ::close(inhibit.watch);
    }

    std::string address() const { return daemon_.address(); }

    // A record stays after its lock is released, so the list shows what was asked for, not what is
    // held now.
    std::vector<Inhibit> inhibits() {
        std::lock_guard lock(mutex_);
        return inhibits_;
    }
    // Whether the client still holds the lock: nobody has closed the last write end yet.
    static bool stillHeld(int watch) {
        // With a timeout of 0, poll gives 0 while a write end is open and nothing was written.
        // Once the last one closes it reports POLLHUP, which needs no request in events, and the
        // result is 1.
        pollfd fd{watch, POLLIN, 0};
        return ::poll(&fd, 1, 0) == 0;
    }

    void prepareForSleep(bool starting) { emit("PrepareForSleep", starting); }
    void prepareForShutdown(bool starting) { emit("PrepareForShutdown", starting); }

    // Sends no signal: a client sees the new value when it next reads LidClosed.
    void setLidClosed(bool closed) {
        std::lock_guard lock(mutex_);
        lidClosed_ = closed;
    }

    void setLocked(bool locked) {
        std::lock_guard lock(mutex_);
        // Set before the emit, which calls getProperty on this thread to fill in the signal. The
        // signal goes out on the path of session "1" only, not on the "auto" path.
        locked_ = locked;
        check(sd_bus_emit_properties_changed(bus_, kSessionPath, kSession, "LockedHint", nullptr));
        sd_bus_flush(bus_);
    }
    void setIdle(bool idle, std::uint64_t sinceMonotonicMicroseconds) {
        std::lock_guard lock(mutex_);
        idle_ = idle;
        idleSince_ = sinceMonotonicMicroseconds;
        // One signal carries both values, so a client does not see a new idle state with an old
        // start time.
        check(sd_bus_emit_properties_changed(bus_, kSessionPath, kSession, "IdleHint",
                                             "IdleSinceHintMonotonic", nullptr));
        sd_bus_flush(bus_);
    }

    std::atomic<bool> refuse{false};

private:
    static constexpr const char* kManagerPath = "/org/freedesktop/login1";
    static constexpr const char* kManager = "org.freedesktop.login1.Manager";
    // logind escapes a leading digit as an underscore and its hex code: "1" is 0x31, hence _31.
    static constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_31"; // session "1"
    static constexpr const char* kAutoSessionPath = "/org/freedesktop/login1/session/auto";
    static constexpr const char* kSession = "org.freedesktop.login1.Session";

    static void check(int result) { PrivateBus::check(result); }

    void emit(const char* member, bool value) {
        std::lock_guard lock(mutex_);
        check(sd_bus_emit_signal(bus_, kManagerPath, kManager, member, "b", int(value)));
        sd_bus_flush(bus_);
    }

    static int onInhibit(sd_bus_message* message, void* data, sd_bus_error* error) {
        auto* self = static_cast<FakeLogind*>(data);
        const char *what, *who, *why, *mode;
        int result = sd_bus_message_read(message, "ssss", &what, &who, &why, &mode);
        if (result < 0)
            return result;
        // A refused call returns before the pipe is made, so it leaves no record.
        if (self->refuse)
            return sd_bus_error_set(error, "org.freedesktop.DBus.Error.AccessDenied", "Permission denied");
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) < 0)
            return -errno;
        self->inhibits_.push_back({what, who, why, mode, fds[0]});
        result = sd_bus_reply_method_return(message, "h", fds[1]);
        ::close(fds[1]); // the reply took its own copy
        return result;
    }

    static int getProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                           void* data, sd_bus_error*) {
        auto* self = static_cast<FakeLogind*>(data);
        const std::string name(property);
        if (name == "Id")
            return sd_bus_message_append(reply, "s", "1");
        if (name == "LockedHint")
            return sd_bus_message_append(reply, "b", int(self->locked_));
        if (name == "IdleHint")
            return sd_bus_message_append(reply, "b", int(self->idle_));
        if (name == "LidClosed")
            return sd_bus_message_append(reply, "b", int(self->lidClosed_));
        // What no branch above names is answered as IdleSinceHintMonotonic. A new property in
        // either table needs its own branch, or it goes out with type "t".
        return sd_bus_message_append(reply, "t", self->idleSince_);
    }

    // The handlers stand above the tables because a static member's initializer sees only what is
    // declared before it.
    static constexpr sd_bus_vtable managerVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", onInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
        SD_BUS_SIGNAL("PrepareForShutdown", "b", 0),
        SD_BUS_PROPERTY("LidClosed", "b", getProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SD_BUS_VTABLE_END,
    };
    static constexpr sd_bus_vtable sessionVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Id", "s", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("LockedHint", "b", getProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SD_BUS_PROPERTY("IdleHint", "b", getProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SD_BUS_PROPERTY("IdleSinceHintMonotonic", "t", getProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SD_BUS_VTABLE_END,
    };

    PrivateBus daemon_;
    sd_bus* bus_ = nullptr;
    std::mutex mutex_; // the bus, the record of inhibits and the session's hints
    std::vector<Inhibit> inhibits_;
    bool locked_ = false;
    bool idle_ = false;
    bool lidClosed_ = false;
    std::uint64_t idleSince_ = 0;
    std::atomic<bool> stop_{false};
    std::thread serving_;
};

} // namespace velnor

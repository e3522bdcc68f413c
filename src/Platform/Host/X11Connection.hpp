#pragma once

#include "Support/Clock.hpp"
#include "Support/Published.hpp"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <xcb/xcb.h>

namespace velnor {

// One connection to the X server, served by a thread of its own: every request of the desktop hosts
// (window lists and titles, key grabs, and later the key monitor) runs there, so a server that stops
// answering holds that thread alone and callers get a time-out instead of a hang. The connection is
// XCB's, which reports a lost server and every protocol error as values, never by exiting the process
// through a process-wide handler as Xlib's defaults do. Once the server is gone the connection stays
// dead (isAlive() false); it is not reopened.
class X11Connection {
public:
    using Job = std::function<void(xcb_connection_t*)>;
    using EventObserver = std::function<void(const xcb_generic_event_t&)>;

    // The display named by `display` (the DISPLAY variable's form, ":1"); none: DISPLAY itself. None
    // when no server accepts the connection.
    static std::shared_ptr<X11Connection> open(const std::optional<std::string>& display = {});

    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    bool isAlive() const;
    xcb_window_t root() const { return root_; }

    // Runs `job` on the connection's thread; false when the connection is dead. A job runs while the
    // connection exists, so it refers to it by plain pointer (holding it would end it on its own
    // thread). Jobs left when the connection dies run with a null connection.
    bool post(Job job);

    // Runs `work` on the connection's thread and answers its result; none when the connection is dead
    // or the result did not come within `timeout` (the work then still runs, later, and its result is
    // dropped: it must own what it uses).
    template <class T> std::optional<T> call(std::function<T(xcb_connection_t*)> work, Duration timeout) {
        struct Slot {
            std::mutex mutex;
            std::condition_variable done;
            std::optional<T> value;
            bool finished = false;
        };
        auto slot = std::make_shared<Slot>();
        const bool posted = post([slot, work = std::move(work)](xcb_connection_t* connection) {
            std::optional<T> value;
            if (connection)
                value.emplace(work(connection));
            std::lock_guard lock(slot->mutex);
            slot->value = std::move(value);
            slot->finished = true;
            slot->done.notify_all();
        });
        if (!posted)
            return std::nullopt;
        std::unique_lock lock(slot->mutex);
        if (!slot->done.wait_for(lock, timeout, [&] { return slot->finished; }))
            return std::nullopt;
        return std::move(slot->value);
    }

    // Every event the server sends, on the connection's thread, in order.
    [[nodiscard]] Subscription observeEvents(EventObserver observer);

    // An atom by name, made when missing; 0 when the server does not answer. On the connection's
    // thread only.
    xcb_atom_t atom(xcb_connection_t* connection, std::string_view name);

private:
    struct Impl;
    X11Connection(xcb_connection_t* connection, xcb_window_t root);

    std::unique_ptr<Impl> impl_;
    xcb_window_t root_ = 0;
};

} // namespace velnor

/*
 * Runs a thread that alternates between queued jobs and incoming X events, and sleeps in poll() on
 * the X socket and an eventfd once both are used up. Other threads hand it work through post(),
 * which queues under the mutex and writes the eventfd. The mutex also guards the observers, while
 * the atom cache belongs to the thread alone. When the connection breaks, the thread marks it dead
 * and runs the jobs left with a null connection. The destructor stops, wakes and joins the thread
 * before it frees what the thread uses.
 */
#include "Platform/Host/X11Connection.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <map>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velnor {

struct X11Connection::Impl {
    xcb_connection_t* connection = nullptr;
    int wake = -1;
    std::atomic<bool> alive{true};
    std::atomic<bool> stopping{false};

    std::mutex mutex;
    std::deque<Job> jobs;
    std::map<std::uint64_t, std::shared_ptr<EventObserver>> observers;
    std::uint64_t nextObserver = 1;

    std::map<std::string, xcb_atom_t, std::less<>> atoms; // the connection's thread only
    std::thread thread;

    void run() {
        const int fd = xcb_get_file_descriptor(connection);
        while (!stopping.load()) {
            runJobs();
            // Comes after the jobs and before poll(): a job waiting for a reply also reads events
            // into XCB's own queue, where poll() on the socket would not see them.
            drainEvents();
            if (xcb_connection_has_error(connection)) {
                alive.store(false);
                break;
            }
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR)
                break;
            if (fds[1].revents & POLLIN) {
                // Reading resets the eventfd to zero, so several wake-ups count as one; runJobs()
                // empties the whole queue anyway.
                std::uint64_t count = 0;
                [[maybe_unused]] auto ignored = read(wake, &count, sizeof count);
            }
        }
        // Set before the mutex is taken: post() checks it under that mutex, so a job is either
        // queued in time for the swap or refused.
        alive.store(false);
        // Whoever waits for queued work hears that the connection is gone.
        std::deque<Job> left;
        {
            std::lock_guard lock(mutex);
            left.swap(jobs);
        }
        for (auto& job : left)
            job(nullptr);
    }

    void runJobs() {
        for (;;) {
            Job job;
            {
                std::lock_guard lock(mutex);
                if (jobs.empty())
                    return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            // Runs without the mutex, so a job may itself post.
            job(xcb_connection_has_error(connection) ? nullptr : connection);
        }
    }

    void drainEvents() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            // A fresh copy per event lets observers come and go during the calls; one removed
            // meanwhile may still get this event.
            std::vector<std::shared_ptr<EventObserver>> current;
            {
                std::lock_guard lock(mutex);
                for (auto& [id, observer] : observers)
                    current.push_back(observer);
            }
            for (auto& observer : current)
                (*observer)(*event);
            std::free(event);
        }
    }

    void wakeUp() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto ignored = write(wake, &one, sizeof one);
    }
};

std::shared_ptr<X11Connection> X11Connection::open(const std::optional<std::string>& display) {
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(display ? display->c_str() : nullptr, &screenNumber);
    // xcb_connect() reports failure through a connection in error state, which still has to be
    // freed.
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection)
            xcb_disconnect(connection);
        return nullptr;
    }
    // A display of ":1.2" gives screen number 2, so the loop steps twice.
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    if (screens.rem <= 0) {
        xcb_disconnect(connection);
        return nullptr;
    }
    return std::shared_ptr<X11Connection>(new X11Connection(connection, screens.data->root));
}

X11Connection::X11Connection(xcb_connection_t* connection, xcb_window_t root)
    : impl_(std::make_unique<Impl>())
    , root_(root) {
    // The thread reads both fields without a lock, so they are set before it starts.
    impl_->connection = connection;
    impl_->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

X11Connection::~X11Connection() {
    impl_->stopping.store(true);
    impl_->wakeUp();
    // A server that stopped answering holds the thread in a read: cutting the socket ends it.
    shutdown(xcb_get_file_descriptor(impl_->connection), SHUT_RDWR);
    impl_->thread.join();
    xcb_disconnect(impl_->connection);
    close(impl_->wake);
}

bool X11Connection::isAlive() const {
    // XCB records a lost server on whichever call met it; the thread marks it only on its next round.
    return impl_->alive.load() && !xcb_connection_has_error(impl_->connection);
}

bool X11Connection::post(Job job) {
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->alive.load())
            return false;
        impl_->jobs.push_back(std::move(job));
    }
    impl_->wakeUp();
    return true;
}

Subscription X11Connection::observeEvents(EventObserver observer) {
    std::lock_guard lock(impl_->mutex);
    const auto id = impl_->nextObserver++;
    impl_->observers.emplace(id, std::make_shared<EventObserver>(std::move(observer)));
    // Holds a plain pointer, so the subscription must end before the connection does.
    return Subscription([impl = impl_.get(), id] {
        std::lock_guard lock(impl->mutex);
        impl->observers.erase(id);
    });
}

xcb_atom_t X11Connection::atom(xcb_connection_t* connection, std::string_view name) {
    if (const auto it = impl_->atoms.find(name); it != impl_->atoms.end())
        return it->second;
    auto* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()),
        nullptr);
    // A failure is not cached; the next call asks again.
    if (!reply)
        return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    impl_->atoms.emplace(std::string(name), atom);
    return atom;
}

} // namespace velnor

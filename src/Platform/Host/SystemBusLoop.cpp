/*
 * Opens sd-bus connections and runs one of them on a thread that alternates between posted work,
 * bus messages and waiting. post() queues a function and writes to the eventfd wake_, which ends
 * the poll in run(); the destructor uses the same signal to stop the thread. After start() only
 * the queue, its mutex, the stop flag and wake_ are shared between threads.
 */
#include "Platform/Host/SystemBusLoop.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace velnor {

namespace {

// Uses the monotonic clock because sd-bus gives its deadlines on it. 2 s and 5,000,000 ns become
// 2,005,000.
std::uint64_t monotonicMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

} // namespace

sd_bus* SystemBusLoop::connect(const std::optional<std::string>& address, std::string& error, Bus which) {
    sd_bus* bus = nullptr;
    int result = 0;
    if (address) {
        result = sd_bus_new(&bus);
        if (result >= 0)
            result = sd_bus_set_address(bus, address->c_str());
        // Makes sd-bus greet the bus daemon on start, which a connection to a bus needs before
        // other calls. It has to be set before sd_bus_start.
        if (result >= 0)
            result = sd_bus_set_bus_client(bus, 1);
        if (result >= 0)
            result = sd_bus_start(bus);
    } else if (which == Bus::session) {
        result = sd_bus_open_user(&bus);
    } else {
        result = sd_bus_open_system(&bus);
    }
    if (result < 0) {
        // Accepts null as well as a connection that was only partly set up.
        sd_bus_flush_close_unref(bus);
        error = std::strerror(-result);
        return nullptr;
    }
    sd_bus_set_method_call_timeout(bus, callTimeoutMicroseconds);
    return bus;
}

std::string SystemBusLoop::errorText(const char* busErrorMessage, int result) {
    return busErrorMessage ? std::string(busErrorMessage) : std::string(std::strerror(-result));
}

SystemBusLoop::SystemBusLoop(const std::optional<std::string>& address, Bus which) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        error_ = std::strerror(errno);
        return;
    }
    bus_ = connect(address, error_, which);
}

SystemBusLoop::~SystemBusLoop() {
    // Set before the wake-up is written, so the thread that drains it finds the flag already set.
    stopping_ = true;
    if (thread_.joinable()) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
        thread_.join();
        // The thread is gone, so the connection is ours: what was handed over still gets its answer.
        runPosted();
    }
    if (bus_)
        sd_bus_flush_close_unref(bus_);
    if (wake_ >= 0)
        ::close(wake_);
}

void SystemBusLoop::start() {
    if (wake_ >= 0 && !thread_.joinable())
        thread_ = std::thread([this] { run(); });
}

void SystemBusLoop::post(std::function<void()> work) {
    {
        std::lock_guard lock(postedMutex_);
        posted_.push_back(std::move(work));
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
}

void SystemBusLoop::runPosted() {
    std::uint64_t count = 0;
    [[maybe_unused]] auto drained = ::read(wake_, &count, sizeof count);
    std::deque<std::function<void()>> work;
    {
        // The queue is swapped out under the lock and run without it, so work may call post()
        // itself. Draining comes before the swap: a post that arrives after the swap still has its
        // wake-up pending. Three posts add up to a count of 3, which one read clears.
        std::lock_guard lock(postedMutex_);
        work.swap(posted_);
    }
    for (auto& item : work)
        item();
}

void SystemBusLoop::run() {
    bool broken = bus_ == nullptr;
    for (;;) {
        runPosted();
        // Asked after the wake-up was drained: a stop signalled just before the drain is seen here
        // rather than lost, which would leave the wait below without an end.
        if (stopping_)
            return;
        int events = 0;
        int timeoutMs = -1;
        if (!broken) {
            int processed = sd_bus_process(bus_, nullptr);
            // Goes round again without waiting, since more messages may be queued; posted work and
            // a stop get their turn in between.
            if (processed > 0)
                continue;
            events = processed < 0 ? processed : sd_bus_get_events(bus_);
            // The connection broke: nothing more will come, but posted work still gets its failures.
            broken = events < 0;
        }
        if (!broken) {
            std::uint64_t until = 0;
            if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
                auto now = monotonicMicroseconds();
                // Rounded up: 1500 microseconds left give (1500 + 999) / 1000 = 2 ms. Rounding
                // down would wake the thread before the deadline and make it spin.
                timeoutMs = until <= now ? 0 : static_cast<int>((until - now + 999) / 1000);
            }
        }
        // poll ignores a negative descriptor, so after a break only the eventfd can end the wait.
        pollfd fds[2] = {{wake_, POLLIN, 0},
                         {broken ? -1 : sd_bus_get_fd(bus_), static_cast<short>(events), 0}};
        if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR)
            return;
    }
}

} // namespace velnor

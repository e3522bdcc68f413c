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

std::uint64_t monotonicMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

} // namespace

sd_bus* SystemBusLoop::connect(const std::optional<std::string>& address, std::string& error) {
    sd_bus* bus = nullptr;
    int result = 0;
    if (address) {
        result = sd_bus_new(&bus);
        if (result >= 0)
            result = sd_bus_set_address(bus, address->c_str());
        if (result >= 0)
            result = sd_bus_set_bus_client(bus, 1);
        if (result >= 0)
            result = sd_bus_start(bus);
    } else {
        result = sd_bus_open_system(&bus);
    }
    if (result < 0) {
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

SystemBusLoop::SystemBusLoop(const std::optional<std::string>& address) {
    sd_bus* bus = connect(address, error_);
    if (!bus)
        return;
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        error_ = std::strerror(errno);
        sd_bus_flush_close_unref(bus);
        return;
    }
    bus_ = bus;
}

SystemBusLoop::~SystemBusLoop() {
    stopping_ = true;
    if (thread_.joinable()) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
        thread_.join();
    }
    if (bus_)
        sd_bus_flush_close_unref(bus_);
    if (wake_ >= 0)
        ::close(wake_);
}

void SystemBusLoop::start() {
    if (bus_ && !thread_.joinable())
        thread_ = std::thread([this] { run(); });
}

void SystemBusLoop::run() {
    while (!stopping_) {
        int processed = sd_bus_process(bus_, nullptr);
        if (processed < 0)
            return; // the connection broke; nothing more will come
        if (processed > 0)
            continue;
        int events = sd_bus_get_events(bus_);
        if (events < 0)
            return;
        int timeoutMs = -1;
        std::uint64_t until = 0;
        if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
            auto now = monotonicMicroseconds();
            timeoutMs = until <= now ? 0 : static_cast<int>((until - now + 999) / 1000);
        }
        pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(events), 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR)
            return;
    }
}

} // namespace velnor

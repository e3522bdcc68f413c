#pragma once

// A private message bus: dbus-daemon listening on a socket in a test's folder, ended by its process id.
// A missing dbus-daemon is a failure, never a skip: ./dev setup installs it.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace velnor {

class PrivateBus {
public:
    explicit PrivateBus(const std::filesystem::path& folder) {
        using namespace std::chrono_literals;
        std::filesystem::create_directories(folder);
        const auto config = folder / "bus.conf";
        socket_ = folder / "bus.socket";
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path="
            << socket_.string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n";
        const std::string configArg = "--config-file=" + config.string();
        const char* argv[] = {"dbus-daemon", configArg.c_str(), "--nofork", "--nopidfile", nullptr};
        if (posix_spawnp(&daemon_, "dbus-daemon", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            throw std::runtime_error("dbus-daemon could not be started");
        for (int i = 0; i < 500 && !std::filesystem::exists(socket_); ++i)
            std::this_thread::sleep_for(10ms);
        if (!std::filesystem::exists(socket_)) {
            end();
            throw std::runtime_error("dbus-daemon did not listen");
        }
    }

    ~PrivateBus() { end(); }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    std::string address() const { return "unix:path=" + socket_.string(); }
    pid_t pid() const { return daemon_; }

    // A client connection. The socket file appears just before the daemon listens on it: a refused
    // connection is tried again.
    sd_bus* connect() const {
        using namespace std::chrono_literals;
        for (int attempt = 0;; ++attempt) {
            sd_bus* bus = nullptr;
            check(sd_bus_new(&bus));
            check(sd_bus_set_address(bus, address().c_str()));
            check(sd_bus_set_bus_client(bus, 1));
            int result = sd_bus_start(bus);
            if (result >= 0)
                return bus;
            sd_bus_flush_close_unref(bus);
            if (result != -ECONNREFUSED || attempt == 100)
                check(result);
            std::this_thread::sleep_for(10ms);
        }
    }

    static void check(int result) {
        if (result < 0)
            throw std::runtime_error("sd-bus: " + std::string(std::strerror(-result)));
    }

    // Asks `done` every few milliseconds until it holds or `timeout` passes: for answers that come from
    // another process.
    static bool waitUntil(const std::function<bool()>& done,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    void end() {
        if (daemon_ <= 0)
            return;
        ::kill(daemon_, SIGTERM);
        ::waitpid(daemon_, nullptr, 0);
        daemon_ = -1;
    }

    std::filesystem::path socket_;
    pid_t daemon_ = -1;
};

} // namespace velnor

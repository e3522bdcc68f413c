#pragma once

// The accessibility bus of a private desktop: at-spi-bus-launcher on a private session bus, which
// starts the accessibility bus (a dbus-daemon of its own) and, on first use, the registry. Ended with
// every process it started, each by its process id. A missing launcher is a failure, never a skip:
// ./dev setup installs at-spi2-core.

#include "Platform/Fixtures/ChildProcess.hpp"

#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <systemd/sd-bus.h>
#include <thread>
#include <vector>

namespace velnor {

class AccessibilityBus {
public:
    // `runtime` is the private runtime folder, where the bus puts its socket.
    AccessibilityBus(const std::string& sessionBus, const std::string& display,
                     const std::filesystem::path& runtime)
        : runtime_(runtime) {
        pid_ = spawnProcess({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"},
                            {"PATH=/usr/bin:/bin", "HOME=" + runtime.string(),
                             "XDG_RUNTIME_DIR=" + runtime.string(), "DBUS_SESSION_BUS_ADDRESS=" + sessionBus,
                             "DISPLAY=" + display},
                            runtime / "at-spi-bus.log");
    }
    ~AccessibilityBus() {
        // The launcher's bus and the registry it started go with it, by their own process ids.
        std::vector<pid_t> family = descendants(pid_);
        endProcess(pid_, SIGTERM);
        for (pid_t pid : family)
            ::kill(pid, SIGKILL);
    }
    AccessibilityBus(const AccessibilityBus&) = delete;
    AccessibilityBus& operator=(const AccessibilityBus&) = delete;

    bool started() const { return pid_ > 0; }

    // Waits (up to 10 s) until the launcher answers on the session bus.
    bool waitUntilListed(const std::string& sessionBus) const {
        for (int attempt = 0; attempt < 200; ++attempt) {
            sd_bus* bus = nullptr;
            bool listed = false;
            if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, sessionBus.c_str()) >= 0 &&
                sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0) {
                sd_bus_error error = SD_BUS_ERROR_NULL;
                sd_bus_message* reply = nullptr;
                listed = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "GetNameOwner", &error, &reply, "s",
                                            "org.a11y.Bus") >= 0;
                sd_bus_message_unref(reply);
                sd_bus_error_free(&error);
            }
            sd_bus_flush_close_unref(bus);
            if (listed)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::string log() const {
        std::ifstream in(runtime_ / "at-spi-bus.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    static std::vector<pid_t> descendants(pid_t root) {
        std::vector<pid_t> found{root};
        for (std::size_t i = 0; i < found.size(); ++i) {
            std::filesystem::path list =
                "/proc/" + std::to_string(found[i]) + "/task/" + std::to_string(found[i]) + "/children";
            std::ifstream in(list);
            for (pid_t child = 0; in >> child;)
                found.push_back(child);
        }
        found.erase(found.begin());
        return found;
    }

    std::filesystem::path runtime_;
    pid_t pid_ = -1;
};

} // namespace velnor

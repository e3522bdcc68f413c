#pragma once

// gnome-keyring's Secret Service on a private bus, as a desktop session runs it: its own home and
// runtime folder in the test's folder, the login keyring created and unlocked with a password given on
// standard input, ended by its process id. secret-tool plays another program (or an earlier version)
// writing and reading items. Missing programs are failures, never skips: ./dev setup installs them.

#include "Platform/Fixtures/PrivateBus.hpp"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <vector>

namespace velnor {

class PrivateKeyring {
public:
    explicit PrivateKeyring(const std::filesystem::path& folder)
        : folder_(folder)
        , bus_(folder) {
        std::filesystem::create_directories(folder / "home");
        std::filesystem::create_directories(folder / "run");
        ::chmod((folder / "run").c_str(), 0700);
        start();
    }
    ~PrivateKeyring() { stop(); }

    std::string address() const { return bus_.address(); }
    const PrivateBus& bus() const { return bus_; }

    // Starts the keyring daemon and waits until it serves its name.
    void start() {
        if (daemon_ > 0)
            return;
        std::string input = "velnor-test";
        run({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, &input, &daemon_);
        if (!PrivateBus::waitUntil([&] { return hasOwner(); })) {
            stop();
            throw std::runtime_error("gnome-keyring-daemon did not take its name");
        }
    }
    // Ends the daemon, as a keyring that goes away.
    void stop() {
        if (daemon_ <= 0)
            return;
        ::kill(daemon_, SIGTERM);
        ::waitpid(daemon_, nullptr, 0);
        daemon_ = -1;
        PrivateBus::waitUntil([&] { return !hasOwner(); });
    }

    // Locks the default collection, as the desktop does when the screen locks or the user asks.
    void lockDefault() {
        sd_bus* bus = bus_.connect();
        sd_bus_message* reply = nullptr;
        const char* path = nullptr;
        PrivateBus::check(sd_bus_call_method(bus, kName, kPath, "org.freedesktop.Secret.Service", "ReadAlias",
                                             nullptr, &reply, "s", "default"));
        PrivateBus::check(sd_bus_message_read(reply, "o", &path));
        const std::string collection = path;
        sd_bus_message_unref(reply);
        PrivateBus::check(sd_bus_call_method(bus, kName, kPath, "org.freedesktop.Secret.Service", "Lock",
                                             nullptr, nullptr, "ao", 1, collection.c_str()));
        sd_bus_flush_close_unref(bus);
    }

    // secret-tool with these arguments and standard input; its standard output, none when it failed.
    std::optional<std::string> secretTool(std::vector<std::string> arguments, const std::string& input = "") {
        arguments.insert(arguments.begin(), "secret-tool");
        std::string output;
        pid_t pid = -1;
        std::string in = input;
        int status = run(arguments, &in, &pid, &output);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return std::nullopt;
        return output;
    }

private:
    static constexpr const char* kName = "org.freedesktop.secrets";
    static constexpr const char* kPath = "/org/freedesktop/secrets";

    bool hasOwner() const {
        sd_bus* bus = bus_.connect();
        sd_bus_message* reply = nullptr;
        int has = 0;
        if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", nullptr, &reply, "s", kName) >= 0)
            sd_bus_message_read(reply, "b", &has);
        sd_bus_message_unref(reply);
        sd_bus_flush_close_unref(bus);
        return has != 0;
    }

    // Starts `arguments` with the keyring's environment, writing `input` to its standard input. With
    // `output`, waits for it, collects its standard output and answers its wait status; otherwise
    // leaves it running under `pid`.
    int run(const std::vector<std::string>& arguments, const std::string* input, pid_t* pid,
            std::string* output = nullptr) {
        std::vector<std::string> environment{
            "DBUS_SESSION_BUS_ADDRESS=" + bus_.address(), "HOME=" + (folder_ / "home").string(),
            "XDG_RUNTIME_DIR=" + (folder_ / "run").string(), "PATH=/usr/bin:/bin"};
        std::vector<char*> argv, envp;
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        for (const auto& entry : environment)
            envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const int spawned = posix_spawnp(pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        if (spawned != 0) {
            ::close(in[1]);
            ::close(out[0]);
            throw std::runtime_error(arguments[0] + " could not be started");
        }
        if (input && !input->empty()) [[maybe_unused]]
            auto written = ::write(in[1], input->data(), input->size());
        ::close(in[1]);
        if (!output) {
            ::close(out[0]);
            return 0;
        }
        char buffer[4096];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
            output->append(buffer, static_cast<std::size_t>(n));
        ::close(out[0]);
        int status = 0;
        ::waitpid(*pid, &status, 0);
        return status;
    }

    std::filesystem::path folder_;
    PrivateBus bus_;
    pid_t daemon_ = -1;
};

} // namespace velnor

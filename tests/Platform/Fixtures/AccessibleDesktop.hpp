#pragma once

// A private accessible desktop on an X display: a session bus and the accessibility bus on it, found
// by libatspi through the variables a desktop session sets (put back when it ends), and the Qt
// application with a plain and a password field (velnor-accessible-fields), each ended by its process
// id.

#include "Platform/Fixtures/AccessibilityBus.hpp"
#include "Platform/Fixtures/ChildProcess.hpp"
#include "Platform/Fixtures/PrivateBus.hpp"
#include "Support/Fixtures/TempHome.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

namespace velnor {

// An environment variable, put back when this ends.
class SavedVariable {
public:
    explicit SavedVariable(const char* name)
        : name_(name) {
        if (const char* value = std::getenv(name))
            value_ = value;
    }
    ~SavedVariable() {
        if (value_)
            ::setenv(name_, value_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    SavedVariable(const SavedVariable&) = delete;
    SavedVariable& operator=(const SavedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> value_;
};

// Once per program: libatspi connects to one accessibility bus per process.
struct AccessibleDesktop {
    SavedVariable savedDisplay{"DISPLAY"};
    SavedVariable savedSession{"DBUS_SESSION_BUS_ADDRESS"};
    SavedVariable savedAccessibility{"AT_SPI_BUS_ADDRESS"};
    TempHome home;
    std::string display;
    std::unique_ptr<PrivateBus> session;
    std::unique_ptr<AccessibilityBus> accessibility;

    bool start(const std::string& on) {
        display = on;
        session = std::make_unique<PrivateBus>(home.path() / "session");
        accessibility = std::make_unique<AccessibilityBus>(session->address(), display, home.path());
        if (!accessibility->started() || !accessibility->waitUntilListed(session->address()))
            return false;
        ::setenv("DISPLAY", display.c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", session->address().c_str(), 1);
        ::unsetenv("AT_SPI_BUS_ADDRESS");
        return true;
    }
    std::string log() const { return accessibility ? accessibility->log() : std::string(); }
};

// The application with the two fields, the named one ("plain" or "password") focused. It prints
// "ready", then "text:" and "secret:" lines with the plain and the password field's text at every
// change.
class FieldsApp {
public:
    FieldsApp(const AccessibleDesktop& desktop, const std::string& focused)
        : output_(desktop.home.path() / ("fields-" + focused + ".log")) {
        std::filesystem::remove(output_);
        pid_ = spawnProcess({VELNOR_ACCESSIBLE_FIELDS, focused},
                            {"PATH=/usr/bin:/bin", "HOME=" + desktop.home.path().string(),
                             "XDG_RUNTIME_DIR=" + desktop.home.path().string(), "DISPLAY=" + desktop.display,
                             "DBUS_SESSION_BUS_ADDRESS=" + desktop.session->address(), "QT_QPA_PLATFORM=xcb",
                             "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"},
                            output_);
    }
    ~FieldsApp() {
        resume();
        endProcess(pid_);
    }
    FieldsApp(const FieldsApp&) = delete;
    FieldsApp& operator=(const FieldsApp&) = delete;

    pid_t pid() const { return pid_; }
    void pause() const { ::kill(pid_, SIGSTOP); }
    void resume() const { ::kill(pid_, SIGCONT); }

    // Whether the program printed `line` within `wait` (by default a few seconds, waiting with
    // `waitUntil`).
    bool says(const std::string& line,
              const std::function<bool(const std::function<bool()>&)>& wait = defaultWait) const {
        return wait([&] { return hasLine(line); });
    }
    bool hasLine(const std::string& line) const {
        std::ifstream in(output_);
        for (std::string read; std::getline(in, read);)
            if (read == line)
                return true;
        return false;
    }
    std::string output() const {
        std::ifstream in(output_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    static bool defaultWait(const std::function<bool()>& done) { return PrivateBus::waitUntil(done); }

    std::filesystem::path output_;
    pid_t pid_ = -1;
};

} // namespace velnor

/*
 * Each launched application carries a prepared answer and a delay, which the test methods replace
 * and a window read returns. A read runs in three stages: record and hook, snapshot of the answer
 * under the lock, then the simulated wait. The hook and the wait happen without the lock, so other
 * threads can change the scene meanwhile.
 */
#include "Platform/Sim/SimulatedWorkspace.hpp"

#include <algorithm>
#include <thread>

namespace velnor::sim {

// An empty blocker is replaced by a real sleep, so later calls need no check.
SimulatedWorkspace::SimulatedWorkspace(Blocker blocker)
    : blocker_(blocker ? std::move(blocker) : Blocker([](Duration d) { std::this_thread::sleep_for(d); })) {}

std::vector<RunningAppLike> SimulatedWorkspace::runningApps() const {
    std::lock_guard lock(mutex_);
    std::vector<RunningAppLike> out;
    for (const auto& app : apps_) {
        out.push_back(app.info);
    }
    return out;
}

bool SimulatedWorkspace::isProcessTrusted() const {
    std::lock_guard lock(mutex_);
    return trusted_;
}

AccessibilityWindows::WindowList SimulatedWorkspace::copyWindowTitles(std::int32_t pid, Duration timeout) {
    std::function<void(std::int32_t)> hook;
    {
        std::lock_guard lock(mutex_);
        reads_.push_back(pid);
        hook = onRead_;
    }
    // Runs before the application is looked up, so a hook that quits this process makes the same
    // read fail.
    if (hook) {
        hook(pid);
    }
    WindowList answer;
    Duration delay{};
    {
        std::lock_guard lock(mutex_);
        const App* app = find(pid);
        // An unknown process is reported as a failure even when trust is also missing.
        if (!app) {
            return WindowList{Status::failure, false, {}};
        }
        if (!trusted_) {
            return WindowList{Status::apiDisabled, false, {}};
        }
        answer = app->answer;
        delay = app->delay;
    }
    // With a delay of 3 s and a timeout of 1 s, the caller waits 1 s and gets cannotComplete. A
    // delay equal to the timeout still succeeds.
    if (delay > timeout) {
        blocker_(timeout);
        return WindowList{Status::cannotComplete, false, {}};
    }
    if (delay > Duration::zero()) {
        blocker_(delay);
    }
    // This is the copy taken before the wait, so changes made during the wait do not show in it.
    return answer;
}

std::int32_t SimulatedWorkspace::launch(std::optional<std::string> bundleID) {
    std::lock_guard lock(mutex_);
    const auto pid = nextPid_++;
    apps_.push_back(App{RunningAppLike{std::move(bundleID), pid}, WindowList{}, {}});
    return pid;
}

void SimulatedWorkspace::quit(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    std::erase_if(apps_, [&](const App& app) { return app.info.processIdentifier == pid; });
}

void SimulatedWorkspace::setTrusted(bool trusted) {
    std::lock_guard lock(mutex_);
    trusted_ = trusted;
}

void SimulatedWorkspace::showTitles(std::int32_t pid, std::vector<std::string> titles) {
    std::vector<WindowTitle> windows;
    for (auto& title : titles) {
        windows.push_back(WindowTitle{Status::success, std::move(title)});
    }
    showWindows(pid, std::move(windows));
}

void SimulatedWorkspace::showWindows(std::int32_t pid, std::vector<WindowTitle> windows) {
    std::lock_guard lock(mutex_);
    if (auto* app = find(pid)) {
        app->answer = WindowList{Status::success, true, std::move(windows)};
        // Showing windows also ends a hang; failWindowList and answerNonList leave the delay in
        // place.
        app->delay = {};
    }
}

void SimulatedWorkspace::failWindowList(std::int32_t pid, Status status) {
    std::lock_guard lock(mutex_);
    if (auto* app = find(pid)) {
        app->answer = WindowList{status, false, {}};
    }
}

void SimulatedWorkspace::answerNonList(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    if (auto* app = find(pid)) {
        // Success with the flag false is what sets this answer apart from an empty list, where the
        // flag is true.
        app->answer = WindowList{Status::success, false, {}};
    }
}

void SimulatedWorkspace::hang(std::int32_t pid, Duration delay) {
    std::lock_guard lock(mutex_);
    if (auto* app = find(pid)) {
        app->delay = delay;
    }
}

void SimulatedWorkspace::onRead(std::function<void(std::int32_t)> hook) {
    std::lock_guard lock(mutex_);
    onRead_ = std::move(hook);
}

std::vector<std::int32_t> SimulatedWorkspace::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

// The caller must hold the mutex, and the pointer must not be kept past it: launching or quitting
// an application can move the elements. Null means no such process, and the setters then do
// nothing.
SimulatedWorkspace::App* SimulatedWorkspace::find(std::int32_t pid) {
    const auto it =
        std::ranges::find_if(apps_, [&](const App& app) { return app.info.processIdentifier == pid; });
    return it == apps_.end() ? nullptr : &*it;
}

} // namespace velnor::sim

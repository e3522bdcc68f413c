#pragma once

// A simulated desktop for call detection: running applications that can be launched and quit, and
// what each answers when its windows are read through the accessibility interface.

#include "Platform/AccessibilityWindows.hpp"
#include "Platform/NSWorkspaceLike.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace velnor::sim {

class SimulatedWorkspace final : public NSWorkspaceLike, public AccessibilityWindows {
public:
    // How the time-out of a hung application is spent; a real sleep unless a test passes its own.
    using Blocker = std::function<void(Duration)>;
    explicit SimulatedWorkspace(Blocker blocker = {});

    std::vector<RunningAppLike> runningApps() const override;
    bool isProcessTrusted() const override;
    WindowList copyWindowTitles(std::int32_t pid, Duration timeout) override;

    // Adds an application at the end of the list, with no windows; returns its process identifier.
    std::int32_t launch(std::optional<std::string> bundleID);
    void quit(std::int32_t pid);
    void setTrusted(bool trusted);

    // What the process answers from now on.
    void showTitles(std::int32_t pid, std::vector<std::string> titles);
    void showWindows(std::int32_t pid, std::vector<WindowTitle> windows); // per-window outcomes
    void failWindowList(std::int32_t pid, Status status);                 // the list itself fails
    void answerNonList(std::int32_t pid);                                 // a value that is not a list
    void hang(std::int32_t pid, Duration delay);                          // answers after `delay`

    // Called at the start of every window read, on the reading thread (to change the scene mid-read).
    void onRead(std::function<void(std::int32_t pid)> hook);
    // Process identifiers read so far, in order.
    std::vector<std::int32_t> reads() const;

private:
    struct App {
        RunningAppLike info;
        WindowList answer;
        Duration delay{};
    };
    App* find(std::int32_t pid);

    Blocker blocker_;
    mutable std::mutex mutex_;
    std::vector<App> apps_;
    std::int32_t nextPid_ = 500;
    bool trusted_ = true;
    std::function<void(std::int32_t)> onRead_;
    std::vector<std::int32_t> reads_;
};

} // namespace velnor::sim

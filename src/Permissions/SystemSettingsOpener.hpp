#pragma once

#include "Support/Clock.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/Task.hpp"
#include "Support/Url.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace velnor {

class Executor;
class SettingsApplications;
class SettingsProcess;
class Workspace;

enum class SystemSettingsPane { accessibility, microphone, systemAudio, automation, notifications };

// The macOS deep link of the pane; desktops without it have no handler for it.
std::string_view settingsPaneAddress(SystemSettingsPane pane);
Url settingsPaneURL(SystemSettingsPane pane);

// How the permissions screens send the user to System Settings. Main queue only.
class SystemSettingsOpening {
public:
    virtual ~SystemSettingsOpening() = default;
    // Fire and forget.
    virtual void open(SystemSettingsPane pane) = 0;
    // Asks every running System Settings to quit and waits a while for it; true when one was running.
    virtual Task<bool> closeRunningSettings() = 0;
};

// Opens a privacy pane of System Settings after a running System Settings was asked to quit (so the
// pane really comes up on the wanted page); of requests in quick succession only the newest opens its
// pane. A System Settings that will not quit is left alone, never killed: whatever the user was doing
// there is theirs, and the pane is opened anyway. Main queue only.
class SystemSettingsOpener final : public SystemSettingsOpening {
public:
    struct Timing {
        // How long a running System Settings is given to quit.
        Duration exitTimeout = std::chrono::seconds(2);
        Duration pollInterval = std::chrono::milliseconds(100);
        // The pause after it was closed, before the pane opens.
        Duration settleDelay = std::chrono::milliseconds(500);

        bool operator==(const Timing&) const = default;
    };

    // What the opener does to the system, each called on the main queue.
    struct Environment {
        std::function<std::vector<std::shared_ptr<SettingsProcess>>()> runningSettings;
        // Returns after `duration` on the task's clock; a cancelled wait just returns.
        std::function<Task<void>(Duration)> sleep;
        std::function<void(const Url&)> openURL;

        // The running copies from `applications`, waits on the task's executor, links through
        // `workspace` (a link nobody could open is logged). Both outlive the opener.
        static Environment live(SettingsApplications& applications, Workspace& workspace);
    };

    SystemSettingsOpener(Environment environment, Executor& mainQueue);
    SystemSettingsOpener(Environment environment, Executor& mainQueue, Timing timing);
    ~SystemSettingsOpener() override;

    // What the composition root installed.
    static SystemSettingsOpener& shared();

    void open(SystemSettingsPane pane) override;
    // The whole sequence of one request.
    Task<void> perform(SystemSettingsPane pane);
    Task<bool> closeRunningSettings() override;

private:
    using Weak = LifetimeToken<SystemSettingsOpener>::Weak;
    static Task<void> run(Weak self, SystemSettingsPane pane);
    static Task<bool> close(Weak self);

    Environment environment_;
    Executor& mainQueue_;
    Timing timing_;
    std::uint64_t generation_ = 0;
    LifetimeToken<SystemSettingsOpener> self_{this};
};

} // namespace velnor

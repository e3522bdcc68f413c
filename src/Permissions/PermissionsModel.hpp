#pragma once

#include "Permissions/PermissionsSnapshot.hpp"
#include "Support/Clock.hpp"
#include "Support/Executor.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/Published.hpp"
#include "Support/Task.hpp"
#include "Support/UserDefaults.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class PermissionReading;

// What the application knows of its privacy permissions: the last reading, which of them it needs,
// and which it once had. Main queue only; its reads run in main-queue tasks that hold it weakly.
class PermissionsModel {
public:
    // Kinds granted at some time, by name.
    static constexpr std::string_view historyKey = "permissions.everGranted";
    static constexpr std::string_view restartRefusedNotice =
        "Идёт запись или диктовка — перезапустить Velnor можно после неё.";

    struct Dependencies {
        Executor& mainQueue;
        PermissionReading& reader;
        // Keeps the history of grants.
        UserDefaults defaults;
        bool dictationEnabled = false;
        // Starts the application anew; none does nothing.
        std::function<void()> relaunch;
    };

    explicit PermissionsModel(Dependencies dependencies);
    PermissionsModel(const PermissionsModel&) = delete;
    PermissionsModel& operator=(const PermissionsModel&) = delete;

    Published<bool>& dictationEnabled() { return dictationEnabled_; }
    // True once every permission was read at least once.
    PublishedView<bool> hasRead() { return PublishedView<bool>(hasRead_); }
    PublishedView<PermissionsSnapshot> snapshot() { return PublishedView<PermissionsSnapshot>(snapshot_); }
    PublishedView<std::optional<std::string>> notice() {
        return PublishedView<std::optional<std::string>>(notice_);
    }

    PermissionStatus status(PermissionKind kind) const { return snapshot_.get().status(kind); }
    // The microphone and system sound always, Accessibility while dictation is on.
    std::vector<PermissionKind> requiredKinds() const;
    // Required kinds not granted; empty until the first reading.
    std::vector<PermissionKind> missingRequired() const;
    // Kinds granted at some time but not now; empty until the first reading.
    std::vector<PermissionKind> lostGrants() const;

    // Starts one re-read without waiting; nothing while one runs.
    void refresh();
    // Reads and publishes; when a read runs already, asks it to read once more and returns at once.
    Task<void> refreshNow();
    bool isReading() const { return reading_; }

    // Re-reads every `interval` until stopped.
    void startLiveUpdates(Duration interval);
    void stopLiveUpdates();
    bool hasLiveUpdates() const { return static_cast<bool>(liveTimer_); }

    // Asked before a relaunch; none allows it.
    void setCanRestart(std::function<bool()> canRestart) { canRestart_ = std::move(canRestart); }
    // Relaunches when allowed, else sets the notice.
    void restart();

    // Publishes one reading and remembers its grants.
    void apply(const PermissionsSnapshot& reading);

private:
    using Weak = LifetimeToken<PermissionsModel>::Weak;

    static Task<void> readLoop(Weak weak);
    void scheduleLive(Duration interval);
    std::vector<std::string> everGranted() const;

    Dependencies deps_;
    Published<bool> dictationEnabled_;
    Published<bool> hasRead_{false};
    Published<PermissionsSnapshot> snapshot_;
    Published<std::optional<std::string>> notice_;
    bool reading_ = false;
    bool readAgain_ = false;
    TimerHandle liveTimer_;
    std::function<bool()> canRestart_;
    LifetimeToken<PermissionsModel> self_{this};
};

} // namespace velnor

#pragma once

#include "Support/Published.hpp"
#include "Support/Task.hpp"
#include "Updates/UpdateAssessment.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace velnor {

class UpdateNotifying;

// Self-update: checks the version feed, downloads, verifies and installs an offer in a quiet moment,
// and rolls back a withdrawn version. Until that machinery is built this controller never finds an
// offer: it publishes no assessment, stays idle, and its commands do nothing. Main queue only.
class UpdateController {
public:
    // Where the controller is in its work.
    enum class Phase { idle };

    // What the shell gives it.
    struct Dependencies {
        AppVersionInfo current;
        std::string bundleID = "com.velnor.app";
        // The server the feed is read from; none when the setting does not parse.
        std::function<std::optional<std::string>()> serverURL;
        std::function<bool()> callDetected;
        std::function<bool()> screenLocked;
        // Seconds since the user's last input; none when it cannot be told.
        std::function<std::optional<double>()> idleSeconds;
        Duration recheckTimeout = std::chrono::seconds(4);
        bool pinsToServer = false;
    };

    explicit UpdateController(Dependencies dependencies)
        : deps_(std::move(dependencies)) {}
    virtual ~UpdateController() = default;
    UpdateController(const UpdateController&) = delete;
    UpdateController& operator=(const UpdateController&) = delete;

    // Held weakly: the owner keeps it alive.
    UpdateNotifying* notifier = nullptr;
    // Whether the user is busy with something an install would cut short; true when not installed.
    std::function<bool()> isBusy;

    // Published state; the machinery sets it.
    Published<std::optional<UpdateAssessment>>& assessment() { return assessment_; }
    Published<Phase>& phase() { return phase_; }
    Published<bool>& installWhenIdle() { return installWhenIdle_; }
    bool rollbackRecommended = false;
    RollbackOption rollbackOption;
    std::optional<std::string> permissionsWarning;
    std::optional<std::string> rollbackPermissionsWarning;

    // Periodic checks and the quiet-window evaluation.
    virtual void start() {}
    virtual void stop() {}
    virtual Task<void> installUpdate() { co_return; }
    virtual Task<void> rollback(bool /*automatic*/) { co_return; }
    virtual void busyStateChanged() {}
    virtual void wokeFromSleep() {}
    virtual void quietWindowSourceChanged() {}
    virtual void installOnQuitIfSafe() {}

    const Dependencies& dependencies() const { return deps_; }

private:
    Dependencies deps_;
    Published<std::optional<UpdateAssessment>> assessment_;
    Published<Phase> phase_{Phase::idle};
    Published<bool> installWhenIdle_{false};
};

} // namespace velnor

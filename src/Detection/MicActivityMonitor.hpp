#pragma once

// Notices meeting applications and browsers that capture the microphone. All processes of one
// application count as that application; an application counts only after it has captured for a
// while and keeps counting for a short grace after its processes vanish. Reports the one application
// taken to hold the call and the set of browsers on the microphone.

#include "Detection/CallService.hpp"
#include "Platform/AudioProcessListProviding.hpp"
#include "Support/Async.hpp"
#include "Support/Clock.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Task.hpp"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace velnor {

class Executor;

// Lives on its own serial executor: every member but the constructor and appCatalog posts its work
// there or runs there. Destroy it on that executor (or after it stopped), as its LifetimeToken asks.
class MicActivityMonitor {
public:
    using AudioProcessInfo = velnor::AudioProcessInfo;

    struct AppEntry {
        std::string displayName;
        bool isBrowser = false;
        std::string canonicalBundleID;
        friend bool operator==(const AppEntry&, const AppEntry&) = default;
    };

    struct MicCandidate {
        std::string appName;
        std::string bundleID;
        bool isBrowser = false;
        friend bool operator==(const MicCandidate&, const MicCandidate&) = default;
    };

    // All of these outlive the monitor.
    struct Dependencies {
        AudioProcessListProviding& listProvider;
        Executor& queue; // serial; the monitor's own
        Executor& main;  // where the callbacks run
        Clock& clock;
        LogSink* logSink = nullptr; // null: the process default
    };

    struct Timing {
        Duration pollInterval = std::chrono::milliseconds(1500);
        Duration startHysteresis = std::chrono::seconds(6);
        Duration endGrace = std::chrono::seconds(6);
    };

    MicActivityMonitor(Dependencies deps, std::int32_t ownPID);
    MicActivityMonitor(Dependencies deps, std::int32_t ownPID, Timing timing);
    ~MicActivityMonitor();
    MicActivityMonitor(const MicActivityMonitor&) = delete;
    MicActivityMonitor& operator=(const MicActivityMonitor&) = delete;

    void start();
    void stop();
    void setOnCandidateChanged(std::function<void(const std::optional<MicCandidate>&)> callback);
    void setOnBrowserMicChanged(std::function<void(const std::set<std::string>&)> callback);
    // Native applications of other services never become candidates; browsers always may.
    void setEnabledServices(std::set<CallService> services);

    // One poll at `now`; the polling task calls it with the clock's time.
    Task<void> tick(Date now);

    static std::optional<AppEntry> appCatalog(std::string_view bundleID);

private:
    static Task<void> pollLoop(LifetimeToken<MicActivityMonitor>::Weak weak, Duration interval);
    Task<void> evaluateCandidate(Date now);

    Dependencies deps_;
    std::int32_t ownPID_;
    Timing timing_;
    SystemLog logger_;
    std::function<void(const std::optional<MicCandidate>&)> onCandidateChanged_;
    std::function<void(const std::set<std::string>&)> onBrowserMicChanged_;
    std::set<CallService> enabledServices_{allCallServices.begin(), allCallServices.end()};
    std::optional<TaskHandle<void>> pollTask_;
    std::map<std::string, Date> runningSince_;
    std::map<std::string, Date> lastSeenRunning_;
    std::optional<MicCandidate> confirmedCandidate_;
    std::set<std::string> confirmedBrowsers_;
    LifetimeToken<MicActivityMonitor> lifetime_{this};
};

} // namespace velnor

#pragma once

// Notices meeting applications and browsers that capture the microphone. All processes of one
// application count as that application; an application counts only after it has captured for a
// while and keeps counting for a short grace after its processes vanish. Reports the one application
// taken to hold the call and the set of browsers on the microphone.

#include "Detection/CallService.hpp"
#include "Platform/AudioProcessListProviding.hpp"
#include "Support/Clock.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Task.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace velnor {

class Executor;

// Lives on its own serial executor: every member but the constructor and appCatalog posts its work
// there or runs there. What a poll uses is shared with the poll, so the monitor may go on any thread
// while a poll runs: its end is posted to that executor, where the poll finishes and stops.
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
    struct State;
    using Shared = std::shared_ptr<State>;

    static void post(const Shared& state, std::function<void(State&)> work);
    static Task<void> pollLoop(Shared state, Duration interval);
    static Task<void> tick(State& state, Date now);
    static Task<void> evaluateCandidate(State& state, Date now);

    Shared state_;
};

} // namespace velnor

/*
 * Polls the list of audio processes and turns their raw capture flags into two steadier facts:
 * which browsers are on the microphone, and which one application is taken to hold the call. Each
 * poll folds processes into applications and updates two time maps; the evaluation then applies
 * the start and grace delays and reports changes on the main executor. Start, stop and the setters
 * only post work to the monitor's queue. Everything hangs on one shared state, which a running
 * poll and posted work keep alive after the monitor is destroyed.
 */
#include "Detection/MicActivityMonitor.hpp"

#include "Detection/BrowserCatalog.hpp"
#include "Support/Async.hpp"
#include "Support/Executor.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <vector>

namespace velnor {

// Touched only on the monitor's executor.
struct MicActivityMonitor::State {
    State(Dependencies d, std::int32_t pid, Timing t)
        : deps(d)
        , ownPID(pid)
        , timing(t)
        , logger("com.velnor.app", "MicActivityMonitor", d.logSink) {}

    Dependencies deps;
    std::int32_t ownPID;
    Timing timing;
    SystemLog logger;
    std::function<void(const std::optional<MicCandidate>&)> onCandidateChanged;
    std::function<void(const std::set<std::string>&)> onBrowserMicChanged;
    std::set<CallService> enabledServices{allCallServices.begin(), allCallServices.end()};
    std::optional<TaskHandle<void>> pollTask;
    // When the current run of capture began, by canonical identifier. An entry goes as soon as a
    // poll sees the application present but not capturing; if its processes vanish, it stays until
    // the grace runs out.
    std::map<std::string, Date> runningSince;
    std::map<std::string, Date> lastSeenRunning;
    // The last evaluated result, stored even when no callback is set, so a callback installed
    // later hears only of the next change.
    std::optional<MicCandidate> confirmedCandidate;
    std::set<std::string> confirmedBrowsers;
    // The monitor is gone: nothing polls or reports any more. Set where it went, read on every thread.
    std::atomic<bool> gone{false};
};

MicActivityMonitor::MicActivityMonitor(Dependencies deps, std::int32_t ownPID)
    : MicActivityMonitor(deps, ownPID, Timing{}) {}

MicActivityMonitor::MicActivityMonitor(Dependencies deps, std::int32_t ownPID, Timing timing)
    : state_(std::make_shared<State>(deps, ownPID, timing)) {}

MicActivityMonitor::~MicActivityMonitor() {
    // A poll may be running on the monitor's executor right now: it reports nothing more, and the
    // polling ends there, after it.
    state_->gone = true;
    // The callbacks and the task are touched only on the queue, so they are released there; the
    // posted work holds the state until then.
    post(state_, [](State& state) {
        state.onCandidateChanged = nullptr;
        state.onBrowserMicChanged = nullptr;
        if (state.pollTask)
            state.pollTask->cancel();
        state.pollTask.reset();
    });
}

void MicActivityMonitor::post(const Shared& state, std::function<void(State&)> work) {
    state->deps.queue.post([state, work = std::move(work)] { work(*state); });
}

std::optional<MicActivityMonitor::AppEntry> MicActivityMonitor::appCatalog(std::string_view bundleID) {
    // Native applications are looked up before browsers. The entry carries the catalogue's
    // identifier rather than the one passed in, which lets several processes count as one
    // application.
    if (auto native = nativeForProcessBundleID(bundleID))
        return AppEntry{std::string(displayName(native->service)), false, native->bundleID};
    if (const auto* browser = BrowserCatalog::browser(bundleID))
        return AppEntry{browser->shortName, true, browser->bundleID};
    return std::nullopt;
}

void MicActivityMonitor::start() {
    post(state_, [shared = state_](State& state) {
        // A start still queued when the monitor is destroyed must not spawn a loop, and a second
        // start must not add one.
        if (state.gone || state.pollTask)
            return;
        state.logger.info("starting — interval=%fs hysteresis=%fs grace=%fs",
                          toSeconds(state.timing.pollInterval), toSeconds(state.timing.startHysteresis),
                          toSeconds(state.timing.endGrace));
        state.pollTask =
            spawn(state.deps.queue, pollLoop(shared, std::max(state.timing.pollInterval, Duration{})));
    });
}

void MicActivityMonitor::stop() {
    post(state_, [](State& state) {
        if (!state.pollTask)
            return;
        // The time maps and confirmed results stay as they are, so a later start carries on from
        // them.
        state.pollTask->cancel();
        state.pollTask.reset();
        state.logger.info("stopped");
    });
}

// Takes the shared pointer by value so that the coroutine itself keeps the state alive. The pause
// follows the poll, so the real period is the interval plus the time the poll took.
Task<void> MicActivityMonitor::pollLoop(Shared state, Duration interval) {
    for (;;) {
        if (state->gone)
            co_return;
        if (co_await isCancelled())
            co_return;
        const Date now = state->deps.clock.now();
        co_await tick(*state, now);
        co_await sleepFor(interval);
    }
}

void MicActivityMonitor::setOnCandidateChanged(
    std::function<void(const std::optional<MicCandidate>&)> callback) {
    post(state_, [callback = std::move(callback)](State& state) mutable {
        state.onCandidateChanged = std::move(callback);
    });
}

void MicActivityMonitor::setOnBrowserMicChanged(std::function<void(const std::set<std::string>&)> callback) {
    post(state_, [callback = std::move(callback)](State& state) mutable {
        state.onBrowserMicChanged = std::move(callback);
    });
}

void MicActivityMonitor::setEnabledServices(std::set<CallService> services) {
    post(state_, [services = std::move(services)](State& state) mutable {
        state.enabledServices = std::move(services);
    });
}

Task<void> MicActivityMonitor::tick(Date now) {
    // This copy lives in the coroutine's frame, so the monitor may be destroyed while the poll is
    // suspended.
    const Shared state = state_;
    co_await tick(*state, now);
}

// The caller holds the state for the whole poll.
Task<void> MicActivityMonitor::tick(State& state, Date now) {
    co_await resumeOn(state.deps.queue);
    std::set<std::string> seen;
    std::set<std::string> capturing;
    for (const auto& process : state.deps.listProvider.processes()) {
        // Our own recording is never someone else's call.
        if (process.pid == state.ownPID || !process.bundleID)
            continue;
        auto entry = appCatalog(*process.bundleID);
        if (!entry)
            continue;
        seen.insert(entry->canonicalBundleID);
        // One capturing process is enough for its application, whatever its idle siblings say.
        if (process.isRunningInput)
            capturing.insert(entry->canonicalBundleID);
    }
    // Applications missing from the list are left alone here, and that gives them their grace.
    // With the default timing, one first seen capturing at 0 s counts from 6 s; if it was last
    // seen at 7.5 s and then vanished, it still counts at 12 s (4.5 s ago) but not at 13.5 s (6 s
    // ago).
    for (const auto& id : seen) {
        if (capturing.contains(id)) {
            state.lastSeenRunning[id] = now;
            // Keeps the earlier start; assigning here would restart the delay at each poll, and it
            // would never be reached.
            state.runningSince.try_emplace(id, now);
        } else {
            state.runningSince.erase(id);
        }
    }
    co_await evaluateCandidate(state, now);
}

Task<void> MicActivityMonitor::evaluateCandidate(State& state, Date now) {
    Executor& queue = state.deps.queue;
    Executor& main = state.deps.main;
    const Timing& timing = state.timing;
    std::vector<AppEntry> kept; // in ascending identifier order, as the map keeps them
    for (const auto& [id, since] : state.runningSince) {
        auto last = state.lastSeenRunning.find(id);
        if (now - since < timing.startHysteresis || last == state.lastSeenRunning.end() ||
            !(timing.endGrace > now - last->second))
            continue;
        auto entry = appCatalog(id);
        if (!entry)
            continue;
        if (entry->isBrowser) {
            kept.push_back(std::move(*entry));
            continue;
        }
        auto native = nativeForProcessBundleID(entry->canonicalBundleID);
        if (native && state.enabledServices.contains(native->service))
            kept.push_back(std::move(*entry));
    }
    // A native application wins over a browser; within each kind the lowest identifier wins, so
    // the choice doesn't flip between polls. The pointer refers into the vector, which must not
    // change from here on.
    const AppEntry* chosen = nullptr;
    if (auto nativeEntry = std::ranges::find(kept, false, &AppEntry::isBrowser); nativeEntry != kept.end())
        chosen = &*nativeEntry;
    else if (!kept.empty())
        chosen = &kept.front();

    std::set<std::string> browsers;
    for (const auto& entry : kept)
        if (entry.isBrowser)
            browsers.insert(entry.canonicalBundleID);
    std::optional<MicCandidate> candidate;
    if (chosen)
        candidate = MicCandidate{chosen->displayName, chosen->canonicalBundleID, chosen->isBrowser};

    if (state.gone)
        co_return;
    if (browsers != state.confirmedBrowsers) {
        state.confirmedBrowsers = browsers;
        // The callback is copied while still on the queue, because a setter may replace the member
        // during the hop to main.
        if (auto callback = state.onBrowserMicChanged) {
            co_await resumeOn(main);
            // The monitor may have been destroyed during the hop, so the flag is read again before
            // calling out.
            if (!state.gone)
                callback(browsers);
            // The state may be touched only on the queue, so the poll returns there before going
            // on.
            co_await resumeOn(queue);
            if (state.gone)
                co_return;
        }
    }
    if (candidate != state.confirmedCandidate) {
        state.confirmedCandidate = candidate;
        state.logger.log("candidate changed → %s", candidate ? candidate->appName : std::string("nil"));
        if (auto callback = state.onCandidateChanged) {
            co_await resumeOn(main);
            if (!state.gone)
                callback(candidate);
            co_await resumeOn(queue);
            if (state.gone)
                co_return;
        }
    }
    // Forgets applications whose grace is over, along with their start, so one that comes back has
    // to pass the start delay again.
    std::erase_if(state.lastSeenRunning, [&](const auto& item) {
        if (now - item.second < timing.endGrace)
            return false;
        state.runningSince.erase(item.first);
        return true;
    });
}

} // namespace velnor

#include "Detection/MicActivityMonitor.hpp"

#include "Detection/BrowserCatalog.hpp"
#include "Support/Executor.hpp"

#include <algorithm>
#include <vector>

namespace velnor {

MicActivityMonitor::MicActivityMonitor(Dependencies deps, std::int32_t ownPID)
    : MicActivityMonitor(deps, ownPID, Timing{}) {}

MicActivityMonitor::MicActivityMonitor(Dependencies deps, std::int32_t ownPID, Timing timing)
    : deps_(deps)
    , ownPID_(ownPID)
    , timing_(timing)
    , logger_("com.velnor.app", "MicActivityMonitor", deps.logSink) {}

MicActivityMonitor::~MicActivityMonitor() {
    if (pollTask_)
        pollTask_->cancel();
}

std::optional<MicActivityMonitor::AppEntry> MicActivityMonitor::appCatalog(std::string_view bundleID) {
    if (auto native = nativeForProcessBundleID(bundleID))
        return AppEntry{std::string(displayName(native->service)), false, native->bundleID};
    if (const auto* browser = BrowserCatalog::browser(bundleID))
        return AppEntry{browser->shortName, true, browser->bundleID};
    return std::nullopt;
}

void MicActivityMonitor::start() {
    deps_.queue.post([weak = lifetime_.weak()] {
        auto* self = weak.get();
        if (!self || self->pollTask_)
            return;
        self->logger_.info("starting — interval=%fs hysteresis=%fs grace=%fs",
                           toSeconds(self->timing_.pollInterval), toSeconds(self->timing_.startHysteresis),
                           toSeconds(self->timing_.endGrace));
        self->pollTask_ =
            spawn(self->deps_.queue, pollLoop(weak, std::max(self->timing_.pollInterval, Duration{})));
    });
}

void MicActivityMonitor::stop() {
    deps_.queue.post([weak = lifetime_.weak()] {
        auto* self = weak.get();
        if (!self || !self->pollTask_)
            return;
        self->pollTask_->cancel();
        self->pollTask_.reset();
        self->logger_.info("stopped");
    });
}

Task<void> MicActivityMonitor::pollLoop(LifetimeToken<MicActivityMonitor>::Weak weak, Duration interval) {
    for (;;) {
        auto* self = weak.get();
        if (!self || co_await isCancelled())
            co_return;
        co_await self->tick(self->deps_.clock.now());
        co_await sleepFor(interval);
    }
}

void MicActivityMonitor::setOnCandidateChanged(
    std::function<void(const std::optional<MicCandidate>&)> callback) {
    deps_.queue.post([weak = lifetime_.weak(), callback = std::move(callback)]() mutable {
        if (auto* self = weak.get())
            self->onCandidateChanged_ = std::move(callback);
    });
}

void MicActivityMonitor::setOnBrowserMicChanged(std::function<void(const std::set<std::string>&)> callback) {
    deps_.queue.post([weak = lifetime_.weak(), callback = std::move(callback)]() mutable {
        if (auto* self = weak.get())
            self->onBrowserMicChanged_ = std::move(callback);
    });
}

void MicActivityMonitor::setEnabledServices(std::set<CallService> services) {
    deps_.queue.post([weak = lifetime_.weak(), services = std::move(services)]() mutable {
        if (auto* self = weak.get())
            self->enabledServices_ = std::move(services);
    });
}

Task<void> MicActivityMonitor::tick(Date now) {
    co_await resumeOn(deps_.queue);
    std::set<std::string> seen;
    std::set<std::string> capturing;
    for (const auto& process : deps_.listProvider.processes()) {
        // Our own recording is never someone else's call.
        if (process.pid == ownPID_ || !process.bundleID)
            continue;
        auto entry = appCatalog(*process.bundleID);
        if (!entry)
            continue;
        seen.insert(entry->canonicalBundleID);
        if (process.isRunningInput)
            capturing.insert(entry->canonicalBundleID);
    }
    for (const auto& id : seen) {
        if (capturing.contains(id)) {
            lastSeenRunning_[id] = now;
            runningSince_.try_emplace(id, now);
        } else {
            runningSince_.erase(id);
        }
    }
    co_await evaluateCandidate(now);
}

Task<void> MicActivityMonitor::evaluateCandidate(Date now) {
    // Copied out: after a hop to the main executor only these are safe to touch until `weak` says the
    // monitor still lives.
    const auto weak = lifetime_.weak();
    Executor& queue = deps_.queue;
    Executor& main = deps_.main;
    std::vector<AppEntry> kept; // in ascending identifier order, as the map keeps them
    for (const auto& [id, since] : runningSince_) {
        auto last = lastSeenRunning_.find(id);
        if (now - since < timing_.startHysteresis || last == lastSeenRunning_.end() ||
            !(timing_.endGrace > now - last->second))
            continue;
        auto entry = appCatalog(id);
        if (!entry)
            continue;
        if (entry->isBrowser) {
            kept.push_back(std::move(*entry));
            continue;
        }
        auto native = nativeForProcessBundleID(entry->canonicalBundleID);
        if (native && enabledServices_.contains(native->service))
            kept.push_back(std::move(*entry));
    }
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

    if (browsers != confirmedBrowsers_) {
        confirmedBrowsers_ = browsers;
        if (auto callback = onBrowserMicChanged_) {
            co_await resumeOn(main);
            callback(browsers);
            co_await resumeOn(queue);
            if (!weak.get())
                co_return;
        }
    }
    if (candidate != confirmedCandidate_) {
        confirmedCandidate_ = candidate;
        logger_.log("candidate changed → %s", candidate ? candidate->appName : std::string("nil"));
        if (auto callback = onCandidateChanged_) {
            co_await resumeOn(main);
            callback(candidate);
            co_await resumeOn(queue);
            if (!weak.get())
                co_return;
        }
    }
    std::erase_if(lastSeenRunning_, [&](const auto& item) {
        if (now - item.second < timing_.endGrace)
            return false;
        runningSince_.erase(item.first);
        return true;
    });
}

} // namespace velnor

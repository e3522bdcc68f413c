#pragma once

// The call detector's source of browser tabs: a per-browser cache of the last listing, refreshed in
// the background one pass at a time, often for the browsers that matter now and seldom for the rest.
// The detector's calls only read the cache and never wait for a browser.

#include "Detection/BrowserScriptRunning.hpp"
#include "Detection/BrowserTabProviding.hpp"
#include "Support/Clock.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velnor {

class Executor;
class SerialQueue;

class DefaultBrowserTabProvider final : public BrowserTabProviding {
public:
    static constexpr Duration priorityInterval = std::chrono::seconds(4);
    static constexpr Duration regularInterval = std::chrono::seconds(20);
    static constexpr Duration serveWindow = std::chrono::seconds(60);
    // The refresh queue's label, whoever makes the queue.
    static constexpr const char* queueLabel = "velnor.detection.browsertabs";

    // What the provider knows about one browser.
    struct Entry {
        std::vector<BrowserTab> tabs;
        std::optional<Date> lastSuccess;
        std::optional<Date> lastAttempt;
        BrowserAutomationState permission = BrowserAutomationState::unknown;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // Refreshes on its own serial queue. `runner` and `clock` outlive the provider.
    DefaultBrowserTabProvider(BrowserScriptRunning& runner, Clock& clock);
    // Refreshes on `queue` (a serial executor that outlives the provider; tests pass a scheduler's).
    DefaultBrowserTabProvider(BrowserScriptRunning& runner, Clock& clock, Executor& queue);
    // As above, sharing the runner with the passes: a pass still running on `queue` when the provider
    // goes keeps it until that pass has ended.
    DefaultBrowserTabProvider(std::shared_ptr<BrowserScriptRunning> runner, Clock& clock, Executor& queue);
    // A pass running on the queue, or still queued, asks no further browser.
    ~DefaultBrowserTabProvider() override;

    std::vector<BrowserTab> tabs(const std::vector<RunningAppLike>& runningApps) override;
    bool automationDenied() const override;
    std::vector<BrowserRef> automationConsentNeeded() const override;
    void prioritize(const std::set<std::string>& browserBundleIDs) override;

    std::vector<BrowserTab> cachedTabs(const std::set<std::string>& runningIDs) const;
    // One refresh pass on the calling thread; blocks while browsers answer.
    void refreshNow(const std::set<std::string>& runningIDs);

    std::optional<Entry> entry(const std::string& bundleID) const;

private:
    // Shared with queued passes, so a pass still queued when the provider goes finds live state.
    struct State;

    std::unique_ptr<SerialQueue> ownQueue_;
    Executor& queue_;
    std::shared_ptr<State> state_;
};

} // namespace velnor

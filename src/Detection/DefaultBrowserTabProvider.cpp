/*
 * Serves browser tabs from a cache and refills it with passes on a serial queue. A request for
 * tabs queues a pass if none is in flight and answers at once from what earlier passes stored. A
 * pass walks the scriptable browsers, checks permission, lists the tabs and writes the outcome to
 * that browser's entry. Requests and passes share one state object under one mutex, which is
 * released while a browser is being asked.
 */
#include "Detection/DefaultBrowserTabProvider.hpp"

#include "Support/SerialQueue.hpp"

#include <algorithm>
#include <functional>

namespace velnor {

struct DefaultBrowserTabProvider::State {
    State(BrowserScriptRunning& r, Clock& c, std::shared_ptr<BrowserScriptRunning> owned = nullptr)
        : ownedRunner(std::move(owned))
        , runner(r)
        , clock(c) {}

    // Null when the caller keeps the runner alive. Otherwise this share keeps the `runner`
    // reference valid for as long as a pass holds the state.
    std::shared_ptr<BrowserScriptRunning> ownedRunner;
    BrowserScriptRunning& runner;
    Clock& clock;
    mutable std::mutex lock;
    std::map<std::string, Entry> entries;
    bool refreshInFlight = false;
    std::set<std::string> priority;
    // The provider is gone: passes stop before their next browser.
    bool ended = false;

    bool hasEnded() const {
        std::lock_guard guard(lock);
        return ended;
    }

    // Applies a change to one browser's entry, under the lock only for the change itself.
    void update(const std::string& bundleID, const std::function<void(Entry&)>& change) {
        std::lock_guard guard(lock);
        change(entries[bundleID]);
    }

    void refreshNow(const std::set<std::string>& runningIDs) {
        // One timestamp serves the whole pass, so intervals and the age of tabs count from the
        // start of the pass, not from each browser's answer.
        const Date now = clock.now();
        std::set<std::string> prioritized;
        {
            std::lock_guard guard(lock);
            // A browser that has quit loses its whole entry, including the last attempt, so it is
            // asked without delay once it runs again.
            std::erase_if(entries, [&](const auto& item) { return !runningIDs.contains(item.first); });
            // Copied so that the loop can run unlocked; a change of priorities during the pass
            // applies from the next one.
            prioritized = priority;
        }
        for (const auto& browser : BrowserCatalog::scriptable()) {
            if (!runningIDs.contains(browser.bundleID))
                continue;
            if (hasEnded())
                return;
            std::optional<Date> lastAttempt;
            {
                std::lock_guard guard(lock);
                if (auto it = entries.find(browser.bundleID); it != entries.end())
                    lastAttempt = it->second.lastAttempt;
            }
            const Duration interval =
                prioritized.contains(browser.bundleID) ? priorityInterval : regularInterval;
            // With the last attempt 10 s ago, a priority browser (4 s) is asked again and a
            // regular one (20 s) is passed over. A browser with no attempt yet is due at once.
            if (!lastAttempt || now - *lastAttempt >= interval)
                fetch(browser, now);
        }
    }

    void fetch(const BrowserCatalog::Browser& browser, Date now) {
        // Builds the change for a refusal: it drops the tabs and the last success as well, so tabs
        // listed before the refusal are no longer served.
        const auto refuse = [](BrowserAutomationState state) {
            return [state](Entry& e) {
                e.permission = state;
                e.tabs.clear();
                e.lastSuccess.reset();
            };
        };
        // Recorded before asking, so a browser that fails or refuses also waits out its interval
        // instead of being asked on every pass.
        update(browser.bundleID, [&](Entry& e) { e.lastAttempt = now; });
        const auto permission = runner.permission(browser.bundleID);
        switch (permission) {
        case BrowserAutomationState::consentNeeded:
        case BrowserAutomationState::denied:
            update(browser.bundleID, refuse(permission));
            return;
        case BrowserAutomationState::notRunning:
            // Nothing but the attempt time changes here, so earlier tabs and the known permission
            // stay.
            return;
        case BrowserAutomationState::granted:
        // An unknown permission does not stop the fetch; its result settles the matter, as either
        // a listing or a denial.
        case BrowserAutomationState::unknown:
            break;
        }
        // This may block on the browser, so it runs without the lock; otherwise readers of the
        // cache would wait too.
        auto result = runner.fetchTabs(browser);
        switch (result.kind) {
        case BrowserFetchResult::Kind::failed:
            // A failed listing keeps the previous tabs, which stay available until they reach the
            // 60 s serve window. One missed answer thus does not make a call seem to end.
            return;
        case BrowserFetchResult::Kind::denied:
            update(browser.bundleID, refuse(BrowserAutomationState::denied));
            return;
        case BrowserFetchResult::Kind::tabs:
            break;
        }
        std::vector<BrowserTab> tabs;
        tabs.reserve(result.tabs.size());
        for (auto& listed : result.tabs)
            tabs.push_back(
                {browser.bundleID, browser.appName, std::move(listed.url), std::move(listed.title)});
        // Tabs, success time and permission change under a single lock, so a reader cannot see new
        // tabs with an old time.
        update(browser.bundleID, [&](Entry& e) {
            e.tabs = std::move(tabs);
            e.lastSuccess = now;
            e.permission = BrowserAutomationState::granted;
        });
    }
};

DefaultBrowserTabProvider::DefaultBrowserTabProvider(BrowserScriptRunning& runner, Clock& clock)
    : ownQueue_(std::make_unique<SerialQueue>(queueLabel, Priority::utility))
    , queue_(*ownQueue_)
    , state_(std::make_shared<State>(runner, clock)) {}

DefaultBrowserTabProvider::DefaultBrowserTabProvider(BrowserScriptRunning& runner, Clock& clock,
                                                     Executor& queue)
    : queue_(queue)
    , state_(std::make_shared<State>(runner, clock)) {}

DefaultBrowserTabProvider::DefaultBrowserTabProvider(std::shared_ptr<BrowserScriptRunning> runner,
                                                     Clock& clock, Executor& queue)
    : queue_(queue)
    , state_(std::make_shared<State>(*runner, clock, runner)) {}

// The state outlives the provider through a pass that is running; the own queue, if any, finishes that
// pass before it goes.
DefaultBrowserTabProvider::~DefaultBrowserTabProvider() {
    // Takes effect between browsers: a fetch already under way completes and may still write to
    // the shared state.
    std::lock_guard guard(state_->lock);
    state_->ended = true;
}

std::vector<BrowserTab> DefaultBrowserTabProvider::tabs(const std::vector<RunningAppLike>& runningApps) {
    std::set<std::string> runningIDs;
    for (const auto& app : runningApps)
        if (app.bundleIdentifier)
            runningIDs.insert(*app.bundleIdentifier);
    {
        std::lock_guard guard(state_->lock);
        // While a pass is queued or running, further requests add none, so slow browsers cannot
        // build up a backlog.
        if (!state_->refreshInFlight) {
            state_->refreshInFlight = true;
            // Posted with the lock held, and the pass takes the same lock, so the queue must not
            // run the task inside `post`. The task captures the state and a copy of the
            // identifiers, not the provider. If the queue refuses it, the flag is cleared below,
            // or no later request could start a pass.
            const bool queued = queue_.post([state = state_, runningIDs] {
                state->refreshNow(runningIDs);
                std::lock_guard inner(state->lock);
                state->refreshInFlight = false;
            });
            if (!queued)
                state_->refreshInFlight = false;
        }
    }
    return cachedTabs(runningIDs);
}

std::vector<BrowserTab> DefaultBrowserTabProvider::cachedTabs(const std::set<std::string>& runningIDs) const {
    std::lock_guard guard(state_->lock);
    const Date now = state_->clock.now();
    std::vector<BrowserTab> result;
    for (const auto& browser : BrowserCatalog::scriptable()) {
        if (!runningIDs.contains(browser.bundleID))
            continue;
        auto it = state_->entries.find(browser.bundleID);
        // Tabs listed 59 s before are served and those listed 60 s before are not, even though the
        // entry still holds them.
        if (it == state_->entries.end() || !it->second.lastSuccess ||
            now - *it->second.lastSuccess >= serveWindow)
            continue;
        result.insert(result.end(), it->second.tabs.begin(), it->second.tabs.end());
    }
    return result;
}

void DefaultBrowserTabProvider::refreshNow(const std::set<std::string>& runningIDs) {
    state_->refreshNow(runningIDs);
}

bool DefaultBrowserTabProvider::automationDenied() const {
    std::lock_guard guard(state_->lock);
    // One denied browser is enough, and a browser's denial goes away when a pass finds it no
    // longer running or gets a listing from it.
    return std::ranges::any_of(state_->entries, [](const auto& item) {
        return item.second.permission == BrowserAutomationState::denied;
    });
}

std::vector<BrowserRef> DefaultBrowserTabProvider::automationConsentNeeded() const {
    std::lock_guard guard(state_->lock);
    std::vector<BrowserRef> result;
    for (const auto& browser : BrowserCatalog::scriptable()) {
        auto it = state_->entries.find(browser.bundleID);
        if (it != state_->entries.end() && it->second.permission == BrowserAutomationState::consentNeeded)
            result.push_back({browser.bundleID, browser.appName});
    }
    return result;
}

void DefaultBrowserTabProvider::prioritize(const std::set<std::string>& browserBundleIDs) {
    std::lock_guard guard(state_->lock);
    // Replaces the former set instead of adding to it, and starts no pass by itself.
    state_->priority = browserBundleIDs;
}

std::optional<DefaultBrowserTabProvider::Entry>
DefaultBrowserTabProvider::entry(const std::string& bundleID) const {
    std::lock_guard guard(state_->lock);
    auto it = state_->entries.find(bundleID);
    if (it == state_->entries.end())
        return std::nullopt;
    // A copy, so the caller can use it after the lock is released.
    return it->second;
}

} // namespace velnor

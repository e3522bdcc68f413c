#pragma once

// Reading a browser's tabs and its automation permission, as the tab provider needs them.

#include "Detection/BrowserCatalog.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace velnor {

enum class BrowserAutomationState { granted, consentNeeded, denied, notRunning, unknown };
std::string_view toString(BrowserAutomationState state);

// One tab as the listing script reports it; missing values are empty.
struct TabListing {
    std::string url;
    std::string title;
    friend bool operator==(const TabListing&, const TabListing&) = default;
};

// The outcome of one tab listing.
struct BrowserFetchResult {
    enum class Kind { tabs, denied, failed };
    Kind kind = Kind::failed;
    std::vector<TabListing> tabs; // only for `tabs`, in the browser's window and tab order

    static BrowserFetchResult listed(std::vector<TabListing> tabs) { return {Kind::tabs, std::move(tabs)}; }
    static BrowserFetchResult refused() { return {Kind::denied, {}}; }
    static BrowserFetchResult failure() { return {Kind::failed, {}}; }
    friend bool operator==(const BrowserFetchResult&, const BrowserFetchResult&) = default;
};

// Every call may block; callers keep them off the main thread.
class BrowserScriptRunning {
public:
    virtual ~BrowserScriptRunning() = default;
    // Never asks the user.
    virtual BrowserAutomationState permission(const std::string& bundleID) = 0;
    // May show the system's consent prompt; only the permissions screens ask.
    virtual BrowserAutomationState requestPermission(const std::string& bundleID) = 0;
    virtual BrowserFetchResult fetchTabs(const BrowserCatalog::Browser& browser) = 0;
};

} // namespace velnor

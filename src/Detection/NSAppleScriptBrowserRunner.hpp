#pragma once

// Lists browser tabs with a small script sent through Apple Events, and reads the automation
// permission those events need.

#include "Detection/BrowserScriptRunning.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class AppleEvents;

class NSAppleScriptBrowserRunner final : public BrowserScriptRunning {
public:
    // `events` outlives the runner.
    explicit NSAppleScriptBrowserRunner(AppleEvents& events)
        : events_(events) {}

    BrowserAutomationState permission(const std::string& bundleID) override;
    BrowserAutomationState requestPermission(const std::string& bundleID) override;
    BrowserFetchResult fetchTabs(const BrowserCatalog::Browser& browser) override;

    static BrowserAutomationState automationState(AppleEvents& events, const std::string& bundleID,
                                                  bool askUserIfNeeded);
    // The listing script: one line per tab, URL and title split by a tab character.
    static std::string script(std::string_view bundleID, BrowserCatalog::ScriptKind kind);
    static std::vector<TabListing> parse(std::string_view output);

private:
    AppleEvents& events_;
};

} // namespace velnor

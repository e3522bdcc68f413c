#pragma once

// What the call detector needs of the source of browser tabs. Every call is quick: tabs come from
// recent background reads, never from a script run while the caller waits.

#include "Detection/DetectedCall.hpp"
#include "Platform/NSWorkspaceLike.hpp"

#include <set>
#include <string>
#include <vector>

namespace velnor {

class BrowserTabProviding {
public:
    virtual ~BrowserTabProviding() = default;

    // Browsers to refresh more often (those on the microphone, the one holding the call).
    virtual void prioritize(const std::set<std::string>& browserBundleIDs) = 0;
    // The tabs held from recent reads of the running browsers; schedules a refresh.
    virtual std::vector<BrowserTab> tabs(const std::vector<RunningAppLike>& runningApps) = 0;
    virtual bool automationDenied() const = 0;
    virtual std::vector<BrowserRef> automationConsentNeeded() const = 0;
};

} // namespace velnor

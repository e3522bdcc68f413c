#pragma once

// The values call detection passes around: one detected call and what the detector saw.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

// How a call was seen.
enum class CallSource { window, tab, microphone };

std::string_view toString(CallSource source);

struct DetectedCall {
    std::string appName;  // shown to the user
    std::string bundleID; // the meeting application, or the browser for a tab call
    std::optional<std::string> meetingKey;
    CallSource source = CallSource::window;

    // What the detector and the session policy compare from tick to tick: the bundle identifier,
    // with "#" and the meeting key when there is a non-empty one.
    std::string identity() const;
    // For logs: never the key itself, only whether there is one.
    std::string logDescription() const;

    friend bool operator==(const DetectedCall&, const DetectedCall&) = default;
};

// A browser named for the user.
struct BrowserRef {
    std::string bundleID;
    std::string name;

    friend bool operator==(const BrowserRef&, const BrowserRef&) = default;
};

// One open tab as the tab provider reports it.
struct BrowserTab {
    std::string browserBundleID;
    std::string browserName;
    std::string url;
    std::string title;

    friend bool operator==(const BrowserTab&, const BrowserTab&) = default;
};

// The window titles of one process. `unreadable` is no evidence at all; an empty title list is
// evidence that no meeting window is shown.
struct WindowRead {
    bool unreadable = false;
    std::vector<std::string> titles; // non-empty titles; meaningful only when readable

    static WindowRead failed() { return {true, {}}; }
    static WindowRead of(std::vector<std::string> titles) { return {false, std::move(titles)}; }

    friend bool operator==(const WindowRead&, const WindowRead&) = default;
};

// Whether detection works fully, or which permissions it misses.
struct DetectionHealth {
    bool accessibilityMissing = false;
    bool automationDenied = false;
    std::vector<BrowserRef> automationConsentNeeded; // in catalogue order

    friend bool operator==(const DetectionHealth&, const DetectionHealth&) = default;
};

} // namespace velnor

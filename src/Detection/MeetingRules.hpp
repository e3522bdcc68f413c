#pragma once

// The rules that tell a meeting in progress from window titles and tab addresses. Stateless; the
// per-tab decision takes the detector's state as arguments.

#include "Detection/CallService.hpp"
#include "Detection/DetectedCall.hpp"
#include "Support/Clock.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class AccessibilityWindows;

// One row of the native-application table.
struct NativeSpec {
    std::string bundleID;
    CallService service = CallService::zoom;
    std::function<bool(std::string_view title)> titleMatches;
};

// In the order the detector checks them.
const std::vector<NativeSpec>& nativeSpecs();
// Title words of a service's page before the meeting (joining, lobby). Discord has none.
const std::map<CallService, std::vector<std::string>>& prejoinTitleKeywords();

// What must hold besides the address before a tab counts as a call.
enum class MicRequirement { addressOnly, browserOnMic, browserOnMicAndMeetingWord };

struct BrowserMatch {
    CallService service = CallService::meet;
    std::optional<std::string> meetingKey;
    MicRequirement micRequirement = MicRequirement::addressOnly;

    friend bool operator==(const BrowserMatch&, const BrowserMatch&) = default;
};

// The web-client hosts each service is recognised by.
struct MeetingHosts {
    static constexpr std::string_view meet = "meet.google.com";
    static constexpr std::string_view telemost = "telemost.yandex.ru";
    static constexpr std::string_view zoomDomain = "zoom.us"; // also any subdomain
    static constexpr std::string_view teams[] = {"teams.microsoft.com", "teams.live.com",
                                                 "teams.cloud.microsoft"};
};

inline constexpr Duration windowReadTimeout = std::chrono::seconds(1);

WindowRead readWindowTitles(AccessibilityWindows& accessibility, std::int32_t pid, Duration timeout);
// Reads each process in order with the standard time-out. Blocking.
std::map<std::int32_t, WindowRead> readWindowTitles(AccessibilityWindows& accessibility,
                                                    const std::vector<std::int32_t>& pids);

// Case-insensitive containment of any keyword, in order; false for no keywords.
bool titleContainsAny(std::string_view title, const std::vector<std::string>& keywords);
// A Firefox window title that shows a Meet call (not Meet's start page).
bool isMeetCallTitle(std::string_view title);
// "meeting", "call", "собрание" or "звонок" as a whole word, any case.
bool hasMeetingWord(std::string_view title);
std::optional<BrowserMatch> matchBrowserURL(std::string_view address);
// The path component after "meetup-join/", if any.
std::optional<std::string> teamsMeetingKey(std::string_view text);

// What the per-tab decision needs of the detector.
struct TabContext {
    std::function<bool(CallService)> isWatched;
    const std::set<std::string>& browserMicBundleIDs;
};
std::optional<DetectedCall> detectBrowserCall(const BrowserTab& tab, const TabContext& context);

} // namespace velnor

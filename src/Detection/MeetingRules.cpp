/*
 * Holds the rules that tell a meeting from other windows and tabs. Native applications are judged
 * by window titles, read through the accessibility layer and tested by the matcher in each
 * application's spec. Browser tabs are judged by address: the host picks a service's matcher,
 * which returns the meeting key and how much microphone evidence the address needs.
 * `detectBrowserCall` then applies the watch list, the title and the microphone to that match
 * before it reports a call.
 */
#include "Detection/MeetingRules.hpp"

#include "Platform/AccessibilityWindows.hpp"
#include "Support/Regex.hpp"
#include "Support/Text.hpp"
#include "Support/Url.hpp"

#include <algorithm>
#include <array>

namespace velnor {

namespace {

std::function<bool(std::string_view)> containsAnyOf(std::vector<std::string> keywords) {
    // The keywords are moved into the closure, so a matcher stays valid after the list it was made
    // from is gone.
    return [keywords = std::move(keywords)](std::string_view title) {
        return titleContainsAny(title, keywords);
    };
}

bool isNoTitle(AccessibilityWindows::Status status) {
    return status == AccessibilityWindows::Status::noValue ||
           status == AccessibilityWindows::Status::attributeUnsupported;
}

const Regex& meetCodeAnywhere() {
    // Not anchored, because a window title has other text around the code; `matchMeet` tests a
    // whole path part and anchors its pattern.
    static const Regex regex("[a-z]{3}-[a-z]{4}-[a-z]{3}");
    return regex;
}

std::vector<std::string> pathComponents(const std::string& path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        // `min` turns "not found" into the path's length, so the last part is taken and the next
        // start ends the loop. Empty parts are dropped: "/wc//123/" gives "wc" and "123".
        const auto end = std::min(path.find('/', start), path.size());
        if (end > start) {
            out.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return out;
}

std::optional<BrowserMatch> matchMeet(const std::vector<std::string>& parts) {
    static const Regex code("^[a-z]{3}-[a-z]{4}-[a-z]{3}$");
    if (parts.empty()) {
        return std::nullopt;
    }
    // Lowercased before the test and in the key, so "/ABC-defg-hij" and "/abc-defg-hij" are one
    // meeting.
    const auto first = text::lowercased(parts[0]);
    if (code.search(first)) {
        return BrowserMatch{CallService::meet, first, MicRequirement::addressOnly};
    }
    if (first == "lookup" && parts.size() > 1) {
        // The prefix stays in the key, so a lookup name cannot be mistaken for a meeting code.
        return BrowserMatch{CallService::meet, "lookup/" + text::lowercased(parts[1]),
                            MicRequirement::addressOnly};
    }
    return std::nullopt;
}

std::optional<BrowserMatch> matchZoom(const std::vector<std::string>& parts) {
    if (parts.empty() || parts[0] != "wc") {
        return std::nullopt;
    }
    std::vector<std::string> rest;
    // Starting at the second part is valid because the check above ensures there is a first one.
    std::transform(parts.begin() + 1, parts.end(), std::back_inserter(rest),
                   [](const std::string& part) { return text::lowercased(part); });
    if (std::ranges::find(rest, "leave") != rest.end()) {
        return std::nullopt; // the user is leaving the meeting
    }
    BrowserMatch match{CallService::zoom, std::nullopt, MicRequirement::addressOnly};
    // The first part that is not an action word becomes the key, so "/wc/123/join" and
    // "/wc/join/123" both give "123". "/wc/join" still matches but has no key, and the call is
    // then identified by the browser alone.
    const auto key =
        std::ranges::find_if(rest, [](const std::string& p) { return p != "join" && p != "start"; });
    if (key != rest.end()) {
        match.meetingKey = *key;
    }
    return match;
}

std::optional<BrowserMatch> matchTeams(const Url& url) {
    const auto path = url.path();
    // The join marker may stand in the path, the query or the fragment, so all three are searched
    // as one lowercased text. The separators are added even for absent parts and also mark where a
    // key ends.
    const auto whole =
        text::lowercased(path + "?" + url.query().value_or("") + "#" + url.fragment().value_or(""));
    if (whole.find("meetup-join") != std::string::npos ||
        whole.find("meetingjoin=true") != std::string::npos) {
        // The key may be missing here, as when only "meetingjoin=true" is found; the match still
        // holds.
        return BrowserMatch{CallService::teams, teamsMeetingKey(whole), MicRequirement::browserOnMic};
    }
    // These addresses do not show by themselves that a meeting is on, so the match also demands
    // the microphone and a meeting word in the title.
    if (path.starts_with("/v2") || path.starts_with("/_")) {
        return BrowserMatch{CallService::teams, std::nullopt, MicRequirement::browserOnMicAndMeetingWord};
    }
    return std::nullopt;
}

} // namespace

const std::vector<NativeSpec>& nativeSpecs() {
    // Built once, on first use, and shared by reference from then on.
    static const std::vector<NativeSpec> specs = [] {
        const std::vector<std::string> telemost{"Звонок", "Встреча №", "Встреча в", "Call"};
        return std::vector<NativeSpec>{
            {"us.zoom.xos", CallService::zoom, containsAnyOf({"Zoom Meeting", "Конференция Zoom"})},
            {"ru.yandex.desktop.telemost", CallService::telemost, containsAnyOf(telemost)},
            {"ru.yandex.telemost", CallService::telemost, containsAnyOf(telemost)},
            // Firefox tabs cannot be listed by script, so its Meet calls are found by window title.
            {"org.mozilla.firefox", CallService::meet,
             [](std::string_view title) { return isMeetCallTitle(title); }},
            {"com.microsoft.teams2", CallService::teams, containsAnyOf({"Teams Meeting"})},
            {"com.microsoft.teams", CallService::teams, containsAnyOf({"Teams Meeting"})},
            {"com.hnc.Discord", CallService::discord,
             containsAnyOf({"Voice Connected", "Голосовой", "Call", "Disconnect"})},
        };
    }();
    return specs;
}

const std::map<CallService, std::vector<std::string>>& prejoinTitleKeywords() {
    // The words are matched as parts of the title, ignoring case, so the stem "Присоедин" covers
    // its various endings. A service without an entry has no title check before the meeting.
    static const std::map<CallService, std::vector<std::string>> keywords{
        {CallService::zoom, {"Join Meeting", "Launch Meeting", "Присоедин", "Войти"}},
        {CallService::teams, {"Join now", "Присоедин", "Lobby", "Waiting", "Введите имя"}},
        {CallService::telemost, {"Join", "Присоедин", "Продолжить", "Continue", "Open in app", "Waiting"}},
        {CallService::meet, {"Join", "Присоедин", "Ask to join", "Попросить", "Lobby", "Waiting"}},
    };
    return keywords;
}

WindowRead readWindowTitles(AccessibilityWindows& accessibility, std::int32_t pid, Duration timeout) {
    const auto list = accessibility.copyWindowTitles(pid, timeout);
    if (list.status != AccessibilityWindows::Status::success) {
        // No windows attribute means no windows; anything else means we could not ask.
        return isNoTitle(list.status) ? WindowRead::of({}) : WindowRead::failed();
    }
    // The request succeeded but gave no list, which counts as evidence of no windows, not as a
    // failure.
    if (!list.isList) {
        return WindowRead::of({});
    }
    std::vector<std::string> titles;
    bool anyFailed = false;
    for (const auto& window : list.windows) {
        if (window.status == AccessibilityWindows::Status::success) {
            if (window.text && !window.text->empty()) {
                titles.push_back(*window.text);
            }
        } else if (!isNoTitle(window.status)) {
            anyFailed = true;
        }
    }
    // One readable title outweighs failures: a window titled "Zoom Meeting" beside one that failed
    // gives that title. With no title at all, a failure makes the read unreadable, since the
    // failed window might have shown a meeting.
    if (anyFailed && titles.empty()) {
        return WindowRead::failed();
    }
    return WindowRead::of(std::move(titles));
}

std::map<std::int32_t, WindowRead> readWindowTitles(AccessibilityWindows& accessibility,
                                                    const std::vector<std::int32_t>& pids) {
    std::map<std::int32_t, WindowRead> out;
    for (const auto pid : pids) {
        // Processes are read one after another, so the time taken adds up over the list. A
        // repeated pid is read again and its later result replaces the earlier one.
        out[pid] = readWindowTitles(accessibility, pid, windowReadTimeout);
    }
    return out;
}

bool titleContainsAny(std::string_view title, const std::vector<std::string>& keywords) {
    return std::ranges::any_of(
        keywords, [&](const std::string& keyword) { return text::containsIgnoringCase(title, keyword); });
}

bool isMeetCallTitle(std::string_view title) {
    // The bare name must come last, as it also ends the dashed forms. Were it tried first, "Google
    // Meet - Mozilla Firefox" would leave "Google Meet -", which is not recognised as the start
    // page below and would count as a call.
    static constexpr std::array<std::string_view, 4> suffixes{"\u2014 Mozilla Firefox", "- Mozilla Firefox",
                                                              "\u2013 Mozilla Firefox", "Mozilla Firefox"};
    for (const auto suffix : suffixes) {
        if (title.ends_with(suffix)) {
            title.remove_suffix(suffix.size());
            break;
        }
    }
    const auto stripped = text::trimmed(title);
    if (stripped.empty()) {
        return false;
    }
    // Tested before the start page check, since a meeting code is enough whatever else the title
    // says.
    if (meetCodeAnywhere().search(stripped)) {
        return true;
    }
    const auto lower = text::lowercased(stripped);
    if (lower == "google meet" || lower == "meet") {
        return false; // the start page, not a call
    }
    return lower.find("google meet") != std::string::npos || lower.starts_with("meet -") ||
           lower.starts_with("meet \u2013") || lower.find(MeetingHosts::meet) != std::string::npos;
}

bool hasMeetingWord(std::string_view title) {
    // The word boundaries keep "recall" from counting as "call".
    static const Regex regex("\\b(meeting|call|собрание|звонок)\\b", Regex::caseInsensitive);
    return regex.search(title);
}

std::optional<BrowserMatch> matchBrowserURL(std::string_view address) {
    const auto url = Url::parse(text::trimmed(address));
    // A relative address has no host to judge, so it matches nothing.
    if (!url || !url->isAbsolute()) {
        return std::nullopt;
    }
    const auto rawHost = url->host();
    if (!rawHost || rawHost->empty()) {
        return std::nullopt;
    }
    const auto host = text::lowercased(*rawHost);
    const auto parts = pathComponents(url->path());
    if (host == MeetingHosts::meet) {
        return matchMeet(parts);
    }
    if (host == MeetingHosts::telemost) {
        // "/j/123" gives the key "123", while "/j" alone is no meeting.
        if (parts.size() > 1 && parts[0] == "j") {
            return BrowserMatch{CallService::telemost, text::lowercased(parts[1]),
                                MicRequirement::addressOnly};
        }
        return std::nullopt;
    }
    // The added dot admits subdomains but not a host whose name merely ends in the same letters.
    if (host == MeetingHosts::zoomDomain || host.ends_with("." + std::string(MeetingHosts::zoomDomain))) {
        return matchZoom(parts);
    }
    if (std::ranges::find(MeetingHosts::teams, host) != std::end(MeetingHosts::teams)) {
        return matchTeams(*url);
    }
    return std::nullopt;
}

std::optional<std::string> teamsMeetingKey(std::string_view text) {
    // Lowercase, so the text has to be lowercased first, as `matchTeams` does.
    static constexpr std::string_view marker = "meetup-join/";
    const auto at = text.find(marker);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    auto rest = text.substr(at + marker.size());
    // Cuts at the next separator, so "meetup-join/abc/0?x=1" gives "abc". With no separator the
    // search returns `npos` and the rest is kept whole.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (rest.empty()) {
        return std::nullopt;
    }
    return std::string(rest);
}

std::optional<DetectedCall> detectBrowserCall(const BrowserTab& tab, const TabContext& context) {
    const auto match = matchBrowserURL(tab.url);
    if (!match || !context.isWatched(match->service)) {
        return std::nullopt;
    }
    const auto& prejoin = prejoinTitleKeywords();
    // The title can veto a matching address, because a page shown before joining may have the same
    // address as the meeting.
    if (const auto words = prejoin.find(match->service);
        words != prejoin.end() && titleContainsAny(tab.title, words->second)) {
        return std::nullopt; // still before the meeting
    }
    if (match->micRequirement != MicRequirement::addressOnly) {
        // Microphone use is known per browser, not per tab, so another tab of the same browser may
        // be the one using it. That is why the weaker Teams match also needs a word in this tab's
        // title.
        if (!context.browserMicBundleIDs.contains(tab.browserBundleID)) {
            return std::nullopt;
        }
        if (match->micRequirement == MicRequirement::browserOnMicAndMeetingWord &&
            !hasMeetingWord(tab.title)) {
            return std::nullopt;
        }
    }
    // The call carries the browser's identifier, so tabs of one browser with the same key, or with
    // none, share an identity.
    return DetectedCall{std::string(displayName(match->service)), tab.browserBundleID, match->meetingKey,
                        CallSource::tab};
}

} // namespace velnor

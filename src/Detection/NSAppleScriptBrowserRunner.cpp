/*
 * Asks a running browser for its tabs by building an AppleScript, running it through Apple Events
 * and splitting the text it returns into address and title pairs. The script and the parser share
 * one format, so they must change together. Permission checks go through the same events object
 * and map its status codes to the application's own states. A fetch doesn't check permission
 * first; a refusal shows up as the script's error code.
 */
#include "Detection/NSAppleScriptBrowserRunner.hpp"

#include "Platform/AppleEvents.hpp"
#include "Services/Log/VelLog.hpp"

#include <fmt/format.h>

namespace velnor {

std::string_view toString(BrowserAutomationState state) {
    switch (state) {
    case BrowserAutomationState::granted:
        return "granted";
    case BrowserAutomationState::consentNeeded:
        return "consentNeeded";
    case BrowserAutomationState::denied:
        return "denied";
    case BrowserAutomationState::notRunning:
        return "notRunning";
    case BrowserAutomationState::unknown:
        return "unknown";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so compilers can
    // warn when a new state is left out.
    return "unknown";
}

// Only reads the current state: a missing consent comes back as consentNeeded instead of being
// asked for.
BrowserAutomationState NSAppleScriptBrowserRunner::permission(const std::string& bundleID) {
    return automationState(events_, bundleID, false);
}

BrowserAutomationState NSAppleScriptBrowserRunner::requestPermission(const std::string& bundleID) {
    return automationState(events_, bundleID, true);
}

BrowserAutomationState NSAppleScriptBrowserRunner::automationState(AppleEvents& events,
                                                                   const std::string& bundleID,
                                                                   bool askUserIfNeeded) {
    auto status = events.determinePermissionToAutomate(bundleID, askUserIfNeeded);
    // No status at all and a status not listed below both end as unknown, so callers can't tell
    // them apart.
    if (!status)
        return BrowserAutomationState::unknown;
    switch (*status) {
    case AppleEvents::noErr:
        return BrowserAutomationState::granted;
    case AppleEvents::eventWouldRequireUserConsent:
        return BrowserAutomationState::consentNeeded;
    case AppleEvents::eventNotPermitted:
        return BrowserAutomationState::denied;
    case AppleEvents::processNotFound:
        return BrowserAutomationState::notRunning;
    default:
        return BrowserAutomationState::unknown;
    }
}

// The running check comes before the tell block because telling an application that isn't running
// would launch it. Addresses and titles are fetched as whole lists per window, which needs far
// fewer events than asking tab by tab. Missing values become empty strings so that the text
// coercion works. The doubled braces are fmt's escape for AppleScript's empty list.
std::string NSAppleScriptBrowserRunner::script(std::string_view bundleID, BrowserCatalog::ScriptKind kind) {
    const std::string_view titleProperty = kind == BrowserCatalog::ScriptKind::safari ? "name" : "title";
    // Identifiers come from the catalogue, so nothing is escaped. Every event gives up after 3 s.
    return fmt::format("with timeout of 3 seconds\n"
                       "  if application id \"{0}\" is running then\n"
                       "    set outLines to {{}}\n"
                       "    tell application id \"{0}\"\n"
                       "      repeat with w in windows\n"
                       "        set us to URL of tabs of w\n"
                       "        set ts to {1} of tabs of w\n"
                       "        repeat with j from 1 to count of us\n"
                       "          set u to item j of us\n"
                       "          set t to item j of ts\n"
                       "          if u is missing value then set u to \"\"\n"
                       "          if t is missing value then set t to \"\"\n"
                       "          set end of outLines to (u as text) & tab & (t as text)\n"
                       "        end repeat\n"
                       "      end repeat\n"
                       "    end tell\n"
                       "    set oldDelimiters to AppleScript's text item delimiters\n"
                       "    set AppleScript's text item delimiters to linefeed\n"
                       "    set joined to outLines as text\n"
                       "    set AppleScript's text item delimiters to oldDelimiters\n"
                       "    return joined\n"
                       "  else\n"
                       "    return \"\"\n"
                       "  end if\n"
                       "end timeout",
                       bundleID, titleProperty);
}

std::vector<TabListing> NSAppleScriptBrowserRunner::parse(std::string_view output) {
    std::vector<TabListing> tabs;
    while (!output.empty()) {
        const auto end = output.find('\n');
        const auto line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
        // Only the first tab character splits, so further ones stay in the title. A line without
        // one is skipped: if a title contains a line feed, its first part is kept and the rest,
        // having no tab character, is dropped.
        const auto split = line.find('\t');
        if (split == std::string_view::npos)
            continue;
        tabs.push_back({std::string(line.substr(0, split)), std::string(line.substr(split + 1))});
    }
    return tabs;
}

BrowserFetchResult NSAppleScriptBrowserRunner::fetchTabs(const BrowserCatalog::Browser& browser) {
    if (!browser.scriptKind)
        return BrowserFetchResult::failure();
    auto outcome = events_.runScript(script(browser.bundleID, *browser.scriptKind));
    if (!outcome)
        return BrowserFetchResult::failure();
    // Empty text is still a successful listing with no tabs, as when the browser isn't running; it
    // is not a failure.
    if (outcome->result)
        return BrowserFetchResult::listed(parse(*outcome->result));
    if (!outcome->error)
        return BrowserFetchResult::failure();
    // An error without a number is logged as 0 and counts as a plain failure. Only the
    // not-permitted code becomes a refusal, which lets the caller tell a permission problem from
    // other errors.
    const std::int32_t code = outcome->error->number.value_or(0);
    VelLog::info(VelLog::Category::system, "browserTabsError",
                 {{"browser", browser.shortName}, {"code", std::to_string(code)}});
    return code == AppleEvents::eventNotPermitted ? BrowserFetchResult::refused()
                                                  : BrowserFetchResult::failure();
}

} // namespace velnor

/*
 * Answers permission checks and tab-listing scripts from a table of browser states keyed by bundle
 * identifier, which the setters fill. A script is first matched line by line against the expected
 * listing, which yields the browser and title property it names; that browser's state then decides
 * between output, an error and no outcome. mutex_ guards the table and the refused sources, and is
 * given up while a check waits at a prompt or a script's delay is spent, so other threads can
 * answer or change a browser meanwhile.
 */
#include "Platform/Sim/SimulatedBrowsers.hpp"

#include <regex>
#include <sstream>
#include <thread>

namespace velnor::sim {

namespace {

// The listing script line by line, as a browser would have to understand it. "@ID@" stands for the
// bundle identifier and "@PROP@" for the title property; a script differing in anything else, even
// a space, is refused.
constexpr const char* kExpectedLines[] = {
    "with timeout of 3 seconds",
    "  if application id \"@ID@\" is running then",
    "    set outLines to {}",
    "    tell application id \"@ID@\"",
    "      repeat with w in windows",
    "        set us to URL of tabs of w",
    "        set ts to @PROP@ of tabs of w",
    "        repeat with j from 1 to count of us",
    "          set u to item j of us",
    "          set t to item j of ts",
    "          if u is missing value then set u to \"\"",
    "          if t is missing value then set t to \"\"",
    "          set end of outLines to (u as text) & tab & (t as text)",
    "        end repeat",
    "      end repeat",
    "    end tell",
    "    set oldDelimiters to AppleScript's text item delimiters",
    "    set AppleScript's text item delimiters to linefeed",
    "    set joined to outLines as text",
    "    set AppleScript's text item delimiters to oldDelimiters",
    "    return joined",
    "  else",
    "    return \"\"",
    "  end if",
    "end timeout",
};

// Has to agree with the 3 seconds in the first expected line: it caps the wait in runScript() and
// decides which delays time out.
constexpr Duration kScriptTimeout = std::chrono::seconds(3);
constexpr std::int32_t kCannotGetProperty = -1728;

// Turns an expected line into a regular expression. Special characters are escaped before the
// placeholders are replaced, as the brackets of the capture groups would otherwise be escaped too
// and match literally. For example, {} becomes \{\}, while "@ID@" becomes "([A-Za-z0-9.\-]+)".
std::string pattern(std::string_view line) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    std::string escaped = std::regex_replace(std::string(line), special, R"(\$&)");
    escaped = std::regex_replace(escaped, std::regex("@ID@"), R"(([A-Za-z0-9.\-]+))");
    return std::regex_replace(escaped, std::regex("@PROP@"), "([a-z]+)");
}

} // namespace

SimulatedBrowsers::SimulatedBrowsers(Blocker blocker)
    : blocker_(blocker ? std::move(blocker) : Blocker([](Duration d) { std::this_thread::sleep_for(d); })) {}

// Like the other setters, creates the entry if the identifier is new, so they can be called in any
// order. An existing browser keeps everything but its title property.
void SimulatedBrowsers::install(const std::string& bundleID, std::string titleProperty) {
    std::lock_guard lock(mutex_);
    browsers_[bundleID].titleProperty = std::move(titleProperty);
}

void SimulatedBrowsers::setRunning(const std::string& bundleID, bool running) {
    std::lock_guard lock(mutex_);
    browsers_[bundleID].running = running;
}

void SimulatedBrowsers::setAutomationStatus(const std::string& bundleID, std::int32_t status) {
    std::lock_guard lock(mutex_);
    browsers_[bundleID].status = status;
}

void SimulatedBrowsers::setWindows(const std::string& bundleID, std::vector<Window> windows) {
    std::lock_guard lock(mutex_);
    browsers_[bundleID].windows = std::move(windows);
}

void SimulatedBrowsers::setScriptBehaviour(const std::string& bundleID, ScriptBehaviour behaviour) {
    std::lock_guard lock(mutex_);
    browsers_[bundleID].behaviour = behaviour;
}

bool SimulatedBrowsers::waitForPrompt(const std::string& bundleID, Duration timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return browsers_[bundleID].prompting; });
}

void SimulatedBrowsers::answerPrompt(const std::string& bundleID, bool allow) {
    {
        std::lock_guard lock(mutex_);
        auto& browser = browsers_[bundleID];
        browser.prompting = false;
        // Kept as the browser's status, so later checks return it without prompting again until
        // setAutomationStatus() changes it.
        browser.status = allow ? noErr : eventNotPermitted;
    }
    changed_.notify_all();
}

std::optional<std::int32_t> SimulatedBrowsers::determinePermissionToAutomate(const std::string& bundleID,
                                                                             bool askUserIfNeeded) {
    if (bundleID.empty())
        return std::nullopt;
    std::unique_lock lock(mutex_);
    auto& browser = browsers_[bundleID];
    ++browser.checks;
    if (!browser.running)
        return processNotFound;
    if (browser.status == eventWouldRequireUserConsent && askUserIfNeeded) {
        browser.prompting = true;
        changed_.notify_all();
        // Waits without a time limit and releases mutex_ meanwhile, which lets answerPrompt() in;
        // the status stored there is returned below.
        changed_.wait(lock, [&] { return !browser.prompting; });
    }
    return browser.status;
}

// Succeeds only if each line matches in order and none is missing or added. The identifier occurs
// in two lines and must be the same in both: com.a in the running test with com.b in the tell line
// is refused.
std::optional<SimulatedBrowsers::Request> SimulatedBrowsers::recognise(const std::string& source) {
    std::istringstream in(source);
    std::string line;
    Request request;
    std::size_t index = 0;
    for (; std::getline(in, line); ++index) {
        if (index >= std::size(kExpectedLines))
            return std::nullopt;
        std::smatch match;
        if (!std::regex_match(line, match, std::regex(pattern(kExpectedLines[index]))))
            return std::nullopt;
        if (match.size() < 2)
            continue;
        const std::string& value = match[1];
        if (std::string_view(kExpectedLines[index]).find("@PROP@") != std::string_view::npos)
            request.titleProperty = value;
        else if (request.bundleID.empty())
            request.bundleID = value;
        else if (request.bundleID != value)
            return std::nullopt;
    }
    // getline drops a final empty line, so a trailing line feed is looked for on its own.
    if (index != std::size(kExpectedLines) || source.ends_with('\n'))
        return std::nullopt;
    return request;
}

std::optional<AppleEvents::ScriptOutcome> SimulatedBrowsers::runScript(const std::string& source) {
    auto request = recognise(source);
    std::unique_lock lock(mutex_);
    if (!request) {
        refused_.push_back(source);
        return std::nullopt;
    }
    auto& browser = browsers_[request->bundleID];
    // Counts a recognised script even if it then fails to compile or finds the browser not
    // running.
    ++browser.scripts;
    // Copied, so a change made during the delay does not alter the script under way; status and
    // windows are read after the delay and do show such changes.
    const auto behaviour = browser.behaviour;
    if (behaviour.kind == ScriptBehaviour::Kind::compileFailure)
        return std::nullopt;
    if (!browser.running)
        return ScriptOutcome{std::string(), std::nullopt};
    // The lock is dropped so that blocker_ may itself use this object. A delay of 5 s blocks for 3
    // s and times out, exactly 3 s times out too, and 2 s is waited in full before the outcome is
    // chosen.
    if (behaviour.delay > Duration::zero()) {
        lock.unlock();
        blocker_(std::min(behaviour.delay, kScriptTimeout));
        lock.lock();
        if (behaviour.delay >= kScriptTimeout)
            return ScriptOutcome{std::nullopt, ScriptError{eventTimedOut}};
    }
    switch (behaviour.kind) {
    case ScriptBehaviour::Kind::error:
        return ScriptOutcome{std::nullopt, ScriptError{behaviour.errorNumber}};
    case ScriptBehaviour::Kind::errorWithoutNumber:
        return ScriptOutcome{std::nullopt, ScriptError{std::nullopt}};
    case ScriptBehaviour::Kind::noResult:
        return ScriptOutcome{};
    default:
        break;
    }
    // Events are refused as the user decided, as a real browser's would be.
    if (browser.status == eventNotPermitted || browser.status == eventWouldRequireUserConsent)
        return ScriptOutcome{std::nullopt, ScriptError{eventNotPermitted}};
    if (request->titleProperty != browser.titleProperty)
        return ScriptOutcome{std::nullopt, ScriptError{kCannotGetProperty}};
    std::string output;
    for (const auto& window : browser.windows) {
        for (const auto& tab : window) {
            // A tab adds at least its tab character, so output is empty only before the first one.
            // A tab with both values missing still gives a line, and window boundaries leave no
            // trace.
            if (!output.empty())
                output += '\n';
            output += tab.url.value_or("") + '\t' + tab.title.value_or("");
        }
    }
    return ScriptOutcome{std::move(output), std::nullopt};
}

int SimulatedBrowsers::scriptsRun(const std::string& bundleID) const {
    std::lock_guard lock(mutex_);
    auto it = browsers_.find(bundleID);
    return it == browsers_.end() ? 0 : it->second.scripts;
}

int SimulatedBrowsers::permissionChecks(const std::string& bundleID) const {
    std::lock_guard lock(mutex_);
    auto it = browsers_.find(bundleID);
    return it == browsers_.end() ? 0 : it->second.checks;
}

std::vector<std::string> SimulatedBrowsers::refusedScripts() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

} // namespace velnor::sim

#pragma once

// Simulated web browsers answering Apple Events: whether they run, the automation permission the
// user gave each (with a consent prompt the simulated user answers later), their windows of tabs,
// and how a tab-listing script fares. A browser understands only the one listing script the
// application sends; any other source is refused as a compile failure and kept for the test to see.

#include "Platform/AppleEvents.hpp"
#include "Support/Clock.hpp"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velnor::sim {

class SimulatedBrowsers final : public AppleEvents {
public:
    // How a script's waiting is spent; a real sleep unless a test passes its own.
    using Blocker = std::function<void(Duration)>;
    explicit SimulatedBrowsers(Blocker blocker = {});

    struct Tab {
        std::optional<std::string> url; // none: the browser reports a missing value
        std::optional<std::string> title;
    };
    using Window = std::vector<Tab>;

    // What the next scripts sent to a browser meet.
    struct ScriptBehaviour {
        enum class Kind { answer, error, errorWithoutNumber, noResult, compileFailure };
        Kind kind = Kind::answer;
        std::int32_t errorNumber = 0;
        Duration delay{}; // the browser's reply time; 3 s or more runs into the script's time-out

        static ScriptBehaviour answers(Duration delay = {}) { return {Kind::answer, 0, delay}; }
        static ScriptBehaviour fails(std::int32_t number) { return {Kind::error, number, {}}; }
    };

    // A browser and the property its tabs name their title by ("title", or "name" for Safari).
    void install(const std::string& bundleID, std::string titleProperty = "title");
    void setRunning(const std::string& bundleID, bool running);
    // The status the permission check answers with while the browser runs (granted at first).
    void setAutomationStatus(const std::string& bundleID, std::int32_t status);
    void setWindows(const std::string& bundleID, std::vector<Window> windows);
    void setScriptBehaviour(const std::string& bundleID, ScriptBehaviour behaviour);

    // The consent prompt: a check that asks the user while consent is needed waits for the answer.
    bool waitForPrompt(const std::string& bundleID, Duration timeout);
    void answerPrompt(const std::string& bundleID, bool allow);

    std::optional<std::int32_t> determinePermissionToAutomate(const std::string& bundleID,
                                                              bool askUserIfNeeded) override;
    std::optional<ScriptOutcome> runScript(const std::string& source) override;

    // Scripts each browser was sent, permission checks made, and sources refused as not the listing
    // script.
    int scriptsRun(const std::string& bundleID) const;
    int permissionChecks(const std::string& bundleID) const;
    std::vector<std::string> refusedScripts() const;

private:
    struct Browser {
        std::string titleProperty = "title";
        bool running = false;
        std::int32_t status = noErr;
        bool prompting = false;
        std::vector<Window> windows;
        ScriptBehaviour behaviour;
        int scripts = 0;
        int checks = 0;
    };
    struct Request {
        std::string bundleID;
        std::string titleProperty;
    };
    static std::optional<Request> recognise(const std::string& source);

    Blocker blocker_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Browser> browsers_;
    std::vector<std::string> refused_;
};

} // namespace velnor::sim

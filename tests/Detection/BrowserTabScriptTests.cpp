/*
 * Checks how browser tabs are read through AppleScript, with simulated browsers in place of real
 * ones. A fetch builds the listing script in the browser's dialect, runs it in the simulator and
 * parses the returned text into tabs. The tests cover these stages, the mapping of script errors
 * to results and log entries, and the automation permission. In the shared fixture the catalogue
 * browsers are installed and running, and TearDown requires that no script was refused.
 */
#include "Detection/NSAppleScriptBrowserRunner.hpp"
#include "Platform/Sim/SimulatedBrowsers.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/LogTestHelpers.hpp"
#include "Support/Fixtures/TempHome.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using Behaviour = sim::SimulatedBrowsers::ScriptBehaviour;
using Kind = BrowserFetchResult::Kind;

const BrowserCatalog::Browser& catalogBrowser(std::string_view bundleID) {
    for (const auto& browser : BrowserCatalog::all())
        if (browser.bundleID == bundleID)
            return browser;
    throw std::logic_error("not in the catalogue");
}

TEST(BrowserTabScriptParse, KeepsLinesWithATabSplitAtTheFirstOne) {
    struct Case {
        std::string output;
        std::vector<TabListing> expected;
    };
    // A line break ends an entry and the first tab separates address from title; lines without a
    // tab are dropped. A title with a line break therefore loses its second half, as in the fourth
    // case, while spaces and later tabs survive.
    const std::vector<Case> cases{
        {"https://a\tA\n\nplain text", {{"https://a", "A"}}},
        {"u\tt1\tt2", {{"u", "t1\tt2"}}},
        {"\tno url\nno title\t", {{"", "no url"}, {"no title", ""}}},
        {"u\tfirst\nsecond half\nu2\tsecond\tpart", {{"u", "first"}, {"u2", "second\tpart"}}},
        {" u \t t ", {{" u ", " t "}}},
        {"", {}},
        {"\n\n", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NSAppleScriptBrowserRunner::parse(c.output), c.expected) << c.output;
}

class BrowserTabScriptTest : public ::testing::Test {
protected:
    // The simulator hands its waits to this callback, so a slow script costs no real time and the
    // durations can be compared. blocked_ is declared before browsers_, and browsers_ before
    // runner_, because each is used by the next.
    BrowserTabScriptTest()
        : browsers_([this](Duration d) { blocked_.push_back(d); }) {
        for (const auto& browser : BrowserCatalog::all()) {
            // Safari knows the tab title as name, the others as title; installing the matching
            // word lets a script in the wrong dialect fail.
            browsers_.install(browser.bundleID,
                              browser.scriptKind == BrowserCatalog::ScriptKind::safari ? "name" : "title");
            browsers_.setRunning(browser.bundleID, true);
        }
    }

    void TearDown() override { EXPECT_TRUE(browsers_.refusedScripts().empty()); }

    std::vector<Duration> blocked_;
    sim::SimulatedBrowsers browsers_;
    NSAppleScriptBrowserRunner runner_{browsers_};
};

TEST_F(BrowserTabScriptTest, ListsTabsOfEveryWindowInOrderInEitherDialect) {
    for (const auto* id : {"com.google.Chrome", "com.apple.Safari", "ru.yandex.desktop.yandex-browser"}) {
        // Two windows, with one missing address and one missing title: missing values come back as
        // empty strings, and the tabs keep their places instead of being dropped.
        browsers_.setWindows(
            id, {{{"https://meet.google.com/abc-defg-hij", "Meet - abc"}, {std::nullopt, "blank"}},
                 {{"https://ya.ru", std::nullopt}}});
        EXPECT_EQ(runner_.fetchTabs(catalogBrowser(id)),
                  BrowserFetchResult::listed({{"https://meet.google.com/abc-defg-hij", "Meet - abc"},
                                              {"", "blank"},
                                              {"https://ya.ru", ""}}))
            << id;
    }
}

TEST_F(BrowserTabScriptTest, DialectsNameTheTitlePropertyTheirBrowsersUnderstand) {
    using K = BrowserCatalog::ScriptKind;
    EXPECT_NE(
        NSAppleScriptBrowserRunner::script("com.apple.Safari", K::safari).find("set ts to name of tabs of w"),
        std::string::npos);
    EXPECT_NE(
        NSAppleScriptBrowserRunner::script("com.google.Chrome", K::chromium).find("set ts to title of tabs"),
        std::string::npos);
    // A Chromium-dialect script sent to Safari asks for a property Safari lacks.
    browsers_.setWindows("com.apple.Safari", {{{"https://a", "A"}}});
    // auto makes a copy, so changing the dialect leaves the catalogue entry untouched. The result
    // is still a well-formed listing script, so it fails when run but is not refused, and TearDown
    // passes.
    auto safariAsChromium = catalogBrowser("com.apple.Safari");
    safariAsChromium.scriptKind = K::chromium;
    EXPECT_EQ(runner_.fetchTabs(safariAsChromium).kind, Kind::failed);
}

TEST_F(BrowserTabScriptTest, BrowserWithoutDialectFailsWithoutAnyEvent) {
    EXPECT_EQ(runner_.fetchTabs(catalogBrowser("org.mozilla.firefox")).kind, Kind::failed);
    EXPECT_EQ(browsers_.scriptsRun("org.mozilla.firefox"), 0);
}

TEST_F(BrowserTabScriptTest, BrowserThatIsNotRunningGivesAnEmptyListing) {
    browsers_.setRunning("com.google.Chrome", false);
    // This tab must not show up: a browser that is not running counts as having no tabs, which is
    // a success with an empty list.
    browsers_.setWindows("com.google.Chrome", {{{"https://a", "A"}}});
    EXPECT_EQ(runner_.fetchTabs(catalogBrowser("com.google.Chrome")), BrowserFetchResult::listed({}));
}

TEST_F(BrowserTabScriptTest, ScriptFailuresAreDeniedOnlyForTheAutomationRefusalAndLogTheirNumber) {
    TempHome home;
    CaptureLogSink systemLog;
    VelLogWriter::Options options;
    options.file = home.path() / "velnor.log";
    options.systemLogSink = &systemLog;
    VelLogWriter writer(std::move(options), SystemClock::instance(), "com.velnor.tests.detection.tabs");
    // Held in an optional so that it can be destroyed before the file is read back, ahead of the
    // end of the scope.
    std::optional<VelLog::ScopedWriter> installed(std::in_place, writer);

    struct Case {
        Behaviour behaviour;
        Kind expected;
    };
    const std::vector<Case> cases{
        {Behaviour::fails(-1743), Kind::denied},
        {Behaviour::fails(-1728), Kind::failed},
        {{Behaviour::Kind::errorWithoutNumber}, Kind::failed},
        {Behaviour::answers(5s), Kind::failed}, // the script's 3 s time-out
        {{Behaviour::Kind::noResult}, Kind::failed},
        {{Behaviour::Kind::compileFailure}, Kind::failed},
        {Behaviour::answers(2s), Kind::tabs},
    };
    for (const auto& c : cases) {
        browsers_.setScriptBehaviour("com.google.Chrome", c.behaviour);
        EXPECT_EQ(runner_.fetchTabs(catalogBrowser("com.google.Chrome")).kind, c.expected);
    }
    // The 5 s answer is cut off at 3 s and the 2 s answer is waited for in full; the other five
    // cases return without waiting.
    EXPECT_EQ(blocked_, (std::vector<Duration>{3s, 2s}));

    ASSERT_TRUE(writer.flush(30s));
    installed.reset();
    std::vector<VelLog::Context> logged;
    for (const auto& event : readLogEvents(*writer.file())) {
        ASSERT_EQ(event.event, "browserTabsError");
        EXPECT_EQ(event.category, VelLog::Category::system);
        logged.push_back(event.context.value_or(VelLog::Context{}));
    }
    const auto code = [](const char* number) {
        return VelLog::Context{{"browser", "Chrome"}, {"code", number}};
    };
    // Seven cases leave four entries: the missing result, the compile failure and the success log
    // nothing. An error without a number is logged as 0, the time-out as -1712.
    EXPECT_EQ(logged, (std::vector<VelLog::Context>{code("-1743"), code("-1728"), code("0"), code("-1712")}));
}

TEST_F(BrowserTabScriptTest, PermissionStatusesMapToStates) {
    struct Case {
        std::int32_t status;
        BrowserAutomationState expected;
    };
    const std::vector<Case> cases{
        {0, BrowserAutomationState::granted},    {-1744, BrowserAutomationState::consentNeeded},
        {-1743, BrowserAutomationState::denied}, {-1708, BrowserAutomationState::unknown},
        {-1, BrowserAutomationState::unknown},
    };
    for (const auto& c : cases) {
        browsers_.setAutomationStatus("com.brave.Browser", c.status);
        EXPECT_EQ(runner_.permission("com.brave.Browser"), c.expected) << c.status;
    }
    // Not running takes precedence over the status set last, -1, which alone would give unknown.
    browsers_.setRunning("com.brave.Browser", false);
    EXPECT_EQ(runner_.permission("com.brave.Browser"), BrowserAutomationState::notRunning);
    // No target can be built for an empty identifier.
    EXPECT_EQ(runner_.permission(""), BrowserAutomationState::unknown);
}

TEST_F(BrowserTabScriptTest, OnlyARequestWaitsForTheUsersAnswerToTheConsentPrompt) {
    browsers_.setAutomationStatus("com.apple.Safari", AppleEvents::eventWouldRequireUserConsent);
    EXPECT_EQ(runner_.permission("com.apple.Safari"), BrowserAutomationState::consentNeeded);

    BrowserAutomationState answered = BrowserAutomationState::unknown;
    // requestPermission blocks until the prompt is answered, so it gets its own thread while this
    // one plays the user. answered is read after join, which orders the two accesses.
    std::thread asking([&] { answered = runner_.requestPermission("com.apple.Safari"); });
    ASSERT_TRUE(browsers_.waitForPrompt("com.apple.Safari", 30s));
    browsers_.answerPrompt("com.apple.Safari", false);
    asking.join();
    EXPECT_EQ(answered, BrowserAutomationState::denied);
    EXPECT_EQ(runner_.fetchTabs(catalogBrowser("com.apple.Safari")).kind, Kind::denied);
}

// Has its own simulator because the fixture's TearDown would fail on refused scripts. The match is
// exact: an added line break, two leading spaces or a missing last character is enough for
// refusal, and refused scripts do not raise the run count.
TEST(SimulatedBrowsersTest, RefusesAnyScriptButTheListingScript) {
    sim::SimulatedBrowsers browsers;
    browsers.install("com.google.Chrome");
    browsers.setRunning("com.google.Chrome", true);
    const auto good =
        NSAppleScriptBrowserRunner::script("com.google.Chrome", BrowserCatalog::ScriptKind::chromium);
    ASSERT_TRUE(browsers.runScript(good).has_value());
    for (const auto& bad : {good + "\n", "  " + good, good.substr(0, good.size() - 1),
                            std::string("tell application id \"com.google.Chrome\" to quit")}) {
        EXPECT_FALSE(browsers.runScript(bad).has_value());
    }
    EXPECT_EQ(browsers.refusedScripts().size(), 4u);
    EXPECT_EQ(browsers.scriptsRun("com.google.Chrome"), 1);
}

} // namespace
} // namespace velnor

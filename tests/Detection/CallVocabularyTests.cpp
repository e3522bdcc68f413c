/*
 * Checks the naming that the rest of detection relies on: how a call gets its identity, and how a
 * process bundle id is traced to a calling application or to a browser. Both lookups work on
 * helper processes as well as the main one and answer with the main application's id. They report
 * an unknown process as no match, which the tables cover beside the hits.
 */
#include "Detection/BrowserCatalog.hpp"
#include "Detection/CallService.hpp"
#include "Detection/DetectedCall.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

TEST(DetectedCallTests, IdentityAndLogDescriptionKeepTheKeyOutOfLogs) {
    const DetectedCall meet{"Meet", "com.google.Chrome", "abc-defg-hij", CallSource::tab};
    EXPECT_EQ(meet.identity(), "com.google.Chrome#abc-defg-hij");
    // The log line says whether a key exists, as 1 or 0, and leaves out its value, while
    // identity() does contain it and so does not belong in a log.
    EXPECT_EQ(meet.logDescription(), "com.google.Chrome hasKey=1");

    // An empty key is no key: same identity as a call without one.
    const DetectedCall emptyKey{"Zoom", "us.zoom.xos", "", CallSource::window};
    // If the empty and the missing key gave different identities, such as a trailing # for one of
    // them, the same call could be taken for two.
    const DetectedCall noKey{"Zoom", "us.zoom.xos", std::nullopt, CallSource::window};
    EXPECT_EQ(emptyKey.identity(), "us.zoom.xos");
    EXPECT_EQ(emptyKey.identity(), noKey.identity());
    EXPECT_EQ(emptyKey.logDescription(), "us.zoom.xos hasKey=0");
}

TEST(CallServiceTests, NativeApplicationsAreFoundByPrefixWithTheNewerTeamsFirst) {
    struct Case {
        const char* process;
        std::optional<NativeMatch> expected;
    };
    // Order matters for Teams: com.microsoft.teams is itself a prefix of
    // com.microsoft.teams2.helper, so the longer id has to be tried first or the newer application
    // would be reported as the older one. The match carries the catalogue's id, not the process's:
    // us.zoom.CptHost gives us.zoom.xos.
    const Case cases[] = {
        {"us.zoom.xos", NativeMatch{CallService::zoom, "us.zoom.xos"}},
        {"us.zoom.CptHost", NativeMatch{CallService::zoom, "us.zoom.xos"}},
        {"com.microsoft.teams2.helper", NativeMatch{CallService::teams, "com.microsoft.teams2"}},
        {"com.microsoft.teams", NativeMatch{CallService::teams, "com.microsoft.teams"}},
        {"ru.yandex.desktop.telemost.helper",
         NativeMatch{CallService::telemost, "ru.yandex.desktop.telemost"}},
        {"ru.yandex.telemost", NativeMatch{CallService::telemost, "ru.yandex.telemost"}},
        {"com.hnc.Discord.helper.Renderer", NativeMatch{CallService::discord, "com.hnc.Discord"}},
        {"org.mozilla.firefox", std::nullopt},
        {"US.ZOOM.XOS", std::nullopt}, // the test is case-sensitive
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nativeForProcessBundleID(c.process), c.expected) << c.process;
    }
    EXPECT_EQ(displayName(CallService::telemost), "Телемост");
}

TEST(BrowserCatalogTests, HelperProcessesMapToTheirBrowser) {
    struct Case {
        const char* process;
        const char* browser; // nullptr: none
    };
    // Not every helper shares a prefix with its browser: the WebKit GPU process stands for Safari
    // and plugincontainer for Firefox. The WebKit prefix alone is not enough, since WebContent
    // maps to no browser.
    const Case cases[] = {
        {"com.apple.WebKit.GPU", "com.apple.Safari"},
        {"com.apple.Safari", "com.apple.Safari"},
        {"org.mozilla.plugincontainer", "org.mozilla.firefox"},
        {"com.google.Chrome.helper.Renderer", "com.google.Chrome"},
        {"ru.yandex.desktop.yandex-browser", "ru.yandex.desktop.yandex-browser"},
        {"com.apple.WebKit.WebContent", nullptr},
        {"us.zoom.xos", nullptr},
    };
    for (const auto& c : cases) {
        const auto* browser = BrowserCatalog::browser(c.process);
        if (c.browser == nullptr) {
            EXPECT_EQ(browser, nullptr) << c.process;
        } else {
            // Has to be fatal, because the next line dereferences the pointer.
            ASSERT_NE(browser, nullptr) << c.process;
            EXPECT_EQ(browser->bundleID, c.browser) << c.process;
        }
    }
}

TEST(BrowserCatalogTests, ScriptableBrowsersAreTheSixWithAScriptDialectInOrder) {
    const auto& scriptable = BrowserCatalog::scriptable();
    // Fatal as well: front() and back() on an empty list would be undefined behaviour.
    ASSERT_EQ(scriptable.size(), 6u);
    EXPECT_EQ(scriptable.front().bundleID, "com.google.Chrome");
    EXPECT_EQ(scriptable.back().scriptKind, BrowserCatalog::ScriptKind::safari);
    for (const auto& browser : scriptable) {
        EXPECT_NE(browser.bundleID, "org.mozilla.firefox");
    }
}

} // namespace
} // namespace velnor

/*
 * Runs X11Desktop against a server started by the XServer fixture, checking which processes it
 * lists and which titles it reads. Windows are put up by an XClient, while the desktop reads them
 * over a separate X11Connection, so what it sees has passed through the server. One server serves
 * the whole suite; client, connection and desktop are made anew for each test. Process ids are
 * mostly invented, with a different range in each test. The last test kills its server, so it
 * starts one of its own.
 */
#include "Platform/Fixtures/XServer.hpp"
#include "Platform/Host/LinuxAppIdentity.hpp"
#include "Platform/Host/X11Connection.hpp"
#include "Platform/Host/X11Desktop.hpp"
#include "Support/Text.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using Status = AccessibilityWindows::Status;

class X11DesktopTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new XServer();
        ASSERT_TRUE(server->start());
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    void SetUp() override {
        client = std::make_unique<XClient>(server->display());
        connection = X11Connection::open(server->display());
        // A fatal failure here makes gtest skip the test body, so tests use `desktop` without a
        // null check.
        ASSERT_TRUE(connection);
        desktop = std::make_unique<X11Desktop>(connection);
    }
    void TearDown() override {
        // Windows end with the client that made them.
        desktop.reset();
        connection.reset();
        client.reset();
    }

    // The titles a process's windows read as, in order; failures and windows without one as "-".
    std::vector<std::string> titles(std::int32_t pid) {
        // The one-second limit is for a server that answers; the paused-server test passes its own
        // shorter limit.
        const auto list = desktop->copyWindowTitles(pid, 1s);
        EXPECT_EQ(list.status, Status::success);
        std::vector<std::string> out;
        for (const auto& window : list.windows)
            out.push_back(window.status == Status::success && window.text ? *window.text : "-");
        return out;
    }

    static inline XServer* server = nullptr;
    std::unique_ptr<XClient> client;
    std::shared_ptr<X11Connection> connection;
    std::unique_ptr<X11Desktop> desktop;
};

TEST_F(X11DesktopTest, ListsEachProcessWithAWindowOnceWithTheBundleOfAKnownProgram) {
    struct Case {
        std::uint32_t pid;
        std::string instance;
        std::string windowClass;
        std::optional<std::string> bundleID;
    };
    // Every expected bundle must come from the window class, since these ids do not belong to
    // processes the test started.
    const std::vector<Case> cases{
        {4001, "zoom", "zoom", "us.zoom.xos"},
        {4002, "Navigator", "firefox-esr", "org.mozilla.firefox"},
        {4003, "google-chrome", "Google-chrome", "com.google.Chrome"},
        {4004, "discord", "discord", "com.hnc.Discord"},
        {4005, "teams-for-linux", "teams-for-linux", "com.microsoft.teams"},
        {4006, "xterm", "XTerm", std::nullopt},
        {4007, "", "", std::nullopt}, // no class at all
    };
    for (const auto& c : cases)
        client->show({.pid = c.pid, .instance = c.instance, .windowClass = c.windowClass});
    // Neither of these two windows may add an entry: `expected` is built from `cases` alone, seven
    // entries in the order the windows were shown.
    client->show({.pid = 4001, .instance = "zoom", .windowClass = "zoom"}); // a second Zoom window
    client->show({.instance = "zoom", .windowClass = "zoom"});              // names no process

    std::vector<RunningAppLike> expected;
    for (const auto& c : cases)
        expected.push_back({c.bundleID, std::int32_t(c.pid)});
    EXPECT_EQ(desktop->runningApps(), expected);
    EXPECT_TRUE(desktop->isProcessTrusted());
}

TEST_F(X11DesktopTest, AnUnknownWindowClassFallsBackToTheExecutable) {
    // Our own id is one whose executable name is known for sure. That name is the test program's,
    // so renaming the program means changing the expectation below.
    client->show({.pid = std::uint32_t(getpid()), .instance = "main", .windowClass = "Main"});
    // This test program is no meeting application, but its executable is read.
    EXPECT_EQ(executableName(getpid()), std::optional<std::string>("test_platform"));
    EXPECT_EQ(desktop->runningApps(), (std::vector<RunningAppLike>{{std::nullopt, getpid()}}));
    // The capital F does not prevent a match, and chromium gets no bundle although google-chrome
    // has one above.
    EXPECT_EQ(bundleIDForLinuxName("Firefox"), std::optional<std::string>("org.mozilla.firefox"));
    EXPECT_EQ(bundleIDForLinuxName("chromium"), std::nullopt);
}

TEST_F(X11DesktopTest, ReadsEachWindowsTitleOfTheProcessAsText) {
    const std::string cut = "Встреча"; // two bytes per letter, so a cut can split one
    std::string huge;
    // Each round adds 14 bytes (seven letters of two), so the loop stops after 74899 rounds at
    // 1048586 bytes, just past a megabyte.
    while (huge.size() < 1024 * 1024)
        huge += cut;
    struct Case {
        XClient::Window window;
        std::string read;
    };
    // The order of preference shows here: a netName wins over name, but an empty one counts as
    // absent and name is used. Bytes that are not UTF-8 are replaced one by one, so \xff\xfe gives
    // two U+FFFD marks.
    const std::vector<Case> cases{
        {{.netName = "Zoom Meeting", .name = "old name"}, "Zoom Meeting"},
        {{.name = "Caf\xe9"}, "Café"}, // WM_NAME is Latin-1
        {{.netName = "Звонок"}, "Звонок"},
        {{.netName = "bad \xff\xfe bytes"}, "bad \uFFFD\uFFFD bytes"},
        {{.netName = "", .name = "fallback"}, "fallback"},
        {{}, "-"}, // no title at all
    };
    // Copied, not referenced, because `cases` is const and the process id is filled in here.
    for (auto c : cases) {
        c.window.pid = 4100;
        client->show(c.window);
    }
    client->show({.pid = 4101, .netName = "another process"});

    std::vector<std::string> expected;
    for (const auto& c : cases)
        expected.push_back(c.read);
    EXPECT_EQ(titles(4100), expected);
    EXPECT_EQ(titles(4102), std::vector<std::string>{}); // no windows: an empty list

    // A megabyte title comes back cut to whole characters.
    const auto big = client->show({.pid = 4103, .netName = huge});
    const auto read = titles(4103);
    // Must be fatal: the checks below index read[0].
    ASSERT_EQ(read.size(), 1u);
    EXPECT_LE(read[0].size(), X11Desktop::kMaxTitleBytes);
    // Dropping half a two-byte letter costs one byte, so a title far below the limit would mean
    // more was lost than the cut needs.
    EXPECT_GE(read[0].size(), X11Desktop::kMaxTitleBytes - 4);
    EXPECT_TRUE(text::isValidUtf8(read[0]));
    // U+FFFD is itself valid UTF-8, so the validity check alone would not notice a split letter
    // that had been replaced.
    EXPECT_EQ(read[0].find("\uFFFD"), std::string::npos);
    EXPECT_TRUE(huge.starts_with(read[0]));

    // A changed title is read as it is now.
    client->setNetName(big, "Teams Meeting");
    EXPECT_EQ(titles(4103), std::vector<std::string>{"Teams Meeting"});
}

TEST_F(X11DesktopTest, AWindowThatClosesIsLeftOut) {
    const auto first = client->show({.pid = 4200, .netName = "first"});
    const auto second = client->show({.pid = 4200, .netName = "second"});
    // Closed, but the window manager's list still names it: as when it closes while being read.
    client->close(first, /*stayListed=*/true);
    // The closed window must vanish altogether; reported as a failed one, it would appear here as
    // "-".
    EXPECT_EQ(titles(4200), std::vector<std::string>{"second"});
    // The process stays listed because its second window is still open.
    EXPECT_EQ(desktop->runningApps(), (std::vector<RunningAppLike>{{std::nullopt, 4200}}));
    client->close(second);
    EXPECT_EQ(titles(4200), std::vector<std::string>{});
}

TEST_F(X11DesktopTest, AServerThatDoesNotAnswerIsATimeOut) {
    client->show({.pid = 4300, .netName = "Zoom Meeting"});
    // Until resume() the checks must stay non-fatal: an ASSERT that returned early would leave the
    // suite's shared server paused for the tests after this one.
    server->pause();
    const auto list = desktop->copyWindowTitles(4300, 200ms);
    EXPECT_EQ(list.status, Status::cannotComplete);
    // runningApps() returns no status, so a silent server looks the same as one without windows.
    EXPECT_EQ(desktop->runningApps(), std::vector<RunningAppLike>{});
    server->resume();
    // The same connection must work again after the time-out, with the unanswered requests not
    // upsetting the next read.
    EXPECT_EQ(titles(4300), std::vector<std::string>{"Zoom Meeting"});
}

TEST(X11DesktopWithoutServer, AServerThatGoesAwayDisablesReading) {
    XServer server;
    ASSERT_TRUE(server.start());
    XClient client(server.display());
    client.show({.pid = 4400, .instance = "zoom", .windowClass = "zoom", .netName = "Zoom Meeting"});
    auto connection = X11Connection::open(server.display());
    ASSERT_TRUE(connection);
    X11Desktop desktop(connection);
    // Proves that reading worked before the kill, so the empty list afterwards is due to the lost
    // server.
    ASSERT_EQ(desktop.runningApps().size(), 1u);

    server.kill();
    const auto list = desktop.copyWindowTitles(4400, 1s);
    // A lost server is told apart from a slow one, which gives cannotComplete.
    EXPECT_EQ(list.status, Status::apiDisabled);
    EXPECT_EQ(desktop.runningApps(), std::vector<RunningAppLike>{});
    EXPECT_FALSE(connection->isAlive());
}

} // namespace
} // namespace velnor

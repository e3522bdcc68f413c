/*
 * Checks the list of recording processes against real recording clients that the server fixture
 * starts. A test starts a client, waits until its process id shows up in the list, and then
 * compares the whole entry: the pid, a bundle identifier where the program's name has one, and a
 * flag that is true. A list can also be given a pid to leave out, and over an offline connection
 * it is empty.
 */
#include "Platform/Fixtures/PulseServer.hpp"
#include "Platform/Host/PulseAudioProcessList.hpp"
#include "Platform/Host/PulseConnection.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;

class PulseAudioProcessListTest : public PulseServerTest {
protected:
    void SetUp() override {
        connection = PulseConnection::connect({.server = server->address()});
        ASSERT_TRUE(connection);
        list = std::make_unique<PulseAudioProcessList>(*connection);
    }
    void TearDown() override {
        server->stopRecording();
        // The list was built on *connection, so it goes before the connection does.
        list.reset();
        connection.reset();
    }

    // Looks an entry up by pid, so a test can ask about one recorder while others are listed too;
    // nullopt means not listed yet.
    std::optional<AudioProcessInfo> entry(pid_t pid) {
        for (const auto& process : list->processes())
            if (process.pid == pid)
                return process;
        return std::nullopt;
    }

    // A copy of the recording client under a meeting application's name.
    std::string recorderNamed(const std::string& name) {
        const auto copy = server->folder() / name;
        std::filesystem::copy_file("/usr/bin/parecord", copy,
                                   std::filesystem::copy_options::overwrite_existing);
        return copy.string();
    }

    std::unique_ptr<PulseConnection> connection;
    std::unique_ptr<PulseAudioProcessList> list;
};

TEST_F(PulseAudioProcessListTest, NamesEachProcessThatRecordsAndItsApplication) {
    EXPECT_EQ(list->processes(), std::vector<AudioProcessInfo>{});
    struct Case {
        std::string program;
        std::optional<std::string> bundleID;
    };
    const std::vector<Case> cases{
        {"parecord", std::nullopt},
        {recorderNamed("zoom"), "us.zoom.xos"},
        {recorderNamed("firefox-esr"), "org.mozilla.firefox"},
    };
    for (const auto& c : cases) {
        const pid_t pid = server->record("mic.monitor", c.program);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(eventually([&] { return entry(pid).has_value(); })) << c.program;
        EXPECT_EQ(entry(pid), (AudioProcessInfo{pid, c.bundleID, true})) << c.program;
    }
}

TEST_F(PulseAudioProcessListTest, LeavesOutTheOwnProcesssRecording) {
    const pid_t own = server->record("mic.monitor");
    const pid_t other = server->record("mic.monitor");
    // Both must show in the unfiltered list first; otherwise the missing own entry below could
    // just mean that its recording had not begun.
    ASSERT_TRUE(eventually([&] { return entry(own) && entry(other); }));
    // Seen from the first recorder, only the second one records.
    PulseAudioProcessList fromOwn(*connection, own);
    EXPECT_EQ(fromOwn.processes(), (std::vector<AudioProcessInfo>{{other, std::nullopt, true}}));
}

TEST(PulseAudioProcessListWithoutServer, AnswersNothing) {
    auto offline = PulseConnection::offline();
    PulseAudioProcessList list(*offline);
    EXPECT_EQ(list.processes(), std::vector<AudioProcessInfo>{});
}

} // namespace
} // namespace velnor

// A recording survives its process being killed at any point of its life: the application runs as a
// program of its own on the simulated Mac (tests/App/Fixtures/RecoveryChild.cpp), is killed with SIGKILL
// at a point, and the next launch on the same home, more than a minute later, delivers its transcript
// under the recording's own client job id.

#include "App/Meeting/MeetingCoordinator.hpp"
#include "App/Shell/AppDelegateFixture.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Services/Processing/ProcessingQueue.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Services/Storage/RecordingIdentity.hpp"
#include "Services/Storage/StorageLocations.hpp"
#include "Support/Async.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace velnor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct KillPoint {
    const char* name;
    // The server refuses transcripts while the first run lives, so that one stays queued.
    bool refuseTranscripts = false;
    // The server had it before the kill, so the next launch may send it once more.
    bool mayRepeat = false;
};

// The first line the child prints, or none when it ended or said nothing within the time.
struct Halted {
    pid_t pid = -1;
    std::optional<std::string> line;
};

Halted runUntilHalted(const std::vector<std::string>& args, std::chrono::seconds limit) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    // Killed, it leaves its memory to the system; the sanitizer's leak report would only be noise.
    env.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    std::vector<char*> argv, envp;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    Halted halted{pid, std::nullopt};
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd wait{out[0], POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buffer[256];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (const auto end = text.find('\n'); end != std::string::npos)
        halted.line = text.substr(0, end);
    return halted;
}

class CrashRecovery : public DelegateApp, public ::testing::WithParamInterface<KillPoint> {
protected:
    // Where each recording's microphone track is or was: after the merge only the mixed file is left,
    // and the recording's id is still that of its microphone track.
    std::set<fs::path> recordings() const {
        std::set<fs::path> found;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(environment->storage().recordingsDirectory(), ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            for (const std::string suffix : {"_mic.caf", "_merged.m4a"})
                if (name.ends_with(suffix))
                    found.insert(it->path().parent_path() /
                                 (name.substr(0, name.size() - suffix.size()) + "_mic.caf"));
        }
        return found;
    }

    std::size_t transcriptsWith(const std::string& id) const {
        std::size_t count = 0;
        for (const auto& transcript : server.transcripts())
            count += transcript.body.find(id) != std::string::npos;
        return count;
    }

    // Lets work on real threads (recognition, the model probe, the server) answer while mock time moves
    // at about its own pace.
    bool settleReal(const std::function<bool()>& done) {
        for (int step = 0; step < 1200 && !done(); ++step) {
            clock().advance(100ms);
            clock().runUntil(done, 100ms);
        }
        return done();
    }
};

TEST_P(CrashRecovery, TheNextLaunchDeliversTheRecordingUnderItsOwnId) {
    const KillPoint point = GetParam();
    if (point.refuseTranscripts)
        server.script("POST", "/api/v1/transcript", testserver::Answer::json(503, R"({"detail":"busy"})"));
    const Halted halted =
        runUntilHalted({VELNOR_RECOVERY_CHILD, simulated.home.path().string(),
                        (simulated.home.root() / "tmp").string(), server.baseURL().toString(), point.name},
                       300s);
    if (halted.pid > 0) {
        ::kill(halted.pid, SIGKILL);
        int status = 0;
        ::waitpid(halted.pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    ASSERT_TRUE(halted.line) << "the first run never reached its point";
    std::istringstream said(*halted.line);
    std::string at, where;
    std::int64_t childSeconds = 0;
    said >> at >> where >> childSeconds;
    ASSERT_EQ(where, point.name);
    const std::size_t before = server.transcripts().size();
    EXPECT_EQ(before, point.mayRepeat ? 1u : 0u);
    server.clearScripts();

    // The same home, with the clock well past the quiet time of the tracks last written.
    build();
    const Date killedAt{std::chrono::seconds(childSeconds)};
    clock().setNow(std::max(killedAt, std::chrono::system_clock::now()) + 2min);
    AppDelegate& delegate = makeDelegate();
    SettingsManager& settings = delegate.settings();
    auto stored = spawn(clock(), settings.storeDeviceToken("device-token"));
    ASSERT_TRUE(settle([&] { return stored.isDone(); }, 5s));
    settings.userName().set("Анна");
    settings.setupCompleted().set(true);
    const std::set<fs::path> found = recordings();
    ASSERT_EQ(found.size(), 1u);
    const std::string id = RecordingIdentity::clientJobIDForAudioURL(*found.begin()).toString();

    delegate.applicationDidFinishLaunching();
    // A kill after the server's answer leaves the transcript waiting beside the recording: it goes again.
    const bool arrived = settleReal([&] {
        return transcriptsWith(id) == before + 1 &&
               delegate.coordinator().processingQueue().jobs().get().empty() &&
               environment->pendingTranscripts().peek().empty();
    });
    if (!point.mayRepeat) {
        EXPECT_TRUE(arrived) << delegate.coordinator().lastFailure().get().value_or("");
    }
    pass(5s);
    // Every copy the server holds is this recording's, under its id; only a kill after the server's
    // answer may have it sent twice.
    EXPECT_EQ(transcriptsWith(id), server.transcripts().size());
    if (point.mayRepeat) {
        EXPECT_LE(server.transcripts().size(), 2u);
    } else {
        EXPECT_EQ(server.transcripts().size(), 1u);
    }
    delegate.terminate();
}

INSTANTIATE_TEST_SUITE_P(KillPoints, CrashRecovery,
                         ::testing::Values(KillPoint{"recording"}, KillPoint{"stopped"},
                                           KillPoint{"recognising"}, KillPoint{"merged"},
                                           KillPoint{"queued", true}, KillPoint{"answered", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace velnor

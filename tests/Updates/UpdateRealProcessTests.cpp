// The application replacing itself in real processes. The update fixture program
// (Fixtures/UpdateFixtureApp.cpp: the composition root's graph and the delegate on the simulated Mac, with
// the real reporter, controller, transport, archive tool, signatures, swapper and relauncher) runs from
// signed bundles installed at ~/Applications/Velnor.app of a sandbox home, against the HTTPS test server.
// Each bundle's program is a launcher of that one fixture program, so a release stays a few kilobytes.
// Every process the fixture's relauncher starts becomes a child of this test (a subreaper), so the test
// reaps each and ends whatever is left by its process id.

#include "Platform/Fixtures/ChildProcess.hpp"
#include "Platform/Host/ManifestCodeSignatures.hpp"
#include "Platform/Host/PosixChildProcesses.hpp"
#include "Platform/Host/XdgSystemFolders.hpp"
#include "Services/Log/VelLog.hpp"
#include "Support/Crypto.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/SignedBundle.hpp"
#include "Support/Fixtures/TestSigner.hpp"
#include "Support/Url.hpp"
#include "Updates/UpdateFileSystem.hpp"
#include "Updates/UpdatePaths.hpp"
#include "Updates/UpdateProcess.hpp"
#include "test-server/TestCertificates.hpp"
#include "test-server/TestServer.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestSigner;
using testserver::Answer;
using testserver::TestServer;

const std::string identifier = "com.velnor.app";
// A day and an hour: the offer has waited long enough for an ordinary install.
constexpr int quietAfterStaging = 90'000;

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Outside processes answer in their own time: a condition is awaited with a generous bound for a loaded
// machine.
bool eventually(const std::function<bool()>& holds, std::chrono::seconds bound = 180s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// One process of the fixture, from its start event on.
struct FixtureRun {
    std::string version;
    pid_t pid = -1;
    std::string previous;
    std::vector<std::string> events;

    bool has(const std::string& event) const {
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    bool hasPrefix(const std::string& prefix) const {
        return std::any_of(events.begin(), events.end(),
                           [&](const std::string& event) { return event.starts_with(prefix); });
    }
    // Where `event` is among the events; none when absent.
    std::optional<std::size_t> at(const std::string& event) const {
        const auto it = std::find(events.begin(), events.end(), event);
        if (it == events.end())
            return std::nullopt;
        return static_cast<std::size_t>(it - events.begin());
    }
};

class UpdateRealProcessTest : public ::testing::Test {
protected:
    UpdateRealProcessTest() {
        // The relaunched copies are started by a shell whose parent has gone: they become ours to reap.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        fs::create_directories(home / "tmp");
        put(rootFile, root.certificatePEM);
        server.start();
    }

    ~UpdateRealProcessTest() override {
        endEveryProcess();
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        server.stop();
    }

    TestServer::Options httpsOptions() const {
        TestServer::Options options;
        options.tls = TestServer::Options::Tls{certificates.certificate, certificates.privateKey};
        return options;
    }

    ManifestCodeSignatures::SignOptions team() const {
        return testing::signedByTeam(teamSigner, root, identifier, "VELNOR1234");
    }

    // A release of `version`, signed by the team: its program starts the fixture with this bundle, and
    // with `crashing` it ends the process right after the launch check.
    fs::path makeBundle(const fs::path& app, const std::string& version, const std::string& build,
                        bool crashing = false) const {
        const nlohmann::json info = {{"CFBundleIdentifier", identifier},
                                     {"CFBundleShortVersionString", version},
                                     {"CFBundleVersion", build},
                                     {"CFBundleExecutable", "velnor"},
                                     {"VelnorServerURL", server.baseURL().toString()}};
        const fs::path program = app / "Contents" / "MacOS" / "velnor";
        const fs::path archiveTool = app / "Contents" / "MacOS" / "velnor-archive-tool";
        put(app / "Contents" / "Info.json", info.dump());
        put(program, "#!/bin/sh\n"
                     "VELNOR_BUNDLE_DIR=$(cd \"$(dirname \"$0\")/../..\" && pwd -P)\n"
                     "export VELNOR_BUNDLE_DIR\n"
                     "exec '" VELNOR_UPDATE_FIXTURE "'" +
                         std::string(crashing ? " --crash-after-launch-check" : "") + "\n");
        fs::copy_file(VELNOR_ARCHIVE_TOOL, archiveTool, fs::copy_options::overwrite_existing);
        // Modes as a release packs them: the seal compares them after unpacking.
        fs::permissions(app / "Contents" / "Info.json", static_cast<fs::perms>(0644));
        fs::permissions(program, static_cast<fs::perms>(0755));
        fs::permissions(archiveTool, static_cast<fs::perms>(0755));
        ManifestCodeSignatures::sign(app, team());
        return app;
    }

    void install(const std::string& version, const std::string& build) const {
        makeBundle(installed, version, build);
    }

    // Packs a release as the build does and serves it; answers the archive's digest.
    std::string publish(const std::string& version, const std::string& build, bool crashing = false) {
        const fs::path top = folder / ("release-" + version);
        makeBundle(top / "Velnor.app", version, build, crashing);
        const fs::path zip = folder / ("Velnor-" + version + ".zip");
        UpdateProcess::run(processes, VELNOR_ARCHIVE_TOOL, {"zip", zip.string(), top.string()}, 600);
        server.script("GET", "/downloads/Velnor-" + version + ".zip", Answer::fileAt(zip));
        return crypto::sha256Hex(LocalUpdateFileSystem().read(zip));
    }

    void offer(const std::string& version, std::int64_t build, const std::string& sha256) {
        const nlohmann::json feed = {{"platform", "mac"},
                                     {"latest", version},
                                     {"build", build},
                                     {"url", server.urlFor("/downloads/Velnor-" + version + ".zip")},
                                     {"sha256", sha256},
                                     {"rollout", {{"version", version}, {"percent", 100}}},
                                     {"blocked", nlohmann::json::array()},
                                     {"source", "db"}};
        server.setVersionFeed(feed.dump());
    }

    std::size_t downloadsOf(const std::string& version) const {
        return server.requests("GET", "/downloads/Velnor-" + version + ".zip").size();
    }

    // Starts the installed copy as the user does.
    pid_t start() {
        std::vector<std::string> environment{
            "PATH=/usr/bin:/bin",
            "HOME=" + home.string(),
            "VELNOR_FIXTURE_LOG=" + events.string(),
            "VELNOR_FIXTURE_TLS_AUTHORITY=" + certificates.authority.string(),
            "VELNOR_FIXTURE_SIGNING_ROOT=" + rootFile.string(),
            "VELNOR_FIXTURE_QUIET_AFTER_STAGING=" + std::to_string(quietAfterStaging),
        };
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* value = std::getenv(name))
                environment.push_back(std::string(name) + "=" + value);
        const pid_t pid =
            spawnProcess({(installed / "Contents" / "MacOS" / "velnor").string()}, environment, output);
        EXPECT_GT(pid, 0) << readText(output);
        return pid;
    }

    // The process's end as waitpid tells it; none when it did not end within the bound.
    static std::optional<int> reap(pid_t pid) {
        int status = 0;
        if (pid <= 0 || !eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }))
            return std::nullopt;
        return status;
    }

    // The fixture's processes in the order they started.
    std::vector<FixtureRun> runs() const {
        std::vector<FixtureRun> result;
        std::istringstream lines(readText(events));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.starts_with("start ")) {
                FixtureRun run;
                std::istringstream fields(line.substr(6));
                std::string pid;
                std::string previous;
                fields >> run.version >> pid >> previous;
                run.pid = static_cast<pid_t>(std::stol(pid.substr(pid.find('=') + 1)));
                run.previous = previous.substr(previous.find('=') + 1);
                result.push_back(std::move(run));
            } else if (!result.empty()) {
                result.back().events.push_back(line);
            }
        }
        return result;
    }

    std::optional<FixtureRun> lastRun() const {
        auto all = runs();
        if (all.empty())
            return std::nullopt;
        return all.back();
    }

    // The values of the query item `name` the server's polls carried, in order.
    std::vector<std::string> polled(const std::string& name) const {
        std::vector<std::string> values;
        for (const auto& request : server.requests("GET", "/api/v1/poll"))
            if (const auto url = Url::parse("https://host/?" + request.query))
                for (const auto& item : url->queryItems())
                    if (item.name == name && item.value)
                        values.push_back(*item.value);
        return values;
    }

    // The application's structured log records of `event`, from every process.
    std::vector<nlohmann::json> logged(const std::string& event) const {
        const auto file = VelLog::logFileLocation(folders, false, true, "");
        std::vector<nlohmann::json> records;
        if (!file)
            return records;
        std::istringstream lines(readText(*file));
        std::string line;
        while (std::getline(lines, line)) {
            const auto record = nlohmann::json::parse(line, nullptr, false);
            if (record.is_object() && record.value("event", "") == event)
                records.push_back(record.value("context", nlohmann::json::object()));
        }
        return records;
    }

    static std::string versionIn(const fs::path& app) {
        const auto info = nlohmann::json::parse(readText(app / "Contents" / "Info.json"), nullptr, false);
        return info.is_object() ? info.value("CFBundleShortVersionString", "") : "";
    }

    std::string report() const { return readText(events) + "\n--- output ---\n" + readText(output); }

    // Ends every process of this test's sandbox still there (by its id) and reaps it.
    void endEveryProcess() const {
        const std::string mark = "VELNOR_FIXTURE_LOG=" + events.string();
        for (int round = 0; round < 3; ++round) {
            for (const auto& entry : fs::directory_iterator("/proc")) {
                const std::string name = entry.path().filename();
                if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
                    continue;
                const std::string stat = readText(entry.path() / "stat");
                const auto end = stat.rfind(") ");
                if (end == std::string::npos)
                    continue;
                std::istringstream fields(stat.substr(end + 2));
                std::string state;
                pid_t parent = 0;
                fields >> state >> parent;
                if (parent != ::getpid())
                    continue;
                std::string environ = readText(entry.path() / "environ");
                std::replace(environ.begin(), environ.end(), '\0', '\n');
                if (environ.find(mark + "\n") == std::string::npos && state != "Z")
                    continue;
                pid_t pid = static_cast<pid_t>(std::stol(name));
                endProcess(pid);
            }
        }
    }

    TempFolder folder;
    // Without links on the way: the launcher names its bundle by its physical path.
    const fs::path home = fs::canonical(folder.path()) / "home";
    const fs::path installed = home / "Applications" / "Velnor.app";
    const fs::path events = folder / "events.log";
    const fs::path output = folder / "output.log";
    const fs::path rootFile = folder / "root.pem";
    const testserver::TestCertificates certificates = testserver::TestCertificates::create(folder.path());
    TestServer server{httpsOptions()};
    PosixChildProcesses processes;
    TestSigner root = TestSigner::authority("Velnor Stand-in Root");
    TestSigner teamSigner = root.issue("Velnor Team", "VELNOR1234");
    // The fixture's folders, as it derives them from its home.
    XdgSystemFolders folders{home, {{"TMPDIR", (home / "tmp").string()}}, "tester", "Test User"};
    const UpdatePaths paths = UpdatePaths::standard(folders, true);
};

TEST_F(UpdateRealProcessTest, AnUpdateIsInstalledAtAQuietMomentAndStartsOnceTheOldProcessHasGone) {
    install("1.4.0", "6");
    offer("1.5.0", 7, publish("1.5.0", "7"));

    const pid_t first = start();
    const auto ended = reap(first);
    ASSERT_TRUE(ended) << report();
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << "the normal way out\n" << report();

    // The new version reports where it came from with its first poll and offers its banner.
    ASSERT_TRUE(eventually([&] {
        const auto run = lastRun();
        return run && run->version == "1.5.0" && run->has("just-installed cleared") &&
               !polled("updated_from").empty();
    })) << report();
    const auto all = runs();
    ASSERT_EQ(all.size(), 2u) << report();
    const FixtureRun& old = all[0];
    const FixtureRun& updated = all[1];
    EXPECT_EQ(old.version, "1.4.0");
    EXPECT_EQ(old.pid, first);
    // Staged first; installed only once the clock had moved a day on and the screen was locked.
    const auto staged = old.at("staged 1.5.0");
    const auto quiet = old.at("quiet " + std::to_string(quietAfterStaging));
    ASSERT_TRUE(staged && quiet) << report();
    EXPECT_LT(*staged, *quiet);
    EXPECT_TRUE(old.hasPrefix("banner 1.5.0 — обновление Velnor")) << report();
    EXPECT_EQ(old.events.back(), "exit 1.4.0 pid=" + std::to_string(first)) << report();
    const auto installs = logged("updateInstalled");
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0].value("from", ""), "1.4.0 (6)");
    EXPECT_EQ(installs[0].value("to", ""), "1.5.0 (7)");
    EXPECT_EQ(installs[0].value("path", ""), "silent");
    EXPECT_EQ(installs[0].value("trigger", ""), "locked");

    EXPECT_EQ(updated.previous, "gone") << "started only after the old process had ended";
    EXPECT_TRUE(updated.has("just-installed 1.5.0 rollback=0")) << report();
    EXPECT_EQ(versionIn(installed), "1.5.0");
    EXPECT_EQ(versionIn(paths.previousBundle()), "1.4.0");
    EXPECT_EQ(polled("updated_from").front(), "1.4.0 (6)");
    EXPECT_TRUE(polled("rolled_back_from").empty());
    EXPECT_EQ(downloadsOf("1.5.0"), 1u);
}

TEST_F(UpdateRealProcessTest, AVersionThatCrashesAtEachStartIsPutBackAtTheThirdAndNotOfferedAgain) {
    install("1.5.0", "7");
    offer("1.6.0", 8, publish("1.6.0", "8", /*crashing=*/true));

    // Installed the same way, 1.6.0 is started by the relauncher and ends uncleanly.
    const pid_t before = start();
    const auto beforeEnded = reap(before);
    ASSERT_TRUE(beforeEnded) << report();
    EXPECT_TRUE(WIFEXITED(*beforeEnded) && WEXITSTATUS(*beforeEnded) == 0) << report();
    ASSERT_TRUE(eventually([&] { return runs().size() == 2; })) << report();
    const auto expectCrash = [&](pid_t pid) {
        const auto status = reap(pid);
        ASSERT_TRUE(status) << report();
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT) << report();
    };
    expectCrash(runs()[1].pid);
    EXPECT_EQ(versionIn(installed), "1.6.0");
    EXPECT_EQ(versionIn(paths.previousBundle()), "1.5.0");

    // The user starts it again: it ends the same way.
    const pid_t second = start();
    expectCrash(second);
    ASSERT_EQ(runs().size(), 3u) << report();
    EXPECT_EQ(runs()[2].version, "1.6.0");

    // The third start puts 1.5.0 back and relaunches it, which tells the server and the user.
    const pid_t third = start();
    const auto thirdEnded = reap(third);
    ASSERT_TRUE(thirdEnded) << report();
    EXPECT_TRUE(WIFEXITED(*thirdEnded) && WEXITSTATUS(*thirdEnded) == 0) << report();
    ASSERT_TRUE(eventually([&] {
        const auto run = lastRun();
        return run && run->version == "1.5.0" && run->has("alive 2") &&
               run->hasPrefix("banner Velnor возвращён") && !polled("rolled_back_from").empty();
    })) << report();

    const auto all = runs();
    ASSERT_EQ(all.size(), 5u) << report();
    for (std::size_t crashed : {1u, 2u}) {
        EXPECT_EQ(all[crashed].version, "1.6.0");
        EXPECT_EQ(all[crashed].events.back(), "crash") << "right after the launch check";
    }
    const FixtureRun& rollingBack = all[3];
    EXPECT_EQ(rollingBack.version, "1.6.0");
    EXPECT_FALSE(rollingBack.has("crash")) << "the launch ended at the check";
    EXPECT_EQ(rollingBack.events.back(), "exit 1.6.0 pid=" + std::to_string(third));
    const auto rollbacks = logged("updateCrashLoopRollback");
    ASSERT_EQ(rollbacks.size(), 1u) << report();
    EXPECT_EQ(rollbacks[0].value("from", ""), "1.6.0 (8)");
    EXPECT_EQ(rollbacks[0].value("to", ""), "1.5.0 (7)");

    const FixtureRun& restored = all[4];
    EXPECT_EQ(restored.previous, "gone");
    EXPECT_EQ(versionIn(installed), "1.5.0");
    EXPECT_FALSE(fs::exists(paths.previousBundle())) << "the version left is not kept";
    EXPECT_EQ(polled("rolled_back_from"), std::vector<std::string>{"1.6.0 (8)"});
    EXPECT_TRUE(polled("updated_from").empty()) << "the roll-back took the place of the unreported update";
    EXPECT_TRUE(restored.has("just-installed 1.5.0 rollback=1")) << report();
    EXPECT_TRUE(restored.has("banner Velnor возвращён к версии 1.5.0 | Если что-то не так — обратитесь к "
                             "администратору."))
        << report();
    // The feed still names 1.6.0; two minutes on, nothing fetched, staged or announced.
    EXPECT_TRUE(restored.hasPrefix("assessment available 1.6.0")) << report();
    EXPECT_FALSE(restored.hasPrefix("staged ")) << report();
    EXPECT_FALSE(restored.hasPrefix("banner 1.6.0")) << report();
    EXPECT_EQ(downloadsOf("1.6.0"), 1u);
}

} // namespace
} // namespace velnor

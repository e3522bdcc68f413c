// The relaunch handed to a waiting shell, run by a stand-in application program against a fixture
// bundle whose program records whether the process that asked for the relaunch was still there.

#include "Platform/Fixtures/ChildProcess.hpp"
#include "Platform/Host/ProcessAppRelauncher.hpp"
#include "Support/Fixtures/TempHome.hpp"

#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace velnor {
namespace {

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The restarted program and the waiting shell are outside processes: their results are awaited, with a
// generous bound.
bool awaitFile(const std::filesystem::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::filesystem::exists(path);
}

TEST(ProcessAppRelauncherTest, TheProgramComesFromTheBundlesInformationKeys) {
    TempHome home;
    struct Case {
        const char* name;
        const char* info; // none: no Info.json
        const char* program;
    };
    const Case cases[] = {
        {"named", R"({"CFBundleExecutable": "Velnor Test"})", "Velnor Test"},
        {"no information file", nullptr, "velnor"},
        {"no key", R"({"CFBundleName": "Velnor"})", "velnor"},
        {"empty", R"({"CFBundleExecutable": ""})", "velnor"},
        {"not text", R"({"CFBundleExecutable": 7})", "velnor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bundle = home.path() / (std::string(c.name) + ".app");
        std::filesystem::create_directories(bundle / "Contents");
        if (c.info)
            std::ofstream(bundle / "Contents/Info.json") << c.info;
        EXPECT_EQ(ProcessAppRelauncher::executable(bundle), bundle / "Contents/MacOS" / c.program);
    }
}

// A stand-in application (velnor-relaunch-child) calls the real relauncher on a bundle whose program
// writes "gone" or "running" for the process that asked, as its start record.
class RelaunchProgramTest : public ::testing::Test {
protected:
    RelaunchProgramTest() {
        // Spaces and quotes in the path reach the shell only as $0.
        bundle = home.path() / "Velnor \"test\" $(app).app";
        std::filesystem::create_directories(bundle / "Contents/MacOS");
        std::ofstream(bundle / "Contents/Info.json") << R"({"CFBundleExecutable": "Velnor Start"})";
        const auto program = bundle / "Contents/MacOS/Velnor Start";
        std::ofstream(program) << "#!/bin/sh\n"
                               << "s=; read -r s </proc/$RELAUNCH_PARENT/stat 2>/dev/null; s=${s##*) }\n"
                               << "case $s in ''|Z*) state=gone;; *) state=running;; esac\n"
                               << "echo $state > '" << started.string() << ".tmp'\n"
                               << "mv '" << started.string() << ".tmp' '" << started.string() << "'\n";
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }
    ~RelaunchProgramTest() override { endProcess(child); }

    void startChild(const std::string& shell, const std::string& giveUpMs, const std::string& mode) {
        child =
            spawnProcess({VELNOR_RELAUNCH_CHILD, bundle.string(), terminated.string(), shell, giveUpMs, mode},
                         {"PATH=/usr/bin:/bin"}, home.path() / "child.log");
        ASSERT_GT(child, 0);
    }

    // Reaps the stand-in application; its exit status 0 says it ended through its termination path.
    void expectTerminatedAndReap() {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        child = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << contents(home.path() / "child.log");
        EXPECT_EQ(contents(terminated), "terminated\n");
    }

    TempHome home;
    std::filesystem::path bundle;
    std::filesystem::path started = home.path() / "started";
    std::filesystem::path terminated = home.path() / "terminated";
    pid_t child = -1;
};

// The test holds the exited application unreaped until the new copy has started: the wait must see
// an exited process even while its parent has not collected it.
TEST_F(RelaunchProgramTest, TheBundleStartsOnlyAfterTheAskingProcessHasExitedEvenUnreaped) {
    startChild("/bin/sh", "60000", "exit");
    ASSERT_TRUE(awaitFile(started)) << "the new copy never started";
    EXPECT_EQ(contents(started), "gone\n");
    expectTerminatedAndReap();
}

TEST_F(RelaunchProgramTest, AnApplicationThatDoesNotQuitGetsItsNewCopyAfterTheWaitIsGivenUp) {
    startChild("/bin/sh", "600", "stay");
    ASSERT_TRUE(awaitFile(started));
    EXPECT_EQ(contents(started), "running\n");
    ASSERT_TRUE(awaitFile(terminated));
    EXPECT_EQ(contents(terminated), "terminated\n");
}

TEST_F(RelaunchProgramTest, AShellThatCannotStartStillEndsTheApplication) {
    startChild((home.path() / "no-such-shell").string(), "60000", "exit");
    expectTerminatedAndReap();
}

} // namespace
} // namespace velnor

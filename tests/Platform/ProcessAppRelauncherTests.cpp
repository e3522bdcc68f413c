// The relaunch handed to a waiting shell, against a real bundle whose program records whether the
// process that asked for the relaunch was gone when it started.

#include "Platform/Host/ProcessAppRelauncher.hpp"
#include "Support/Fixtures/TempHome.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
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

TEST(ProcessAppRelauncherTest, TheScriptWaitsForThisProcessThenStartsTheBundleGivenAsItsArgument) {
    EXPECT_EQ(
        ProcessAppRelauncher::script(4242, "velnor"),
        "while /bin/kill -0 4242 2>/dev/null; do /bin/sleep 0.3; done; exec \"$0/Contents/MacOS/velnor\"");
}

TEST(ProcessAppRelauncherTest, TheBundleStartsOnlyAfterTheAskingProcessHasExited) {
    TempHome home;
    // Spaces and quotes in the path reach the shell only as $0.
    const auto bundle = home.path() / "Velnor \"test\" $(app).app";
    std::filesystem::create_directories(bundle / "Contents/MacOS");
    const auto marker = home.path() / "started";
    const auto program = bundle / "Contents/MacOS/velnor";
    std::ofstream(program)
        << "#!/bin/sh\n"
        << "if /bin/kill -0 \"$RELAUNCH_PARENT\" 2>/dev/null; then state=alive; else state=gone; fi\n"
        << "echo \"$state\" > \"" << marker.string() << ".tmp\"\n"
        << "mv \"" << marker.string() << ".tmp\" \"" << marker.string() << "\"\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("RELAUNCH_PARENT", std::to_string(getpid()).c_str(), 1);
        bool terminated = false;
        ProcessAppRelauncher([&terminated] { terminated = true; }).relaunch(bundle);
        _exit(terminated ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the application was asked to terminate";

    // The waiting shell is an outside process: its result is awaited, with a generous bound.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(std::filesystem::exists(marker));
    EXPECT_EQ(contents(marker), "gone\n");
}

} // namespace
} // namespace velnor

/*
 * Checks that a process path is found for a running process and is absent for one that has exited,
 * and that neither event taps nor secure input are reported.
 */
#include "Platform/Host/LinuxKeyboardWatchers.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velnor {
namespace {

TEST(LinuxKeyboardWatchers, NamesAProcessByItsExecutableAndKnowsNoTapsOrSecureInput) {
    const LinuxKeyboardWatchers watchers;
    EXPECT_EQ(watchers.processPath(::getpid()), std::filesystem::read_symlink("/proc/self/exe").string());
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    ASSERT_GT(child, 0);
    // Reaping the child matters: until then it would linger as a zombie whose ID still exists.
    waitpid(child, nullptr, 0);
    EXPECT_EQ(watchers.processPath(child), std::nullopt); // it has exited
    EXPECT_EQ(watchers.processPath(0), std::nullopt);
    EXPECT_EQ(watchers.eventTaps(), std::vector<EventTapRecord>{});
    EXPECT_FALSE(watchers.secureInput().enabled);
    EXPECT_EQ(watchers.secureInput().holder, std::nullopt);
}

} // namespace
} // namespace velnor

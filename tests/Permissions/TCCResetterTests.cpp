// The reset through tccutil: the identifier check and failure texts as tables, then the real process
// runner against scripts named tccutil in a private folder.

#include "Permissions/TCCResetter.hpp"
#include "Platform/Host/ProcessCommandRunner.hpp"
#include "Support/Async.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/ManualScheduler.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;

// The rows sit on the edges of the rule: 155 characters pass and 156 do not, and an empty text is
// refused. Letters, digits, dots and hyphens pass, while an underscore, a space, Cyrillic letters,
// a semicolon and quotes do not.
TEST(TCCResetterTest, OnlyAPlainIdentifierOfUpTo155CharactersReachesTheTool) {
    struct Case {
        std::string identifier;
        bool valid;
    };
    const Case cases[] = {
        {"com.velnor.app", true},
        {"A-b.9", true},
        {std::string(155, 'a'), true},
        {std::string(156, 'a'), false},
        {"", false},
        {"com.velnor_app", false},
        {"com velnor", false},
        {"com.вельнор", false},
        {"com.velnor;rm", false},
        {"\"com.velnor\"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TCCResetter::isValidBundleIdentifier(c.identifier), c.valid) << c.identifier;
}

TEST(TCCResetterTest, TheDetailIsTheTrimmedOutputCutTo160CharactersOrTheExitCode) {
    // Each "ж" takes two bytes in UTF-8, so a cut at 160 characters must leave 320 bytes. A cut
    // counted in bytes would keep half of the expected text.
    std::string longRussian;
    for (int i = 0; i < 200; ++i)
        longRussian += "ж";
    struct Case {
        CommandResult result;
        std::string detail;
    };
    // Trimming comes before cutting: two spaces and 170 letters give 160 letters, not 158. Output
    // that is blank after trimming falls back to the exit code.
    const Case cases[] = {
        {{1, " \n\t"}, "код выхода 1"},
        {{64, ""}, "код выхода 64"},
        {{1, "\n  tccutil: No such bundle identifier \"x\"\n"}, "tccutil: No such bundle identifier \"x\""},
        {{1, "  " + std::string(170, 'x') + "  "}, std::string(160, 'x')},
        {{1, longRussian}, longRussian.substr(0, 160 * 2)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TCCResetter::failureDetail(c.result), c.detail) << c.result.output;
    EXPECT_EQ(
        TCCResetter::failureText(TCCService::microphone, "код выхода 1"),
        "Не получилось сбросить «Microphone»: код выхода 1. Откройте настройки, выберите Velnor в списке и "
        "удалите его кнопкой «–» вручную — затем выдайте разрешение заново.");
}

class ToolFolder : public ::testing::Test {
protected:
    // A script named tccutil that logs its arguments, prints `body`'s output and ends as it says.
    std::string tool(const std::string& body) {
        const auto path = home.path() / "tccutil";
        // The temporary stream is closed at the end of this statement, before the script can be
        // started. The arguments are logged ahead of the body, so a call is recorded even if the
        // body fails or hangs.
        std::ofstream(path) << "#!/bin/sh\necho \"$@\" >> \"" << log().string() << "\"\n" << body << "\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    }
    std::filesystem::path log() const { return home.path() / "calls"; }
    // If no script has run, the file does not exist, the first read fails and the list is empty;
    // the "nothing ran" check relies on this.
    std::vector<std::string> calls() const {
        std::ifstream in(log());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // The tool is a real process, so the task may finish some time after it was spawned. The 20 s
    // limit is longer than the runner's default 10 s, which leaves a hung tool to the runner's own
    // time-out. get() also passes on an exception from the task.
    template <class T> T await(Task<T> task) {
        auto handle = spawn(scheduler, std::move(task));
        EXPECT_TRUE(scheduler.runUntil([&] { return handle.isDone(); }, 20s));
        return handle.get();
    }

    TempHome home;
    ManualScheduler scheduler;
};

TEST_F(ToolFolder, TheRunnerCollectsBothStreamsTheStatusAndRepairsBadBytes) {
    ProcessCommandRunner runner;
    EXPECT_EQ(runner.timeout(), 10s);
    // The shell's printf turns \377 into the single byte 0xFF, which is not valid UTF-8. The
    // runner replaces it with U+FFFD, the three bytes EF BF BD expected below.
    const auto path = tool("echo out; echo err >&2; printf 'bad \\377 byte'; exit 3");
    const std::vector<std::string> arguments{"reset", "Microphone", "com.velnor.app"};
    const CommandResult result = await(runner.run(path, arguments));
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.output, "out\nerr\nbad \xEF\xBF\xBD byte");
    EXPECT_EQ(calls(), std::vector<std::string>{"reset Microphone com.velnor.app"}) << "no shell in between";
}

TEST_F(ToolFolder, ARunnerThatCannotStartTheToolThrowsAndAHungToolIsTerminated) {
    ProcessCommandRunner runner(300ms);
    const std::vector<std::string> none;
    // A tool that cannot be started raises an error; a tool that starts and fails comes back as a
    // result with its exit code.
    EXPECT_THROW(await(runner.run((home.path() / "missing").string(), none)), Error);

    // exec puts sleep in the place of the shell, so the termination signal reaches the sleeping
    // process itself and no child is left holding the output open.
    const auto path = tool("echo waiting; exec sleep 30");
    const CommandResult result = await(runner.run(path, none));
    // The code is the plain signal number, not the shell's 128 plus signal. What was printed
    // before the time-out is kept.
    EXPECT_EQ(result.exitCode, SIGTERM) << "ended by the time-out and reported";
    EXPECT_EQ(result.output, "waiting\n");
}

TEST_F(ToolFolder, AResetRunsEachServiceInOrderAndStopsAtTheFirstFailure) {
    ProcessCommandRunner runner;
    // $2 is the service name. A case without a match ends with status 0, so every service but
    // Microphone succeeds.
    const auto path = tool("case \"$2\" in Microphone) echo '  no such service  '; exit 1;; esac");
    TCCResetter resetter(runner, "com.velnor.app", path);
    using Services = std::vector<TCCService>;
    const Services first{TCCService::accessibility, TCCService::audioCapture};
    const Services second{TCCService::appleEvents, TCCService::microphone, TCCService::accessibility};
    EXPECT_TRUE(await(resetter.reset(first)).isSuccess());
    // Accessibility comes after the failing Microphone in this list and is not tried, so the log
    // holds four calls and not five. The detail is the tool's output without its surrounding
    // spaces.
    EXPECT_EQ(await(resetter.reset(second)),
              TCCResetOutcome::failed(TCCResetter::failureText(TCCService::microphone, "no such service")));
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "reset Accessibility com.velnor.app", "reset AudioCapture com.velnor.app",
                           "reset AppleEvents com.velnor.app", "reset Microphone com.velnor.app"}));
    // An empty list has nothing that could fail and counts as success.
    EXPECT_TRUE(await(resetter.reset(Services())).isSuccess());
}

TEST_F(ToolFolder, AMissingToolOrABadIdentifierFailsWithItsText) {
    ProcessCommandRunner runner;
    // The script itself would succeed, so the failure can come only from the space in the
    // identifier.
    TCCResetter bad(runner, "com.velnor app", tool("exit 0"));
    const std::vector<TCCService> microphone{TCCService::microphone};
    EXPECT_EQ(await(bad.reset(microphone)),
              TCCResetOutcome::failed(std::string(TCCResetter::noIdentifierText)));
    EXPECT_TRUE(calls().empty()) << "nothing ran";

    // This desktop has no tccutil: the launch error is the detail.
    TCCResetter missing(runner, "com.velnor.app", (home.path() / "none" / "tccutil").string());
    // The failure names Accessibility, the first of the two, so the reset stopped there. The
    // launch error arrives as a failed outcome instead of an exception, and only its beginning is
    // compared.
    const std::vector<TCCService> both{TCCService::accessibility, TCCService::microphone};
    const TCCResetOutcome outcome = await(missing.reset(both));
    ASSERT_FALSE(outcome.isSuccess());
    EXPECT_TRUE(outcome.failure->starts_with("Не получилось сбросить «Accessibility»: Не удалось запустить "))
        << *outcome.failure;
}

} // namespace
} // namespace velnor

// velnor-codesign as a release runs it: sign with key files, then check the bundle; ad hoc; refusals.

#include "Support/Fixtures/TempHome.hpp"
#include "Support/Fixtures/TestSigner.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. It is handed to `posix_spawn` so that the tool
// inherits the test's environment.
extern char** environ;

namespace velnor {
namespace {

namespace fs = std::filesystem;

struct ToolRun {
    // Stays -1 when the tool did not exit by itself, for example when a signal ended it, so it
    // matches none of the expected codes.
    int exitCode = -1;
    std::string output;
};

// Runs the tool with its output (both streams) collected.
ToolRun codesign(std::vector<std::string> arguments) {
    // The program path becomes argv[0] and is also what gets spawned; `posix_spawn` does not
    // search PATH.
    arguments.insert(arguments.begin(), VELNOR_CODESIGN);
    std::vector<char*> argv;
    // These pointers refer into the strings of `arguments`, so the vector must not change between
    // here and the spawn. The insertion above has to come first.
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    int pipeEnds[2];
    EXPECT_EQ(::pipe(pipeEnds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries these out in order: standard output and error both go to the pipe, then
    // its copy of the read end is closed.
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    // The parent closes its own write end right after this. While it stayed open, the read loop
    // would never see the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    ToolRun run;
    char buffer[4096];
    // The pipe is drained before waiting for the child. Waiting first could hang both sides once
    // the output filled the pipe.
    for (ssize_t count; (count = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
        run.output.append(buffer, static_cast<std::size_t>(count));
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(CodesignToolTest, SignsWithKeyFilesAndChecksWhatItSigned) {
    TempHome home;
    const fs::path bundle = home.path() / "Velnor.app";
    fs::create_directories(bundle / "Contents/MacOS");
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before the tool reads it.
    std::ofstream(bundle / "Contents/Info.json") << R"({"CFBundleIdentifier":"com.velnor.app"})";
    std::ofstream(bundle / "Contents/MacOS/velnor") << "program";
    const auto root = testing::TestSigner::authority("Velnor Stand-in Root");
    const auto team = root.issue("Velnor Team", "VELNOR1234");
    // Writes the text into the temporary home and returns its full path, ready to be used as an
    // argument.
    const auto save = [&](const std::string& name, const std::string& text) {
        std::ofstream(home.path() / name) << text;
        return (home.path() / name).string();
    };
    const std::string key = save("key.pem", team.privateKeyPEM);
    const std::string certificate = save("certificate.pem", team.certificatePEM);
    const std::string rootFile = save("root.pem", root.certificatePEM);

    ToolRun run = codesign({"--key", key, "--certificate", certificate, "--chain", rootFile, "--team",
                            "VELNOR1234", bundle.string()});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(fs::exists(bundle / "Contents/_CodeSignature/CodeSignature.p7s"));
    run = codesign({"--verify", "--root", rootFile, bundle.string()});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // The requirement joins the identifier from Info.json with the team that the leaf certificate
    // carries as its organizational unit.
    EXPECT_NE(run.output.find("designated => anchor apple generic and identifier \"com.velnor.app\" and "
                              "certificate leaf[subject.OU] = \"VELNOR1234\""),
              std::string::npos)
        << run.output;

    // One appended byte changes the signed program, so checking must now fail with 1.
    std::ofstream(bundle / "Contents/MacOS/velnor", std::ios::app) << "!";
    run = codesign({"--verify", bundle.string()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("invalid (-67054)"), std::string::npos) << run.output;

    // Signing again covers the changed program and removes the certificate signature. With no
    // certificate to name, the designated requirement falls back to the code hash.
    run = codesign({"--ad-hoc", bundle.string()});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_FALSE(fs::exists(bundle / "Contents/_CodeSignature/CodeSignature.p7s"));
    run = codesign({"--verify", bundle.string()});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("designated => cdhash H\""), std::string::npos) << run.output;

    // The key belongs to the team and the certificate to the root, so the pair does not match.
    // That is a failure (1), while contradictory options or an absent bundle path are usage errors
    // (2).
    EXPECT_EQ(codesign({"--key", key, "--certificate", rootFile, bundle.string()}).exitCode, 1)
        << "a key of another certificate";
    EXPECT_EQ(codesign({"--ad-hoc", "--verify", bundle.string()}).exitCode, 2);
    EXPECT_EQ(codesign({"--ad-hoc"}).exitCode, 2);
    EXPECT_EQ(codesign({"--verify", home.path().string()}).exitCode, 1) << "not a bundle";
}

} // namespace
} // namespace velnor

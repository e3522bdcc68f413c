/*
 * Checks the service that starts the program at login through a desktop entry in the autostart
 * folder, working on real files in a temporary home. Tests either let the service write the entry
 * or plant one themselves, then compare the status it reports with what is on disk. Entries it
 * writes are also put to desktop-file-validate, so that tool must be installed. A rule running
 * through the tests is ownership: the service may rewrite or remove its own entry, but must leave
 * alone a file of the same name that is not its own.
 */
#include "Platform/Fixtures/ChildProcess.hpp"
#include "Platform/Host/XdgAutostartLoginItemService.hpp"
#include "Platform/Sim/RecordingWorkspace.hpp"
#include "Support/Error.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/TempHome.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>

namespace velnor {
namespace {

using Status = LoginItemStatus;

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// desktop-file-validate's verdict on an entry: its output, empty when it accepts the file.
std::string validate(const std::filesystem::path& entry, const std::filesystem::path& folder) {
    const auto output = folder / "validate.log";
    // The log is reused from call to call, so an old verdict must not be taken for the new one.
    std::filesystem::remove(output);
    pid_t pid = spawnProcess({"desktop-file-validate", entry.string()}, {"PATH=/usr/bin:/bin"}, output);
    if (pid <= 0)
        return "desktop-file-validate cannot be started (./dev setup installs it)";
    int status = 0;
    // Waiting first ensures the tool has finished writing before its log is read.
    waitpid(pid, &status, 0);
    std::string said = contents(output);
    // A failure that prints nothing would otherwise look like acceptance, since callers compare
    // with "".
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        said += " (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
    return said;
}

class XdgAutostartTest : public ::testing::Test {
protected:
    // Services made within a test share the folder, identifier and workspace, so each sees the
    // entry an earlier one wrote; only the program path varies.
    XdgAutostartLoginItemService
    make(std::filesystem::path executable = "/opt/velnor/Velnor.app/Contents/MacOS/velnor") {
        return XdgAutostartLoginItemService({.autostartFolder = folder,
                                             .bundleIdentifier = "com.velnor.app",
                                             .executable = std::move(executable),
                                             .opener = &workspace});
    }
    // Plants an entry without going through the service, creating the folder if needed.
    void write(const std::string& text) {
        createDirectories(folder);
        atomicReplace(entry, text, 0644);
    }

    TempHome home;
    // Initialized from `home`, and `entry` from this, so the three must stay declared in this
    // order.
    std::filesystem::path folder = home.path() / ".config" / "autostart";
    std::filesystem::path entry = folder / "com.velnor.app.desktop";
    sim::RecordingWorkspace workspace;
};

TEST_F(XdgAutostartTest, RegistersReadsBackAndRemovesAValidEntry) {
    auto service = make();
    EXPECT_EQ(service.status(), Status::off); // not even the folder yet
    service.registerItem();
    EXPECT_EQ(service.status(), Status::enabled);
    // Masked to the permission bits, which must come out as exactly 0644.
    EXPECT_EQ(std::filesystem::status(entry).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644));
    const std::string text = contents(entry);
    EXPECT_NE(text.find("Exec=/opt/velnor/Velnor.app/Contents/MacOS/velnor\n"), std::string::npos) << text;
    EXPECT_EQ(validate(entry, home.root()), "");
    // Registering again rewrites our own entry.
    service.registerItem();
    EXPECT_EQ(service.status(), Status::enabled);
    service.unregisterItem();
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_EQ(service.status(), Status::off);
    service.unregisterItem(); // nothing to remove: no error
}

TEST_F(XdgAutostartTest, ExecIsQuotedByTheDesktopEntryRules) {
    struct Case {
        std::string program;
        std::string exec;
    };
    // Two layers of escaping add up. Inside quotes a `"`, `$` or backslash gets a backslash, and
    // then each backslash is doubled for the file's string format: a quote ends up after two
    // backslashes, and one backslash becomes four. A percent sign is doubled too, but does not by
    // itself call for quotes, as the 100% case shows.
    const std::vector<Case> cases = {
        {"/usr/bin/velnor", "/usr/bin/velnor"},
        {"/home/u/My Apps/velnor", "\"/home/u/My Apps/velnor\""},
        {"/home/u/100%/velnor", "/home/u/100%%/velnor"},
        {"/home/u/a\"b/velnor", "\"/home/u/a\\\\\"b/velnor\""},
        {"/home/u/$HOME/velnor", "\"/home/u/\\\\$HOME/velnor\""},
        {"/home/u/back\\slash/velnor", "\"/home/u/back\\\\\\\\slash/velnor\""},
        {"/home/u/it's 50%/velnor", "\"/home/u/it's 50%%/velnor\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(XdgAutostartLoginItemService::execValue(c.program), c.exec);
        auto service = make(c.program);
        service.registerItem();
        // The line breaks on both sides make this match the whole line, so nothing may follow the
        // value.
        EXPECT_NE(contents(entry).find("\nExec=" + c.exec + "\n"), std::string::npos);
        EXPECT_EQ(validate(entry, home.root()), "");
    }
}

TEST_F(XdgAutostartTest, AnEntryOfOurNameThatIsNotOursIsNeverOverwrittenOrRemoved) {
    // In turn: an entry without our identifier key, one with another program's identifier, plain
    // text, and a key placed before the group header.
    const std::vector<std::string> foreign = {
        "[Desktop Entry]\nType=Application\nName=Other\nExec=/usr/bin/other\n",
        "[Desktop Entry]\nType=Application\nExec=/x\nX-Velnor-Bundle-Identifier=com.other.app\n",
        "not a desktop entry at all\n",
        "Exec=/x\n[Desktop Entry]\n",
    };
    for (const auto& text : foreign) {
        SCOPED_TRACE(text);
        write(text);
        auto service = make();
        EXPECT_EQ(service.status(), Status::off);
        // Caught by hand, not with EXPECT_THROW, to look at the error's code and at the message,
        // which must name the file.
        try {
            service.registerItem();
            ADD_FAILURE() << "a foreign entry was overwritten";
        } catch (const Error& error) {
            EXPECT_EQ(error.code(), CocoaFileError::fileWriteFileExists);
            EXPECT_NE(error.description().find("чужой файл «com.velnor.app.desktop»"), std::string::npos);
        }
        EXPECT_THROW(service.unregisterItem(), Error);
        // Checked after both refusals, so neither registering nor removing may have touched the
        // file.
        EXPECT_EQ(contents(entry), text);
    }
}

TEST_F(XdgAutostartTest, OurEntryHiddenOrSwitchedOffCountsAsOffAndIsTakenBack) {
    auto service = make();
    for (const char* off : {"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n"}) {
        SCOPED_TRACE(off);
        // The entry still carries our identifier, so it is ours though switched off, and
        // registering may replace it.
        write(service.entryText() + off);
        EXPECT_EQ(service.status(), Status::off);
        service.registerItem();
        EXPECT_EQ(service.status(), Status::enabled);
    }
}

TEST_F(XdgAutostartTest, AFolderThatIsAFileIsUnavailableWithAClearError) {
    createDirectories(folder.parent_path());
    // Puts a regular file where the autostart folder should be; only its parent is a real folder.
    atomicReplace(folder, "x", 0644);
    auto service = make();
    // Differs from a missing folder, which reads as off because registering can still create it.
    EXPECT_EQ(service.status(), Status::unavailable);
    try {
        service.registerItem();
        ADD_FAILURE() << "registered into a file";
    } catch (const Error& error) {
        EXPECT_NE(error.description().find("не папка, а файл"), std::string::npos) << error.description();
    }
    EXPECT_EQ(contents(folder), "x");
}

TEST_F(XdgAutostartTest, OpeningTheSettingsShowsTheAutostartFolder) {
    auto service = make();
    // The test has not created the folder beforehand, and the recording workspace notes the URL
    // for the checks below.
    service.openSystemSettings();
    const auto opened = workspace.openedURLs();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].toString(), "file://" + folder.string() + "/");
}

} // namespace
} // namespace velnor

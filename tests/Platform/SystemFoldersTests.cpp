/*
 * Checks how the XDG variables, the user-dirs.dirs file and the account turn into the folders the
 * program uses. Most tests pass an explicit home and environment to XdgSystemFolders, so the
 * variables of the machine running them do not matter; TempHome supplies a throwaway directory
 * tree wherever real files are needed. The later tests deal with the temporary and runtime
 * folders, where the mode, the owner and symbolic links on disk decide which path is returned.
 */
#include "Platform/Host/XdgSystemFolders.hpp"
#include "Support/Error.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/TempHome.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velnor {
namespace {

namespace fs = std::filesystem;

// Uses lstat so that a symbolic link would report its own owner and not that of its target.
uid_t ownerOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_uid;
}

// Creates missing parent folders first, because opening an output stream does not; an existing
// file is overwritten.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

TEST(XdgSystemFolders, MapsTheUserFoldersWithAndWithoutVariables) {
    const fs::path home = "/home/anna";
    struct Case {
        const char* name;
        XdgSystemFolders::Environment env;
        fs::path support, logs, caches, preferences;
    };
    // Each row gives the environment, then the expected support, logs, caches and preferences
    // folders in that order.
    const Case cases[] = {
        {"defaults", {}, home / ".local/share", home / ".local/state", home / ".cache", home / ".config"},
        {"variables",
         {{"XDG_DATA_HOME", "/data"},
          {"XDG_STATE_HOME", "/state"},
          {"XDG_CACHE_HOME", "/cache"},
          {"XDG_CONFIG_HOME", "/config"}},
         "/data",
         "/state",
         "/cache",
         "/config"},
        // Empty or relative values are invalid and ignored.
        {"invalid variables",
         {{"XDG_DATA_HOME", ""},
          {"XDG_STATE_HOME", "rel/state"},
          {"XDG_CACHE_HOME", "~/cache"},
          {"XDG_CONFIG_HOME", "config"}},
         home / ".local/share",
         home / ".local/state",
         home / ".cache",
         home / ".config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XdgSystemFolders folders(home, c.env, "anna", "Anna K");
        EXPECT_EQ(folders.home(), home);
        EXPECT_EQ(folders.applicationSupport(), c.support);
        EXPECT_EQ(folders.logs(), c.logs);
        EXPECT_EQ(folders.caches(), c.caches);
        EXPECT_EQ(folders.preferences(), c.preferences);
        EXPECT_EQ(folders.documents(), home / "Documents"); // no user-dirs.dirs under /home/anna
        EXPECT_EQ(folders.userName(), "anna");
        EXPECT_EQ(folders.fullUserName(), "Anna K");
        EXPECT_EQ(folders.userId(), ::getuid());
    }
}

TEST(XdgSystemFolders, ProcessFormTakesHomeFromTheEnvironmentAndTheAccount) {
    // An empty home asks the object to find one itself, from HOME in the given environment; the
    // user name still comes from elsewhere, as none is passed.
    XdgSystemFolders fromVariable({}, {{"HOME", "/somewhere/else"}});
    EXPECT_EQ(fromVariable.home(), "/somewhere/else");
    EXPECT_FALSE(fromVariable.userName().empty());

    XdgSystemFolders relativeHome({}, {{"HOME", "relative"}}); // not a usable home: the account's is taken
    EXPECT_TRUE(relativeHome.home().is_absolute());

    XdgSystemFolders process;
    EXPECT_TRUE(process.home().is_absolute());
    EXPECT_EQ(process.userId(), ::getuid());
}

TEST(XdgSystemFolders, DocumentsComeFromUserDirs) {
    struct Case {
        const char* name;
        std::string file;
        fs::path expected; // relative: inside the home
    };
    const Case cases[] = {
        {"home relative",
         "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n",
         "Dokumente"},
        {"absolute", "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n", "/srv/docs"},
        {"escaped quote and spaces", "  XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"  \n", "My \"Docs\""},
        {"last assignment wins", "XDG_DOCUMENTS_DIR=\"$HOME/A\"\nXDG_DOCUMENTS_DIR=\"$HOME/B\"\n", "B"},
        {"disabled (the home itself)", "XDG_DOCUMENTS_DIR=\"$HOME/\"\n", "Documents"},
        {"relative value ignored", "XDG_DOCUMENTS_DIR=\"docs\"\n", "Documents"},
        {"unterminated quote ignored", "XDG_DOCUMENTS_DIR=\"$HOME/x\n", "Documents"},
        {"other variable only", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", "Documents"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        writeFile(home.path() / ".config/user-dirs.dirs", c.file);
        // Joining with an absolute path discards the left side: "Dokumente" becomes a folder
        // inside the home, while "/srv/docs" stays as it is. One expectation therefore serves both
        // kinds of row.
        EXPECT_EQ(home.folders().documents(), home.path() / c.expected);
    }
}

TEST(XdgSystemFolders, UserDirsFollowXdgConfigHome) {
    TempHome home;
    auto config = home.root() / "config";
    writeFile(config / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
    // A decoy in the default place: were XDG_CONFIG_HOME ignored when looking for the file, the
    // result would be "Wrong".
    writeFile(home.path() / ".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Wrong\"\n");
    XdgSystemFolders folders(home.path(), {{"XDG_CONFIG_HOME", config.string()}}, "t");
    EXPECT_EQ(folders.documents(), home.path() / "Papers");
}

TEST(XdgSystemFolders, TemporaryFolderIsPrivateAndStable) {
    TempHome home;
    // TempHome has already made this folder; the base named by TMPDIR must exist, since only the
    // folder inside it is created.
    auto tmp = home.root() / "tmp";
    XdgSystemFolders folders(home.path(), {{"TMPDIR", tmp.string()}}, "t");
    auto folder = folders.temporary();
    EXPECT_EQ(folder, tmp / ("velnor-" + std::to_string(::getuid())));
    // Only the owner may enter, which matters because the base is normally shared between users.
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(ownerOf(folder), ::geteuid());
    // Asking again must accept the folder made by the first call instead of choosing a new name.
    EXPECT_EQ(folders.temporary(), folder);
    // Without a runtime directory, sockets go to the private temporary folder.
    EXPECT_EQ(folders.runtime(), folder);
}

TEST(XdgSystemFolders, TemporaryFolderLeftTooOpenIsNarrowed) {
    TempHome home;
    auto tmp = home.root() / "tmp";
    auto expected = tmp / ("velnor-" + std::to_string(::getuid()));
    // Puts the folder in place beforehand under the expected name; the mode is then set explicitly
    // because the umask influences what create_directories gives.
    fs::create_directories(expected);
    ::chmod(expected.c_str(), 0755);
    XdgSystemFolders folders(home.path(), {{"TMPDIR", tmp.string()}}, "t");
    // The folder already there is kept and its mode reduced from 0755 to 0700, so the path does
    // not change.
    EXPECT_EQ(folders.temporary(), expected);
    EXPECT_EQ(modeOf(expected), 0700u);
}

TEST(XdgSystemFolders, TemporaryNameTakenByALinkGivesAnotherPrivateFolder) {
    TempHome home;
    auto tmp = home.root() / "tmp";
    auto target = home.root() / "elsewhere";
    fs::create_directories(target);
    ::chmod(target.c_str(), 0755);
    // Occupies the usual name with a link to a folder elsewhere. Following it would put private
    // files in the target, and tightening the mode through it would change the target's
    // permissions.
    fs::create_directory_symlink(target, tmp / ("velnor-" + std::to_string(::getuid())));

    XdgSystemFolders folders(home.path(), {{"TMPDIR", tmp.string()}}, "t");
    auto folder = folders.temporary();
    EXPECT_EQ(folder.parent_path(), tmp);
    // The fallback keeps the usual name as a prefix and adds a dash and a suffix, so it stays
    // recognizable without colliding with the link.
    EXPECT_TRUE(folder.filename().string().starts_with("velnor-" + std::to_string(::getuid()) + "-"));
    EXPECT_FALSE(fs::is_symlink(folder));
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(target), 0755u); // the link's target is left alone
}

TEST(XdgSystemFolders, MissingTemporaryBaseIsAClearError) {
    TempHome home;
    XdgSystemFolders folders(home.path(), {{"TMPDIR", (home.root() / "missing").string()}}, "t");
    // Caught by hand rather than with EXPECT_THROW, because the domain and the text are examined
    // too; FAIL covers the case where no error is thrown.
    try {
        folders.temporary();
        FAIL() << "expected an error";
    } catch (const Error& e) {
        EXPECT_EQ(e.domain(), ErrorDomain::posix);
        // The message has to name the path at fault; "missing" is the last part of the TMPDIR set
        // above.
        EXPECT_NE(e.description().find("missing"), std::string::npos) << e.description();
    }
}

TEST(XdgSystemFolders, RuntimeFolderIsTheRuntimeDirectoryOnlyWhenPrivate) {
    TempHome home;
    auto tmp = home.root() / "tmp";
    auto run = home.root() / "run";
    fs::create_directories(run);

    ::chmod(run.c_str(), 0700);
    XdgSystemFolders privateRun(home.path(), {{"TMPDIR", tmp.string()}, {"XDG_RUNTIME_DIR", run.string()}},
                                "t");
    // With mode 0700 the directory is returned as it is, with no subfolder added.
    EXPECT_EQ(privateRun.runtime(), run);

    ::chmod(run.c_str(), 0755);
    // Same variables, but the directory is now 0755 and readable by others, so it is passed over
    // for the private temporary folder.
    XdgSystemFolders openRun(home.path(), {{"TMPDIR", tmp.string()}, {"XDG_RUNTIME_DIR", run.string()}}, "t");
    EXPECT_EQ(openRun.runtime(), openRun.temporary());
}

TEST(TempHome, GivesEachTestAPrivateHomeAndRemovesIt) {
    // Declared outside the block so that the path can still be checked after both homes are
    // destroyed.
    fs::path root;
    {
        TempHome first;
        TempHome second;
        root = first.root();
        EXPECT_NE(first.path(), second.path());
        EXPECT_TRUE(fs::is_directory(first.path()));
        EXPECT_EQ(modeOf(first.root()), 0700u);
        EXPECT_EQ(modeOf(first.path()), 0700u);
        EXPECT_EQ(first.folders().home(), first.path());
        EXPECT_EQ(first.folders().applicationSupport(), first.path() / ".local/share");
        auto tmp = first.folders().temporary();
        EXPECT_EQ(tmp.parent_path(), first.root() / "tmp");

        // A folder a test locked up does not keep the home from being removed.
        auto locked = first.path() / "locked" / "inner";
        // Two levels deep on purpose: with mode 0 on the outer folder, an ordinary user cannot
        // reach the file inside until the permissions are restored.
        fs::create_directories(locked);
        writeFile(locked / "file", "x");
        ::chmod((first.path() / "locked").c_str(), 0);
    }
    EXPECT_FALSE(fs::exists(root));
}

} // namespace
} // namespace velnor

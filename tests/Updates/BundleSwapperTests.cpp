// Installing over the running bundle with the old one kept, rolling back, and every way either can fail
// without losing the old bundle; the updates folder's place, and the archive digest check.

#include "Support/Crypto.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/CaptureLogs.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Updates/BundleSwapper.hpp"
#include "Updates/FileHasher.hpp"
#include "Updates/UpdateFileSystem.hpp"
#include "Updates/UpdateInstallError.hpp"

#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using Kind = UpdateInstallError::Kind;

// The real file system with failures on demand.
class FaultyFileSystem final : public UpdateFileSystem {
public:
    // An empty function fails nothing, so a fresh object behaves like the real file system. Tests
    // change the rule between calls, and the swapper follows it at once because it works on this
    // same object.
    std::function<bool(const fs::path& from, const fs::path& to)> failMove;
    std::function<bool(const fs::path&)> failRemove;
    bool failWrite = false;
    LocalUpdateFileSystem real;

    bool fileExists(const fs::path& path) const override { return real.fileExists(path); }
    void createDirectory(const fs::path& path) override { real.createDirectory(path); }
    void moveItem(const fs::path& from, const fs::path& to) override {
        // The error is thrown before the real move, so both places stay as they were. It names the
        // destination, and that is how the tests tell which of several moves failed.
        if (failMove && failMove(from, to))
            throw fileError(EIO, FileAction::other, to);
        real.moveItem(from, to);
    }
    void removeItem(const fs::path& path) override {
        // As with a move, the item is still there after the injected failure.
        if (failRemove && failRemove(path))
            throw fileError(EACCES, FileAction::other, path);
        real.removeItem(path);
    }
    void write(std::string_view bytes, const fs::path& to) override {
        // Nothing is written, not even a part of the file, as the real write is not reached.
        if (failWrite)
            throw fileError(ENOSPC, FileAction::write, to);
        real.write(bytes, to);
    }
    std::string read(const fs::path& path) const override { return real.read(path); }
    bool isWritableDirectory(const fs::path& path) const override { return real.isWritableDirectory(path); }
    bool isWritableItem(const fs::path& path) const override { return real.isWritableItem(path); }
    std::vector<fs::path> contentsOfDirectory(const fs::path& path) const override {
        return real.contentsOfDirectory(path);
    }
};

// The description the injected failure of a move to `to` carries.
std::string moveFailure(const fs::path& to) {
    // Must use the same error number, action and path as the throw in moveItem, or the expected
    // texts below stop matching.
    return fileError(EIO, FileAction::other, to).description();
}

// Starts each test with version 1.0 installed and 2.0 staged, both inside a temporary home. The
// swapper works through the faulty file system, so a test sets a rule there, calls install or
// rollback, and then reads the versions on disk to see where each bundle ended up.
class BundleSwapperTest : public ::testing::Test {
protected:
    BundleSwapperTest() {
        makeBundle(current, "1.0");
        makeBundle(staged, "2.0");
    }

    // Writes a version but no build, so a build that turns up later must have come from the caller
    // of install. The program file gets mode 0700, which the tests look for again after a move.
    static void makeBundle(const fs::path& bundle, const std::string& version) {
        put(bundle / "Contents" / "Info.json", R"({"CFBundleShortVersionString":")" + version + R"("})");
        put(bundle / "Contents" / "MacOS" / "velnor", "#!/bin/sh\n");
        fs::permissions(bundle / "Contents" / "MacOS" / "velnor", fs::perms::owner_all);
    }
    // The version text of the bundle at `bundle`, or none when there is none.
    static std::optional<std::string> versionAt(const fs::path& bundle) {
        // With an error code, exists does not throw, so a path that cannot be looked up counts as
        // no bundle.
        std::error_code error;
        if (!fs::exists(bundle / "Contents" / "Info.json", error))
            return std::nullopt;
        return jsonOf(bundle / "Contents" / "Info.json")["CFBundleShortVersionString"].get<std::string>();
    }

    // Runs an install that must fail and returns its error. On success it records the failure and
    // returns a busy error, which no test here expects; rollbackError does the same for a
    // roll-back.
    UpdateInstallError installError(const AppVersionInfo& running = {"1.0", 10}) {
        try {
            swapper.install(staged, current, running);
        } catch (const UpdateInstallError& error) {
            return error;
        }
        ADD_FAILURE() << "install succeeded";
        return UpdateInstallError::of(Kind::busy);
    }
    UpdateInstallError rollbackError() {
        try {
            swapper.rollback(current);
        } catch (const UpdateInstallError& error) {
            return error;
        }
        ADD_FAILURE() << "roll-back succeeded";
        return UpdateInstallError::of(Kind::busy);
    }

    CaptureLogs logs;
    TempHome home;
    // The paths are built from `home`, and the swapper from `files` and `paths`, so the order of
    // these declarations matters.
    const fs::path current = home.path() / "Applications" / "Velnor.app";
    const fs::path staged = home.path() / "staging" / "Velnor.app";
    const UpdatePaths paths = UpdatePaths::standard(home.folders(), false);
    FaultyFileSystem files;
    BundleSwapper swapper{files, paths};
};

TEST_F(BundleSwapperTest, InstallsKeepingTheOldBundleAndRollsBackToIt) {
    // The running version is passed in and not read from the bundle: the one on disk names no
    // build, yet build 10 is kept below.
    swapper.install(staged, current, {"1.0", 10});
    EXPECT_EQ(versionAt(current), "2.0");
    EXPECT_EQ(versionAt(paths.previousBundle()), "1.0");
    EXPECT_EQ(modeOf(paths.previousBundle() / "Contents" / "MacOS" / "velnor") & 0777, 0700u);
    EXPECT_EQ(jsonOf(paths.previousInfo()), json::parseJson(R"({"version":"1.0","build":10})"));
    EXPECT_EQ(swapper.keptPrevious(), (AppVersionInfo{"1.0", 10}));
    // This folder holds the old bundle just while the swap is under way; afterwards its content is
    // in the previous folder.
    EXPECT_FALSE(fs::exists(paths.incomingPreviousDir()));
    EXPECT_FALSE(fs::exists(staged));

    // A second install keeps only the bundle it replaced.
    makeBundle(staged, "3.0");
    swapper.install(staged, current, {"2.0", std::nullopt});
    EXPECT_EQ(versionAt(current), "3.0");
    EXPECT_EQ(versionAt(paths.previousBundle()), "2.0");
    EXPECT_EQ(swapper.keptPrevious(), (AppVersionInfo{"2.0", std::nullopt}));

    // Rolling back returns the version now in place and uses up the kept bundle. The 3.0 it
    // replaces passes through the trash folder and is not kept, so a second roll-back finds
    // nothing.
    EXPECT_EQ(swapper.rollback(current), (AppVersionInfo{"2.0", std::nullopt}));
    EXPECT_EQ(versionAt(current), "2.0");
    EXPECT_FALSE(fs::exists(paths.previousDir()));
    EXPECT_TRUE(files.contentsOfDirectory(paths.trashDir()).empty());
    EXPECT_EQ(swapper.keptPrevious(), std::nullopt);

    EXPECT_EQ(rollbackError(), UpdateInstallError::of(Kind::noKeptBundle));
    EXPECT_EQ(versionAt(current), "2.0");
}

TEST_F(BundleSwapperTest, InstallFailuresLeaveTheOldBundleInPlaceOrSayWhereItIs) {
    // Where install puts the running bundle before the new one moves in. The failures below name
    // it as the destination of the first move.
    const fs::path movedAside = paths.incomingPreviousDir() / "Velnor.app";

    fs::remove_all(staged);
    EXPECT_EQ(installError(), UpdateInstallError::swapFailed("скачанная копия обновления не найдена"));
    EXPECT_EQ(versionAt(current), "1.0");
    makeBundle(staged, "2.0");

    // The running bundle cannot be moved aside: nothing changes.
    files.failMove = [&](const fs::path& from, const fs::path&) { return from == current; };
    // The failed move is the one into the incoming folder, so the text carries that path, and the
    // folder made for it is removed again.
    EXPECT_EQ(installError(), UpdateInstallError::swapFailed(moveFailure(movedAside)));
    EXPECT_EQ(versionAt(current), "1.0");
    EXPECT_FALSE(fs::exists(paths.incomingPreviousDir()));

    // The new bundle cannot be moved in: the old one goes back.
    files.failMove = [&](const fs::path& from, const fs::path&) { return from == staged; };
    // The rule matches moves that start at the staged copy, so the move that brings the old bundle
    // back is let through.
    EXPECT_EQ(installError(), UpdateInstallError::swapFailed(moveFailure(current)));
    EXPECT_EQ(versionAt(current), "1.0");
    EXPECT_EQ(versionAt(staged), "2.0");
    EXPECT_FALSE(fs::exists(paths.incomingPreviousDir()));
    EXPECT_EQ(logs.count("updateRestoreFailed"), 0u);

    // Neither the new bundle nor the old one can be moved there: the old one stays aside, and the text
    // says where.
    files.failMove = [&](const fs::path&, const fs::path& to) { return to == current; };
    // The rule matches the destination this time. Moving the old bundle aside succeeds, and then
    // both the new bundle and the old one are stopped on their way in. The text starts with the
    // first of these failures, and the place of the old copy is added to it.
    EXPECT_EQ(installError(),
              UpdateInstallError::swapFailed(moveFailure(current) + ". Прежняя копия программы лежит в " +
                                             movedAside.string()));
    EXPECT_EQ(versionAt(movedAside), "1.0");
    EXPECT_FALSE(fs::exists(current));
    const auto restore = logs.named("updateRestoreFailed");
    ASSERT_EQ(restore.size(), 1u);
    EXPECT_EQ(restore[0].level, VelLog::Level::error);
    // The log entry gives the same place as the error text, so the old copy can be found from
    // either.
    EXPECT_EQ(restore[0].context->at("keptAt"), movedAside.string());
}

TEST_F(BundleSwapperTest, TroubleKeepingTheOldBundleNeverFailsAnInstall) {
    // No version file: the install succeeds, and nothing counts as kept.
    files.failWrite = true;
    // The write error must not leave install: by then the new bundle is in place, and only the
    // record of the old one is lost.
    swapper.install(staged, current, {"1.0", 10});
    EXPECT_EQ(versionAt(current), "2.0");
    EXPECT_EQ(versionAt(paths.previousBundle()), "1.0");
    EXPECT_EQ(swapper.keptPrevious(), std::nullopt);
}

TEST_F(BundleSwapperTest, AnOlderKeptBundleThatCannotGoLosesItsVersion) {
    swapper.install(staged, current, {"1.0", 10});
    makeBundle(staged, "3.0");
    // Just the removal of the whole previous folder fails. Removing single files inside it still
    // works, which is how the old version file can go.
    files.failRemove = [&](const fs::path& path) { return path == paths.previousDir(); };
    swapper.install(staged, current, {"2.0", 20});
    EXPECT_EQ(versionAt(current), "3.0");
    // The previous folder still belongs to 1.0, while the bundle just replaced is 2.0. Without its
    // version file the older one no longer passes for the kept bundle.
    EXPECT_EQ(swapper.keptPrevious(), std::nullopt);
    // With the previous folder still occupied, 2.0 stays where it was first moved, and the warning
    // below names that folder.
    EXPECT_EQ(versionAt(paths.incomingPreviousDir() / "Velnor.app"), "2.0");
    EXPECT_EQ(logs.count("updateOldPreviousNotRemoved"), 1u);
    const auto notKept = logs.named("updatePreviousNotKept");
    ASSERT_EQ(notKept.size(), 1u);
    EXPECT_EQ(notKept[0].level, VelLog::Level::warn);
    EXPECT_EQ(notKept[0].context->at("keptAt"), paths.incomingPreviousDir().string());
}

TEST_F(BundleSwapperTest, RollbackFailuresPutTheRunningBundleBackOrSayWhereItIs) {
    swapper.install(staged, current, {"1.0", 10});

    // A roll-back first moves the running bundle out of the way. When that fails, neither bundle
    // has changed place.
    files.failMove = [&](const fs::path& from, const fs::path&) { return from == current; };
    EXPECT_EQ(rollbackError().kind(), Kind::swapFailed);
    EXPECT_EQ(versionAt(current), "2.0");
    EXPECT_EQ(versionAt(paths.previousBundle()), "1.0");

    // Here the running bundle is already aside when the kept one fails to move in. The rule does
    // not match the way back, so 2.0 returns, and the kept version remains for another try.
    files.failMove = [&](const fs::path& from, const fs::path&) { return from == paths.previousBundle(); };
    EXPECT_EQ(rollbackError(), UpdateInstallError::swapFailed(moveFailure(current)));
    EXPECT_EQ(versionAt(current), "2.0");
    EXPECT_EQ(swapper.keptPrevious(), (AppVersionInfo{"1.0", 10}));

    // This stops the kept bundle on its way in and the running one on its way back, so 2.0 is left
    // in the trash folder.
    files.failMove = [&](const fs::path&, const fs::path& to) { return to == current; };
    const auto error = rollbackError();
    // The name given to the bundle set aside is not known beforehand, so the folder is listed.
    // Finding one entry also shows that the two failed attempts above left nothing behind.
    const auto aside = files.contentsOfDirectory(paths.trashDir());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(aside[0].filename().string().starts_with("Velnor-"));
    EXPECT_EQ(aside[0].extension(), ".app");
    EXPECT_EQ(error, UpdateInstallError::swapFailed(
                         moveFailure(current) + ". Прежняя копия программы лежит в " + aside[0].string()));
    EXPECT_EQ(versionAt(aside[0]), "2.0");
    EXPECT_EQ(versionAt(paths.previousBundle()), "1.0");
    // One entry for three failed roll-backs, since the first two left the running bundle in its
    // place.
    EXPECT_EQ(logs.count("updateRestoreFailed"), 1u);
}

TEST_F(BundleSwapperTest, ADamagedVersionFileMeansNothingIsKept) {
    swapper.install(staged, current, {"1.0", 10});
    // Covers an empty file, JSON cut short, a version that is absent, a version that is a number,
    // and an array where an object belongs.
    for (const char* content : {"", "{", R"({"build":3})", R"({"version":1})", "[]"}) {
        put(paths.previousInfo(), content);
        EXPECT_EQ(swapper.keptPrevious(), std::nullopt) << content;
    }
    // The build may be absent, and unknown keys are ignored; the version text is all that is
    // needed.
    put(paths.previousInfo(), R"({"version":"1.0","extra":true})");
    EXPECT_EQ(swapper.keptPrevious(), (AppVersionInfo{"1.0", std::nullopt}));
}

TEST_F(BundleSwapperTest, MovesAcrossFileSystemsCopyKeepingModesAndLinks) {
    // The given function stands in for the rename and fails with EXDEV, as a rename between two
    // file systems does, so moves must copy the bundle and then delete the source.
    LocalUpdateFileSystem crossDevice(
        [](const fs::path&, const fs::path&) { throw posixError(EXDEV, "renameat2"); });
    // The link is relative to Contents. It must arrive as a link with the same text, not as a copy
    // of the program it points to.
    fs::create_symlink("MacOS/velnor", staged / "Contents" / "launcher");
    // The fixture's swapper uses the faulty file system, so this test needs one of its own over
    // the same paths.
    BundleSwapper across{crossDevice, paths};
    across.install(staged, current, {"1.0", 10});

    EXPECT_EQ(versionAt(current), "2.0");
    EXPECT_EQ(fs::read_symlink(current / "Contents" / "launcher"), "MacOS/velnor");
    EXPECT_EQ(modeOf(current / "Contents" / "MacOS" / "velnor") & 0777, 0700u);
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_EQ(versionAt(paths.previousBundle()), "1.0");
    EXPECT_EQ(across.keptPrevious(), (AppVersionInfo{"1.0", 10}));

    // Never over something that is there.
    makeBundle(staged, "3.0");
    // A copy could merge into an existing folder or overwrite its files, so the move has to
    // refuse, and both bundles must be unchanged afterwards.
    EXPECT_EQ(caught([&] { crossDevice.moveItem(staged, current); }).code(),
              CocoaFileError::fileWriteFileExists);
    EXPECT_EQ(versionAt(current), "2.0");
    EXPECT_EQ(versionAt(staged), "3.0");
}

TEST_F(BundleSwapperTest, OnlyWritableBundlesInAnApplicationsFolderAreInstallable) {
    const fs::path homeApplications = home.path() / "Applications";
    EXPECT_NO_THROW(swapper.checkInstallable(homeApplications / "Velnor.app", home.path()));
    // The path is folded before it is judged: x/.. drops out, although there is no folder x, and
    // leaves the same bundle as the line above.
    EXPECT_NO_THROW(swapper.checkInstallable(homeApplications / "x" / ".." / "Velnor.app", home.path()));

    struct Case {
        fs::path bundle;
        Kind kind;
    };
    // Folder names are compared whole, so /Applications2 does not pass for /Applications, and a
    // path that climbs out of the folder with .. is judged by where it ends. The place is checked
    // before writing: Missing.app lies in the right folder and so fails as not writable.
    const Case cases[] = {
        {"/Applications2/Velnor.app", Kind::notInApplications},
        {home.path() / "Downloads" / "Velnor.app", Kind::notInApplications},
        {"/Volumes/Velnor/Velnor.app", Kind::notInApplications},
        {"/private/var/folders/x/AppTranslocation/1/d/Velnor.app", Kind::notInApplications},
        {homeApplications / ".." / "Velnor.app", Kind::notInApplications},
        {"/Applications/Velnor.app", Kind::notWritable}, // no such folder here, so not writable
        {homeApplications / "Missing.app", Kind::notWritable},
    };
    for (const auto& c : cases) {
        try {
            swapper.checkInstallable(c.bundle, home.path());
            ADD_FAILURE() << c.bundle << " passed";
        } catch (const UpdateInstallError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.bundle;
        }
    }
    if (geteuid() != 0) { // root writes whatever the mode says
        // Takes away the owner's write bit on the bundle folder itself, while the Applications
        // folder around it stays writable.
        fs::permissions(current, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_THROW(swapper.checkInstallable(current, home.path()), UpdateInstallError);
        // The mode is put back because a folder without the write bit would not let its content be
        // deleted when the temporary home goes.
        fs::permissions(current, fs::perms::owner_all);
    }
}

TEST(UpdatePathsTest, TheUpdatesFolderLiesInTheDataFolderOfTheBuild) {
    TempHome home;
    const auto data = home.folders().applicationSupport();
    // The flag changes the name of the data folder, so the two kinds of build do not share staged
    // or kept bundles.
    EXPECT_EQ(UpdatePaths::standard(home.folders(), false).root, data / "Velnor" / "updates");
    const UpdatePaths custom = UpdatePaths::standard(home.folders(), true);
    EXPECT_EQ(custom.root, data / "Velnor Острин" / "updates");
    EXPECT_EQ(custom.stagingDir(), custom.root / "staged");
    EXPECT_EQ(custom.stagedInfo(), custom.root / "staged.json");
    EXPECT_EQ(custom.previousBundle(), custom.root / "previous" / "Velnor.app");
    // The version file lies inside the previous folder, beside the bundle, so both go when that
    // folder is removed. The staged version file lies outside its folder.
    EXPECT_EQ(custom.previousInfo(), custom.root / "previous" / "previous.json");
    EXPECT_EQ(custom.incomingPreviousDir(), custom.root / "previous.incoming");
    EXPECT_EQ(custom.trashDir(), custom.root / "replaced");
}

TEST(FileHasherTest, DigestsMatchTheWholeFileAcrossReads) {
    TempFolder folder;
    put(folder / "empty", "");
    // This is the well-known SHA-256 digest of no bytes at all, which a file with nothing to read
    // must still give.
    EXPECT_EQ(FileHasher::sha256(folder / "empty"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Longer than one read, and not a multiple of it.
    std::string content(FileHasher::readSize * 2 + 17, '\0');
    // The values start 0, 31, 62 and repeat after 251 bytes. Unless the read size is a multiple of
    // 251, blocks from separate reads differ, so a block that is skipped, repeated or swapped
    // would change the digest.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 31 % 251);
    put(folder / "archive.dmg", content);
    EXPECT_EQ(FileHasher::sha256(folder / "archive.dmg"), crypto::sha256Hex(content));
    // A missing file must surface as the file system's own not-found error and not as a digest
    // error.
    EXPECT_TRUE(
        isFileNotFound(std::make_exception_ptr(caught([&] { FileHasher::sha256(folder / "none"); }))));
}

TEST(FileHasherTest, VerifyWantsADigestBeforeItReadsTheFile) {
    TempFolder folder;
    put(folder / "archive.dmg", "archive");
    // A SHA-256 digest has 64 hex characters. Below, dropping the first leaves 63, and adding a g
    // makes 64 again but with one that is not hex. Both count as a missing digest and not as a
    // mismatch.
    const std::string digest = crypto::sha256Hex("archive");
    const UpdateInstallError missing = UpdateInstallError::of(Kind::missingHash);

    // The file does not exist: a missing digest is reported before any read.
    for (const std::optional<std::string>& expected :
         {std::optional<std::string>{}, std::optional<std::string>{""},
          std::optional<std::string>{digest.substr(1)}, std::optional<std::string>{digest.substr(1) + "g"}}) {
        try {
            FileHasher::verify(folder / "absent.dmg", expected);
            ADD_FAILURE() << "accepted " << expected.value_or("none");
        } catch (const UpdateInstallError& error) {
            EXPECT_EQ(error, missing);
        }
    }
    std::string upper = digest;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Letter case and white space around the digest do not matter.
    EXPECT_NO_THROW(FileHasher::verify(folder / "archive.dmg", "  " + upper + "\n"));
    try {
        // This digest is well formed but belongs to other content, so the file is read and the
        // result is a mismatch.
        FileHasher::verify(folder / "archive.dmg", crypto::sha256Hex("other"));
        ADD_FAILURE() << "accepted another digest";
    } catch (const UpdateInstallError& error) {
        EXPECT_EQ(error, UpdateInstallError::of(Kind::hashMismatch));
    }
}

} // namespace
} // namespace velnor

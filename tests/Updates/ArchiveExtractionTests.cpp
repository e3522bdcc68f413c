// Update archives unpacked by the bundled archive tool and copied out with cp, the helper tools' time
// limits, and the unpacked bundle's version check.

#include "Platform/Host/PosixChildProcesses.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/ZipFixtures.hpp"
#include "Updates/SystemArchiveExtractor.hpp"
#include "Updates/UpdateBundleVersion.hpp"
#include "Updates/UpdateInstallError.hpp"
#include "Updates/UpdateProcess.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace velnor {
namespace {

namespace fs = std::filesystem;

// The values are pasted in unescaped, so they must hold no quotes or backslashes. The build is
// written as a JSON string; cases that need a number there spell out their own JSON.
std::string versionInfo(const std::string& version, const std::string& build) {
    return R"({"CFBundleShortVersionString":")" + version + R"(","CFBundleVersion":")" + build + R"("})";
}

// Gives each test a folder of its own, with a separate temporary folder inside it for the
// extractor. Keeping the two apart lets mountFolders count what an extraction leaves behind
// without meeting the archives and results of the test.
class ArchiveExtractionTest : public ::testing::Test {
protected:
    ArchiveExtractionTest() { fs::create_directories(temporary); }

    // The copy tool is not named here, so it keeps its default; the archive tool is the one the
    // build passes in as a macro.
    SystemArchiveExtractor extractor(bool acceptsZip = false) {
        return SystemArchiveExtractor(processes, {.archiveTool = VELNOR_ARCHIVE_TOOL}, temporary, acceptsZip);
    }

    // A disk image here: a zip of the image's top level, packed as a release packs it.
    fs::path imageOf(const fs::path& top, const std::string& name) {
        // The suffix in `name` is what tells an image from a zip in these tests, since both hold
        // the same zip format.
        const fs::path image = folder / name;
        UpdateProcess::run(processes, VELNOR_ARCHIVE_TOOL, {"zip", image.string(), top.string()}, 600);
        return image;
    }

    // A script standing in for a tool, named as the tool.
    fs::path script(const std::string& name, const std::string& body) {
        // The error text carries the tool's file name, so a script must keep that name exactly. A
        // numbered folder for each one lets several scripts called velnor-archive-tool exist side
        // by side.
        const fs::path path = folder / ("tools-" + std::to_string(scripts++)) / name;
        put(path, "#!/bin/sh\n" + body + "\n");
        // Without the execute bit the script could not be started, and the test would meet a start
        // failure in place of the exit or hang it sets up.
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    // Mount folders still in the temporary folder.
    std::size_t mountFolders() const {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(temporary))
            count += entry.path().filename().string().starts_with("velnor-dmg-");
        return count;
    }

    // Runs an extraction that must fail and hands back its error for comparison. If it succeeds,
    // the failure is recorded and a busy error returned, which none of the callers expect.
    // Exceptions of other types pass through and fail the test.
    UpdateInstallError extractError(SystemArchiveExtractor& with, const fs::path& archive,
                                    const fs::path& into) {
        try {
            with.extractApp(archive, into);
        } catch (const UpdateInstallError& error) {
            return error;
        }
        ADD_FAILURE() << "extracted " << archive;
        return UpdateInstallError::of(UpdateInstallError::Kind::busy);
    }

    // Members are set up in the order they are declared, so `folder` has to stand before
    // `temporary`, whose path is built from it.
    TempFolder folder;
    const fs::path temporary = folder / "tmp";
    PosixChildProcesses processes;
    int scripts = 0;
};

TEST_F(ArchiveExtractionTest, AnImageOfThisBuildsBundleUnpacksToTheOfferedVersion) {
    // The build's bundle, without the programs too large to pack in a test (the debug application).
    const fs::path built = VELNOR_BUILT_BUNDLE_DIR;
    const fs::path top = folder / "image";
    for (const auto& entry : fs::recursive_directory_iterator(built)) {
        // The limit is 32 MiB, and a file of exactly that size is still copied. Folders are
        // skipped here because they are made below, as the files in them need them.
        if (!entry.is_regular_file() || entry.file_size() > (32u << 20))
            continue;
        const fs::path target = top / "Velnor.app" / entry.path().lexically_relative(built);
        // copy_file does not create missing parent folders.
        fs::create_directories(target.parent_path());
        fs::copy_file(entry.path(), target);
    }
    // The size limit above could have dropped the tool, and its mode is checked after unpacking,
    // so a missing one stops the test here.
    ASSERT_TRUE(fs::exists(top / "Velnor.app" / "Contents" / "MacOS" / "velnor-archive-tool"));
    const auto offered = UpdateBundleVersion::read(built);
    // The offered version is dereferenced below, and its build must be known for the comparison to
    // cover both parts.
    ASSERT_TRUE(offered && offered->build);

    auto unpacking = extractor();
    const fs::path app = unpacking.extractApp(imageOf(top, "Velnor-update.dmg"), folder / "staged" / "run");
    EXPECT_EQ(app, folder / "staged" / "run" / "Velnor.app");
    EXPECT_EQ(UpdateBundleVersion::read(app), offered);
    // Version 0.0.1 with build 1 plays the running program, so that the unpacked one counts as
    // newer.
    EXPECT_NO_THROW(UpdateBundleVersion::verify(app, *offered, {"0.0.1", 1}, false));
    // The mask 0111 covers the execute bits of owner, group and others, and all three must survive
    // packing and copying.
    EXPECT_EQ(modeOf(app / "Contents" / "MacOS" / "velnor-archive-tool") & 0111, 0111u)
        << "programs stay runnable";
    EXPECT_NE(modeOf(app / "Contents" / "Info.json") & 0200, 0u) << "the copy is writable again";
    EXPECT_EQ(mountFolders(), 0u);
}

TEST_F(ArchiveExtractionTest, ZipArchivesAreTakenOnlyWhereAllowed) {
    put(folder / "top" / "Velnor.app" / "Contents" / "Info.json", versionInfo("2.0", "5"));
    // The upper-case suffix shows that letter case does not matter: this archive is still
    // recognised as a zip and refused below.
    const fs::path zip = imageOf(folder / "top", "update.ZIP");

    auto imagesOnly = extractor(false);
    EXPECT_EQ(extractError(imagesOnly, zip, folder / "refused"),
              UpdateInstallError::extractFailed("в этой установке обновление принимается только в виде DMG"));
    // The refusal comes without creating the destination folder.
    EXPECT_FALSE(fs::exists(folder / "refused"));

    auto both = extractor(true);
    EXPECT_EQ(both.extractApp(zip, folder / "unzipped"), folder / "unzipped" / "Velnor.app");
    EXPECT_EQ(mountFolders(), 0u) << "a zip needs no mount";

    // Without an extension, an archive is an image.
    fs::copy_file(zip, folder / "latest");
    // The extractor that refused this content as update.ZIP takes it under a name with no suffix,
    // so the decision rests on the name and not on the bytes.
    EXPECT_EQ(imagesOnly.extractApp(folder / "latest", folder / "image"), folder / "image" / "Velnor.app");
}

TEST_F(ArchiveExtractionTest, TheBundleIsARealFolderAtTheTopChosenByName) {
    using Kind = ZipEntry::Kind;
    struct Case {
        const char* name;
        std::vector<ZipEntry> entries;
        std::optional<std::string> bundle; // none: "в образе нет программы"
    };
    const std::string info = versionInfo("2.0", "5");
    // Velnor.app wins even where another name sorts before it, as Alpha.app does; without it the
    // first .app by name is taken, so A.app wins though it is packed after B.app. A link, a plain
    // file or a bundle inside another folder does not count, even when it is called Velnor.app.
    const Case cases[] = {
        {"beside another",
         {{"Zeta.app/Contents/Info.json", Kind::file, info},
          {"Velnor.app/Contents/Info.json", Kind::file, info},
          {"Alpha.app/Contents/Info.json", Kind::file, info}},
         "Velnor.app"},
        {"renamed", {{"Velnor Beta.app/Contents/Info.json", Kind::file, info}}, "Velnor Beta.app"},
        {"first by name",
         {{"B.app/Contents/Info.json", Kind::file, info}, {"A.app/Contents/Info.json", Kind::file, info}},
         "A.app"},
        {"a link",
         {{"Real/Contents/Info.json", Kind::file, info}, {"Velnor.app", Kind::link, "Real"}},
         std::nullopt},
        {"one level down", {{"Folder/Velnor.app/Contents/Info.json", Kind::file, info}}, std::nullopt},
        {"a file named so", {{"Velnor.app", Kind::file, "x"}}, std::nullopt},
    };
    auto unpacking = extractor();
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path image = folder / ("case-" + std::to_string(run) + ".dmg");
        // The counter goes up here, after the image name has used it, so case-0.dmg is unpacked
        // into out-0 and no case sees the results of another.
        const fs::path destination = folder / ("out-" + std::to_string(run++));
        writeZip(image, c.entries);
        if (c.bundle) {
            EXPECT_EQ(unpacking.extractApp(image, destination), destination / *c.bundle);
            EXPECT_TRUE(fs::exists(destination / *c.bundle / "Contents" / "Info.json"));
        } else {
            EXPECT_EQ(extractError(unpacking, image, destination),
                      UpdateInstallError::extractFailed("в образе нет программы"));
        }
        // The mount folder has to go after a refusal just as after a success.
        EXPECT_EQ(mountFolders(), 0u);
    }
}

TEST_F(ArchiveExtractionTest, ToolsThatFailOrHangGiveTheirNameAndTheMountFolderGoes) {
    put(folder / "top" / "Velnor.app" / "Contents" / "Info.json", versionInfo("2.0", "5"));
    const fs::path image = imageOf(folder / "top", "update.dmg");
    const std::string realTool = VELNOR_ARCHIVE_TOOL;
    struct Case {
        const char* name;
        fs::path archiveTool;
        fs::path copyTool;
        std::string text;
    };
    // The text is the tool's file name with its exit status, the signal that ended it, or the time
    // limit: exit 1 gives "cp 1" and kill -9 gives "cp 9". The copy cases use the real archive
    // tool so that attaching succeeds first. With exec, sleep takes the place of the shell, so a
    // signal sent to the tool reaches the sleeper itself. The script that traps TERM shows that
    // the limit holds without the tool's cooperation.
    const Case cases[] = {
        {"attach fails", script("velnor-archive-tool", "exit 1"), "/bin/cp", "velnor-archive-tool 1"},
        {"attach hangs", script("velnor-archive-tool", "exec sleep 60"), "/bin/cp",
         "velnor-archive-tool не ответил за 1 с"},
        {"attach ignores SIGTERM", script("velnor-archive-tool", "trap '' TERM\nwhile :; do sleep 0.1; done"),
         "/bin/cp", "velnor-archive-tool не ответил за 1 с"},
        {"copy fails", realTool, script("cp", "exit 1"), "cp 1"},
        {"copy hangs", realTool, script("cp", "exec sleep 60"), "cp не ответил за 1 с"},
        {"a signal ends the copy", realTool, script("cp", "kill -9 $$"), "cp 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SystemArchiveExtractor unpacking(processes, {.archiveTool = c.archiveTool, .copyTool = c.copyTool},
                                         temporary, false);
        // The limit is cut and not rounded: 1.9 must appear as 1 in the text. It also keeps the
        // cases that would sleep for 60 seconds short.
        unpacking.mountTimeout = 1.9; // the text names whole seconds
        unpacking.copyTimeout = 1.9;
        EXPECT_EQ(extractError(unpacking, image, folder / "out"), UpdateInstallError::extractFailed(c.text));
        EXPECT_EQ(mountFolders(), 0u);
    }

    // A tool that cannot be started gives the platform's error as it is.
    SystemArchiveExtractor missing(processes, {.archiveTool = folder / "none"}, temporary, true);
    // The wording belongs to the platform, so the test asks just for some description and not for
    // a given text.
    EXPECT_FALSE(caught([&] { missing.extractApp(image, folder / "out"); }).description().empty());
    EXPECT_EQ(mountFolders(), 0u);
}

TEST(UpdateBundleVersionTest, ReadsTheVersionAndTheWholeNumberBuild) {
    TempFolder folder;
    struct Case {
        const char* info;
        std::optional<AppVersionInfo> version;
    };
    // Spaces and tabs around the version are trimmed, but a line feed stays. The build must be a
    // JSON string holding a whole number: "+45" gives 45, while "45a", " 45" and a bare 45 leave
    // the build empty and keep the version. A version that is absent or not a string, or JSON that
    // is cut short or no object, gives no result at all.
    const Case cases[] = {
        {R"({"CFBundleShortVersionString":" 2.4.1\t","CFBundleVersion":"45"})", AppVersionInfo{"2.4.1", 45}},
        {R"({"CFBundleShortVersionString":"2.4.1\n","CFBundleVersion":"+45"})",
         AppVersionInfo{"2.4.1\n", 45}},
        {R"({"CFBundleShortVersionString":"2.4.1","CFBundleVersion":"45a"})",
         AppVersionInfo{"2.4.1", std::nullopt}},
        {R"({"CFBundleShortVersionString":"2.4.1","CFBundleVersion":45})",
         AppVersionInfo{"2.4.1", std::nullopt}},
        {R"({"CFBundleShortVersionString":"2.4.1","CFBundleVersion":" 45"})",
         AppVersionInfo{"2.4.1", std::nullopt}},
        {R"({"CFBundleShortVersionString":2,"CFBundleVersion":"45"})", std::nullopt},
        {R"({"CFBundleVersion":"45"})", std::nullopt},
        {R"({"CFBundleShortVersionString":"2.4.1",)", std::nullopt},
        {"[]", std::nullopt},
    };
    int run = 0;
    for (const auto& c : cases) {
        const fs::path bundle = folder / ("B" + std::to_string(run++) + ".app");
        put(bundle / "Contents" / "Info.json", c.info);
        EXPECT_EQ(UpdateBundleVersion::read(bundle), c.version) << c.info;
    }
    // A bundle that does not exist reads as none, just like a damaged one, and does not throw.
    EXPECT_EQ(UpdateBundleVersion::read(folder / "Missing.app"), std::nullopt);
}

TEST(UpdateBundleVersionTest, OnlyTheOfferedVersionNewerThanTheRunningOnePasses) {
    TempFolder folder;
    auto bundleOf = [&](const std::string& info) {
        // The counter is static so that it lives on between calls and each bundle gets its own
        // folder: V0.app, V1.app and so on.
        static int run = 0;
        const fs::path bundle = folder / ("V" + std::to_string(run++) + ".app");
        put(bundle / "Contents" / "Info.json", info);
        return bundle;
    };
    const fs::path v241b45 = bundleOf(versionInfo(" 2.4.1 ", "45"));
    const fs::path v241b46 = bundleOf(versionInfo("2.4.1", "46"));
    const fs::path v230b40 = bundleOf(versionInfo("2.3.0", "40"));
    const std::string unnamed = "в обновлении не указана версия";
    struct Case {
        fs::path bundle;
        AppVersionInfo target;
        AppVersionInfo current;
        bool isRollback;
        // None where verify must accept the bundle, otherwise the exact text of the version
        // mismatch.
        std::optional<std::string> refusal;
    };
    // The bundle must first match the offer, where an offer without a build accepts any build:
    // 2.4.1 alone matches build 45. It must then be newer than the running version. With equal
    // versions the builds decide, so 46 passes over 45 but is refused when the running build is
    // unknown. A roll-back lifts this second rule, which lets 2.3.0 replace 2.4.1, but the
    // bundle's version must still be readable, as the last case shows.
    const Case cases[] = {
        {v241b45, {"2.4.1", std::nullopt}, {"2.4.0", 44}, false, std::nullopt},
        {v241b45, {" 2.4.1", 45}, {"2.4.0", std::nullopt}, false, std::nullopt},
        {v241b46, {"2.4.1", 46}, {"2.4.1", 45}, false, std::nullopt},
        {v241b46,
         {"2.4.1", 46},
         {"2.4.1", std::nullopt},
         false,
         "2.4.1 (сборка 46) не новее установленной 2.4.1"},
        {v241b45,
         {"2.4.1", 45},
         {"2.4.1", 45},
         false,
         "2.4.1 (сборка 45) не новее установленной 2.4.1 (сборка 45)"},
        {v241b45,
         {"2.4.2", std::nullopt},
         {"2.4.0", 1},
         false,
         "в файле 2.4.1 (сборка 45), а сервер предложил 2.4.2"},
        {v241b45,
         {"2.4.1", 46},
         {"2.4.0", 1},
         false,
         "в файле 2.4.1 (сборка 45), а сервер предложил 2.4.1 (сборка 46)"},
        {v230b40, {"2.3.0", 40}, {"2.4.1", 45}, true, std::nullopt},
        {v230b40,
         {"2.3.0", 40},
         {"2.4.1", 45},
         false,
         "2.3.0 (сборка 40) не новее установленной 2.4.1 (сборка 45)"},
        {bundleOf(versionInfo("2.4.1", "45a")), {"2.4.1", std::nullopt}, {"1.0", 1}, false, unnamed},
        {bundleOf(R"({"CFBundleShortVersionString":"2.4.1","CFBundleVersion":45})"),
         {"2.4.1", std::nullopt},
         {"1.0", 1},
         false,
         unnamed},
        {bundleOf(R"({"CFBundleShortVersionString":)"), {"2.4.1", std::nullopt}, {"1.0", 1}, true, unnamed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bundle.filename().string() + " for " + c.target.displayValue());
        try {
            UpdateBundleVersion::verify(c.bundle, c.target, c.current, c.isRollback);
            // Reached when verify did not throw, so a case that expects a refusal fails here.
            EXPECT_FALSE(c.refusal) << "accepted";
        } catch (const UpdateInstallError& error) {
            // If a case that should pass is refused, the placeholder matches no real text, and the
            // failure shows what was thrown.
            EXPECT_EQ(error, UpdateInstallError::versionMismatch(c.refusal.value_or("<accepted>")));
        }
    }
}

} // namespace
} // namespace velnor

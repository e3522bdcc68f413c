// The bundled archive tool's unpacking: hostile archives never write outside the destination, and the
// stand-in for mounting an image makes a read-only tree that detaching gives back and empties.

#include "Platform/Host/PosixChildProcesses.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/ZipFixtures.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using Kind = ZipEntry::Kind;

class ArchiveToolTest : public ::testing::Test {
protected:
    // Runs the real program as a child process, so the tests see just its exit status, its output
    // and what it leaves on disk. The tests expect 0 for success, 1 for a failed operation and 2
    // for wrong usage.
    ChildProcessResult tool(std::vector<std::string> arguments) {
        return processes.run({.executable = VELNOR_ARCHIVE_TOOL, .arguments = std::move(arguments)});
    }

    // Everything under `root`, as paths relative to it.
    static std::vector<std::string> tree(const fs::path& root) {
        // Directory iteration has no promised order, so the list is sorted before it is compared.
        // The iterator does not follow links to folders; a link is listed as an item of its own.
        std::vector<std::string> items;
        for (const auto& entry : fs::recursive_directory_iterator(root))
            items.push_back(entry.path().lexically_relative(root).string());
        std::sort(items.begin(), items.end());
        return items;
    }

    TempFolder folder;
    PosixChildProcesses processes;
};

TEST_F(ArchiveToolTest, HostileArchivesFailAndWriteNothingOutsideTheDestination) {
    struct Case {
        const char* name;
        std::vector<ZipEntry> entries;
        // Set only where the entry's type has to be patched into the finished archive, because it
        // is not one of the kinds the cases write directly.
        std::optional<mode_t> forgedType; // stored for the entry named "forged"
    };
    // Every case starts with this ordinary entry, so a refusal can't be explained by an archive
    // with nothing valid in it.
    const ZipEntry honest{"Velnor.app/Contents/Info.json", Kind::file, "{}"};
    // The relative cases climb exactly one level above the destination. "a/../../escaped" enters
    // a, returns, then leaves; the link in a/ pointing to "../../escaped" resolves to the same
    // place. "through a link" never leaves the destination, yet writing a file through a link is
    // still expected to fail.
    const Case cases[] = {
        {"parent folder", {honest, {"../escaped", Kind::file, "x"}}, std::nullopt},
        {"parent folder inside", {honest, {"a/../../escaped", Kind::file, "x"}}, std::nullopt},
        {"absolute path", {honest, {(folder / "escaped").string(), Kind::file, "x"}}, std::nullopt},
        {"absolute link", {honest, {"link", Kind::link, (folder / "escaped").string()}}, std::nullopt},
        {"link out", {honest, {"a/link", Kind::link, "../../escaped"}}, std::nullopt},
        {"through a link",
         {honest, {"inner", Kind::folder}, {"sub", Kind::link, "inner"}, {"sub/file", Kind::file, "x"}},
         std::nullopt},
        {"device node", {honest, {"forged", Kind::file, ""}}, mode_t{S_IFCHR}},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path archive = folder / ("hostile-" + std::to_string(run) + ".zip");
        // The destination is nested one level down, so a path that climbs out of it lands in this
        // run's own out-N folder. The number goes up after its second use, which gives the archive
        // and its output folder the same one.
        const fs::path destination = folder / ("out-" + std::to_string(run++)) / "unpacked";
        writeZip(archive, c.entries);
        if (c.forgedType)
            setZipEntryType(archive, "forged", *c.forgedType);
        const auto result = tool({"unzip", archive.string(), destination.string()});
        EXPECT_EQ(result.exitStatus, 1) << result.output;
        EXPECT_FALSE(result.output.empty());
        // Absolute names aim at the shared folder and relative ones at the destination's parent,
        // so both places are checked after each case.
        EXPECT_FALSE(fs::exists(folder / "escaped"));
        EXPECT_FALSE(fs::exists(destination.parent_path() / "escaped"));
        EXPECT_FALSE(fs::exists(destination / "forged")) << "no special file is made";
    }
}

TEST_F(ArchiveToolTest, BrokenArchivesFail) {
    // Scattered byte values compress badly, unlike a run of zeros, so the archive stays large
    // enough for the damage below. The size assertion guards that: the corrupting loop writes up
    // to offset 399 without checking bounds.
    std::string content(100000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 2654435761u) >> 11);
    writeZip(folder / "whole.zip", {{"Velnor.app/Contents/Info.json", Kind::file, content}});
    const std::string whole = readFile(folder / "whole.zip");
    ASSERT_GT(whole.size(), 1000u);
    // A zip keeps its central directory at the end, so cutting the file in half removes it.
    put(folder / "truncated.zip", whole.substr(0, whole.size() / 2));
    std::string corrupt = whole;
    // XOR with a nonzero value changes each of these 360 bytes, while the end of the file stays as
    // it was. The damage is therefore in the entry and not in the directory.
    for (std::size_t i = 40; i < 400; ++i)
        corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);
    put(folder / "corrupt.zip", corrupt);
    put(folder / "garbage.zip", "not an archive at all");
    // "missing.zip" is never written, which covers an archive that can't be opened.
    for (const char* name : {"truncated.zip", "corrupt.zip", "garbage.zip", "missing.zip"}) {
        const auto result = tool({"unzip", (folder / name).string(), (folder / "out").string()});
        EXPECT_EQ(result.exitStatus, 1) << name << ": " << result.output;
    }
    // The archive is good but the destination argument is absent, so the status is 2 and not 1.
    EXPECT_EQ(tool({"unzip", (folder / "whole.zip").string()}).exitStatus, 2) << "usage";
}

TEST_F(ArchiveToolTest, UnpackingKeepsModesLinksInsideAndDropsSetIdBits) {
    // The leading digit of 04755 is set-user-ID and that of 02750 is set-group-ID. They must come
    // out as 0755 and 0750, with the ordinary permission bits untouched.
    writeZip(folder / "bundle.zip", {{"Velnor.app/Contents/MacOS/velnor", Kind::file, "#!/bin/sh\n", 04755},
                                     {"Velnor.app/Contents/MacOS/helper", Kind::file, "x", 02750},
                                     {"Velnor.app/Contents/Info.json", Kind::file, "{}", 0644},
                                     {"Velnor.app/Contents/launcher", Kind::link, "MacOS/velnor"},
                                     {"Velnor.app/Empty", Kind::folder}});
    const fs::path out = folder / "out";
    ASSERT_EQ(tool({"unzip", (folder / "bundle.zip").string(), out.string()}).exitStatus, 0);
    // The mask 07777 includes the set-ID and sticky bits; with 0777 a bit that survived would go
    // unnoticed.
    EXPECT_EQ(modeOf(out / "Velnor.app/Contents/MacOS/velnor") & 07777, 0755u);
    EXPECT_EQ(modeOf(out / "Velnor.app/Contents/MacOS/helper") & 07777, 0750u);
    EXPECT_EQ(modeOf(out / "Velnor.app/Contents/Info.json") & 07777, 0644u);
    // Compares the text stored in the link, which must stay relative and not be resolved to a full
    // path.
    EXPECT_EQ(fs::read_symlink(out / "Velnor.app/Contents/launcher"), "MacOS/velnor");
    EXPECT_TRUE(fs::is_directory(out / "Velnor.app/Empty"));

    // What the tool packs, it unpacks with the programs still runnable.
    ASSERT_EQ(tool({"zip", (folder / "again.zip").string(), out.string()}).exitStatus, 0);
    // Velnor.app appears directly under "again", so packing stores names relative to the folder it
    // was given, without that folder's own name.
    ASSERT_EQ(tool({"unzip", (folder / "again.zip").string(), (folder / "again").string()}).exitStatus, 0);
    EXPECT_EQ(modeOf(folder / "again/Velnor.app/Contents/MacOS/velnor") & 0777, 0755u);
    EXPECT_EQ(modeOf(folder / "again/Velnor.app/Contents/Info.json") & 0777, 0644u);
}

TEST_F(ArchiveToolTest, AttachMakesAReadOnlyTreeThatDetachGivesBackAndEmpties) {
    // The image is really a zip under another name, which is what lets these tests attach it
    // without mounting anything.
    writeZip(folder / "update.dmg", {{"Velnor.app/Contents/Info.json", Kind::file, "{}"},
                                     {"Velnor.app/Contents/MacOS/velnor", Kind::file, "x", 0755},
                                     {"Velnor.app/Contents/launcher", Kind::link, "MacOS/velnor"}});
    const fs::path mount = folder / "velnor-dmg-test";
    fs::create_directories(mount);
    ASSERT_EQ(tool({"attach", (folder / "update.dmg").string(), mount.string()}).exitStatus, 0);
    const auto attached = tree(mount);
    EXPECT_EQ(attached,
              (std::vector<std::string>{"Velnor.app", "Velnor.app/Contents", "Velnor.app/Contents/Info.json",
                                        "Velnor.app/Contents/MacOS", "Velnor.app/Contents/MacOS/velnor",
                                        "Velnor.app/Contents/launcher"}));
    for (const auto& item : attached) {
        // Links are skipped because their own write bits mean nothing; the file this one points to
        // is in the list and gets checked itself.
        if (!fs::is_symlink(mount / item)) {
            EXPECT_EQ(modeOf(mount / item) & 0222, 0u) << item;
        }
    }
    // `tree` leaves out the root, so the mount point needs its own check.
    EXPECT_EQ(modeOf(mount) & 0222, 0u);
    EXPECT_EQ(modeOf(mount / "Velnor.app/Contents/MacOS/velnor") & 0111, 0111u);

    // Removing entries needs write permission on the folders holding them, so detaching has to
    // undo the read-only modes before it can empty the tree. The mount point itself stays and is
    // writable by its owner again.
    ASSERT_EQ(tool({"detach", mount.string()}).exitStatus, 0);
    EXPECT_TRUE(fs::is_directory(mount));
    EXPECT_TRUE(fs::is_empty(mount));
    EXPECT_NE(modeOf(mount) & 0200, 0u);
}

} // namespace
} // namespace velnor

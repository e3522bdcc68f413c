/*
 * Exercises the file primitives on the real file system, with a temporary folder for each test
 * that touches the disk. Failures are caught as error values and checked by code, and then the
 * folder is listed or read to show what the failed operation left behind. A full disk is simulated
 * by handing the operation a write function that stores some bytes and then sets ENOSPC. Mode
 * checks change the umask, which belongs to the whole process, so a thread creating files at the
 * same moment would be affected too.
 */
#include "Support/Files.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velnor {
namespace {

namespace fs = std::filesystem;

// Sets the process umask for the scope.
class ScopedUmask {
public:
    // The call returns the old mask while setting the new one, so a single step both saves and
    // replaces it.
    explicit ScopedUmask(mode_t mask)
        : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

// Plants a file without going through the functions under test. The final chmod is needed because
// open applies the umask to the mode and ignores the mode when the file exists. A failed ASSERT
// leaves only this helper, so the calling test carries on.
void writePlain(const fs::path& path, std::string_view content, mode_t mode = 0644) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    ::chmod(path.c_str(), mode);
}

// Hidden files are listed too, which is how a forgotten temporary would show. Iteration order is
// unspecified, so the names are sorted to allow a direct comparison.
std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> result;
    for (const auto& entry : fs::directory_iterator(folder))
        result.push_back(entry.path().filename().string());
    std::ranges::sort(result);
    return result;
}

// A write that stores `budget` bytes and then reports a full disk.
WriteFunction fullAfter(std::size_t budget) {
    // The lambda is mutable because the remaining budget is its own state between calls. With a
    // budget of 4096 and a request for 10000 bytes, the first call stores 4096 and returns that
    // short count; the next call fails with ENOSPC.
    return [budget](int fd, const void* data, std::size_t size) mutable -> ssize_t {
        if (budget == 0) {
            errno = ENOSPC;
            return -1;
        }
        const std::size_t now = std::min(size, budget);
        budget -= now;
        return ::write(fd, data, now);
    };
}

TEST(FileErrors, CarryThePlatformsCodes) {
    struct Case {
        int errnoValue;
        FileAction action;
        std::string_view domain;
        std::int64_t code;
    };
    // The action matters as well as the errno: ENOENT gives 260 for a read but 4 otherwise, and
    // EACCES gives 257 or 513. EXDEV and EIO stay in the POSIX domain with the errno itself as the
    // code.
    const Case cases[] = {
        {ENOENT, FileAction::read, ErrorDomain::cocoa, 260},
        {ENOENT, FileAction::other, ErrorDomain::cocoa, 4},
        {EACCES, FileAction::read, ErrorDomain::cocoa, 257},
        {EACCES, FileAction::write, ErrorDomain::cocoa, 513},
        {ENOSPC, FileAction::write, ErrorDomain::cocoa, 640},
        {EDQUOT, FileAction::write, ErrorDomain::cocoa, 640},
        {EEXIST, FileAction::other, ErrorDomain::cocoa, 516},
        {EFBIG, FileAction::read, ErrorDomain::cocoa, 263},
        {EXDEV, FileAction::other, ErrorDomain::posix, EXDEV},
        {EIO, FileAction::read, ErrorDomain::posix, EIO},
    };
    for (const Case& c : cases) {
        const Error error = fileError(c.errnoValue, c.action, "/data/queue.json");
        EXPECT_EQ(error.domain(), c.domain) << c.errnoValue;
        EXPECT_EQ(error.code(), c.code) << c.errnoValue;
        if (error.domain() == ErrorDomain::cocoa) {
            EXPECT_NE(error.description().find("queue.json"), std::string::npos) << error.description();
            // The Cocoa code replaces the errno, so the original number has to survive in the
            // underlying error.
            EXPECT_EQ(errorInfo(error.underlying()).code, c.errnoValue);
        }
    }
    // Both codes for a missing file, 260 and 4, must be recognised, whichever action produced
    // them.
    EXPECT_TRUE(isFileNotFound(fileError(ENOENT, FileAction::read, "x")));
    EXPECT_TRUE(isFileNotFound(fileError(ENOENT, FileAction::other, "x")));
    EXPECT_FALSE(isFileNotFound(fileError(EACCES, FileAction::read, "x")));
    EXPECT_TRUE(isOutOfSpace(fileError(ENOSPC, FileAction::write, "x")));
}

TEST(AtomicReplace, WritesTheWholeFileWithItsModeFromTheStart) {
    TempFolder folder;
    const fs::path file = folder / "queue.json";
    {
        // A permissive umask must not widen the mode, nor a strict one narrow it.
        ScopedUmask mask(0);
        // No mode is passed here, and the check below expects 0600 although a zero umask masks
        // nothing.
        atomicReplace(file, "first");
    }
    EXPECT_EQ(modeOf(file), 0600);
    {
        // Applied to 0640, this mask would leave 0600, so the check for 0640 shows that the umask
        // has no say in the result.
        ScopedUmask mask(0077);
        atomicReplace(file, std::string(100000, 'x'), 0640);
    }
    EXPECT_EQ(readFile(file), std::string(100000, 'x'));
    EXPECT_EQ(modeOf(file), 0640);
    EXPECT_EQ(names(folder.path()), std::vector<std::string>{"queue.json"}) << "no temporary file is left";
}

TEST(AtomicReplace, AFailureBeforeTheRenameLeavesTheOldFileUntouched) {
    TempFolder folder;
    const fs::path file = folder / "pending.json";
    writePlain(file, "old content", 0600);

    // The budget runs out after 4096 of 10000 bytes, so the failure comes with a partly written
    // temporary on disk.
    const Error error = caught([&] { atomicReplace(file, std::string(10000, 'n'), 0600, fullAfter(4096)); });
    EXPECT_EQ(error.domain(), ErrorDomain::cocoa);
    EXPECT_EQ(error.code(), CocoaFileError::writeOutOfSpace);
    EXPECT_EQ(readFile(file), "old content");
    EXPECT_EQ(names(folder.path()), std::vector<std::string>{"pending.json"})
        << "the temporary file is removed";

    // A write that fails at once, and a rename that cannot replace a folder, end the same way.
    caught([&] { atomicReplace(file, "new", 0600, fullAfter(0)); });
    EXPECT_EQ(readFile(file), "old content");
    fs::create_directories(folder / "busy" / "child");
    // A file cannot be renamed over a folder. The nested child shows that the folder's contents
    // survive the attempt.
    caught([&] { atomicReplace(folder / "busy", "new"); });
    EXPECT_TRUE(fs::is_directory(folder / "busy" / "child"));
    EXPECT_EQ(names(folder.path()), (std::vector<std::string>{"busy", "pending.json"}));
}

// A kill between a save's temporary and its rename leaves the temporary: a whole copy of the file, which
// nothing but this removes.
TEST(RemoveStaleTemporaries, RemovesTheFilesOwnLeftoversAndNothingElse) {
    TempFolder folder;
    const fs::path file = folder / "pending_transcripts.json";
    writePlain(file, "[1]", 0600);
    // The name a save gives its temporary, learnt from one that fails; then planted as a kill leaves it.
    fs::path leftover;
    caught([&] {
        // The write function receives only a descriptor, so the temporary's name is read from the
        // link that Linux keeps for it under /proc. Failing straight after makes the save give up
        // before its rename.
        atomicReplace(file, "[2]", 0600, [&](int fd, const void*, std::size_t) -> ssize_t {
            leftover = fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
            errno = ENOSPC;
            return -1;
        });
    });
    // The temporary must sit beside its target, since a rename cannot cross file systems.
    ASSERT_EQ(leftover.parent_path(), folder.path());
    // The failed save has cleaned up after itself, so the file is created again under the name
    // just learnt.
    writePlain(leftover, "[2]", 0600);
    writePlain(folder / ".pending_transcripts.json.tmp-0123456789abcdef", "[3]", 0600);

    // The names differ from a real temporary by small steps: upper-case hex, 15 digits instead of
    // 16, an extra suffix, or no leading dot. A looser match, such as one on the prefix alone,
    // would delete some of them.
    const std::vector<std::string> kept = {
        ".dead_letters.json.tmp-0123456789abcdef",                                        // another file's
        ".pending_transcripts.json.corrupt-20261217-101500.partial.tmp-0123456789abcdef", // ditto
        ".pending_transcripts.json.tmp-0123456789ABCDEF", // not a name a save gives
        ".pending_transcripts.json.tmp-0123456789abcde",
        ".pending_transcripts.json.tmp-0123456789abcdef.x",
        "pending_transcripts.json.tmp-0123456789abcdef",
    };
    for (const std::string& name : kept)
        writePlain(folder / name, "other", 0600);
    // A folder or a link of that name is not a temporary of ours; the link's target stays too.
    fs::create_directory(folder / ".pending_transcripts.json.tmp-00000000000000aa");
    writePlain(folder / "target", "target", 0600);
    fs::create_symlink(folder / "target", folder / ".pending_transcripts.json.tmp-00000000000000bb");

    // The two are the file under the learnt name and the one planted with a fixed name.
    EXPECT_EQ(removeStaleTemporaries(file), 2u);
    std::vector<std::string> expected = kept;
    expected.insert(expected.end(),
                    {".pending_transcripts.json.tmp-00000000000000aa",
                     ".pending_transcripts.json.tmp-00000000000000bb", "pending_transcripts.json", "target"});
    std::ranges::sort(expected);
    EXPECT_EQ(names(folder.path()), expected);
    EXPECT_EQ(readFile(file), "[1]");
    EXPECT_EQ(readFile(folder / "target"), "target");
    // A folder that does not exist counts as nothing to remove, not as an error.
    EXPECT_EQ(removeStaleTemporaries(folder / "missing-folder" / "queue.json"), 0u);
}

TEST(AtomicReplace, ReportsAMissingFolder) {
    TempFolder folder;
    // The parent folder is not created on the way; its absence is reported to the caller.
    const Error error = caught([&] { atomicReplace(folder / "absent" / "file.json", "x"); });
    EXPECT_TRUE(isFileNotFound(error));
}

TEST(AtomicReplace, ReplacesALinkNotItsTarget) {
    // The rename swaps the directory entry, so nothing is written through the link.
    TempFolder folder;
    writePlain(folder / "target", "precious");
    fs::create_symlink(folder / "target", folder / "settings.json");
    atomicReplace(folder / "settings.json", "new");
    EXPECT_EQ(readFile(folder / "target"), "precious");
    EXPECT_FALSE(fs::is_symlink(folder / "settings.json"));
    EXPECT_EQ(readFile(folder / "settings.json"), "new");
}

TEST(MoveNoReplace, NeverOverwrites) {
    TempFolder folder;
    writePlain(folder / "a", "A");
    writePlain(folder / "b", "B");

    // A plain rename would silently replace the destination, so both files are read afterwards to
    // show that neither changed.
    const Error error = caught([&] { moveNoReplace(folder / "a", folder / "b"); });
    EXPECT_EQ(error.domain(), ErrorDomain::cocoa);
    EXPECT_EQ(error.code(), CocoaFileError::fileWriteFileExists);
    EXPECT_EQ(readFile(folder / "a"), "A");
    EXPECT_EQ(readFile(folder / "b"), "B");

    moveNoReplace(folder / "a", folder / "c");
    EXPECT_FALSE(fs::exists(folder / "a"));
    EXPECT_EQ(readFile(folder / "c"), "A");

    // The source is already gone after the move above, so this is the missing-source case.
    EXPECT_TRUE(isFileNotFound(caught([&] { moveNoReplace(folder / "a", folder / "d"); })));
}

TEST(CreateNewFile, RefusesAnExistingItem) {
    TempFolder folder;
    writePlain(folder / "kept", "original");
    const Error error = caught([&] { createNewFile(folder / "kept", "other"); });
    EXPECT_EQ(error.code(), CocoaFileError::fileWriteFileExists);
    EXPECT_EQ(readFile(folder / "kept"), "original");

    createNewFile(folder / "copy", "bytes", 0600);
    EXPECT_EQ(readFile(folder / "copy"), "bytes");
    EXPECT_EQ(modeOf(folder / "copy"), 0600);

    // The new file exists by the time the write fails at 100 of 5000 bytes, so the function has to
    // delete its own partial result.
    caught([&] { createNewFile(folder / "partial", std::string(5000, 'p'), 0600, fullAfter(100)); });
    EXPECT_FALSE(fs::exists(folder / "partial"));
}

TEST(CreateOwnerOnlyDirectory, MakesEveryNewFolderPrivate) {
    TempFolder folder;
    // With nothing masked, the 0700 modes below must come from the function itself and not from
    // the environment.
    ScopedUmask mask(0);
    fs::create_directory(folder / "shared");
    ::chmod((folder / "shared").c_str(), 0755);

    createOwnerOnlyDirectory(folder / "shared" / "a" / "b");
    EXPECT_EQ(modeOf(folder / "shared"), 0755) << "an existing parent keeps its mode";
    EXPECT_EQ(modeOf(folder / "shared" / "a"), 0700);
    EXPECT_EQ(modeOf(folder / "shared" / "a" / "b"), 0700);

    ::chmod((folder / "shared" / "a" / "b").c_str(), 0755);
    createOwnerOnlyDirectory(folder / "shared" / "a" / "b");
    EXPECT_EQ(modeOf(folder / "shared" / "a" / "b"), 0700) << "an existing final folder is tightened";

    writePlain(folder / "file", "x");
    // A regular file stands where a parent folder is needed. This error keeps the plain errno as
    // its code.
    EXPECT_EQ(caught([&] { createOwnerOnlyDirectory(folder / "file" / "sub"); }).code(), ENOTDIR);
}

TEST(ReadFile, GivesClearErrors) {
    TempFolder folder;
    writePlain(folder / "small", "12345");
    EXPECT_EQ(readFile(folder / "small"), "12345");
    // The limit is inclusive: five bytes pass with a limit of 5 and fail with code 263 when it is
    // 4.
    EXPECT_EQ(readFile(folder / "small", 5), "12345");

    const Error missing = caught([&] { readFile(folder / "absent"); });
    EXPECT_EQ(missing.domain(), ErrorDomain::cocoa);
    EXPECT_EQ(missing.code(), CocoaFileError::readNoSuchFile);
    EXPECT_EQ(caught([&] { readFile(folder / "small", 4); }).code(), 263);
    EXPECT_EQ(caught([&] { readFile(folder.path()); }).code(), EISDIR);

    // A pipe with no writer would block a plain read forever.
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(caught([&] { readFile(folder / "pipe"); }).code(), EINVAL);
}

TEST(CopyItem, CopiesATreeOrNothing) {
    TempFolder folder;
    const fs::path source = folder / "source";
    fs::create_directories(source / "day");
    writePlain(source / "day" / "mic.caf", std::string(3000, 'm'), 0640);
    // The target is relative, so the copied link leads to the copied file and not back to the
    // source. Following the link while copying would leave a regular file, and read_symlink below
    // would throw.
    fs::create_symlink("day/mic.caf", source / "latest");

    copyItem(source, folder / "copy");
    EXPECT_EQ(readFile(folder / "copy" / "day" / "mic.caf"), std::string(3000, 'm'));
    EXPECT_EQ(modeOf(folder / "copy" / "day" / "mic.caf"), 0640);
    EXPECT_EQ(fs::read_symlink(folder / "copy" / "latest"), "day/mic.caf");

    EXPECT_EQ(caught([&] { copyItem(source, folder / "copy"); }).code(), CocoaFileError::fileWriteFileExists);

    // The budget ends inside the 3000-byte file, and the whole destination tree must then be gone,
    // not just that file.
    const Error full = caught([&] { copyItem(source, folder / "partial", fullAfter(1000)); });
    EXPECT_TRUE(isOutOfSpace(full));
    EXPECT_FALSE(fs::exists(folder / "partial"));
}

TEST(RealPath, ResolvesLinksAndDots) {
    TempFolder folder;
    fs::create_directories(folder / "real" / "inner");
    fs::create_symlink(folder / "real", folder / "link");
    // Both sides are resolved because the temporary folder may itself lie behind a link, so a
    // comparison with the unresolved path could fail.
    EXPECT_EQ(realPath(folder / "link" / "inner" / ".." / "inner"), realPath(folder / "real" / "inner"));
    EXPECT_TRUE(isFileNotFound(caught([&] { realPath(folder / "nothing"); })));
    // Whether the entry reached the disk cannot be observed here, so this shows only that a folder
    // is accepted.
    EXPECT_NO_THROW(fsyncDirectory(folder.path()));
}

} // namespace
} // namespace velnor

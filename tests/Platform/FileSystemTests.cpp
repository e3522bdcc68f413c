/*
 * Checks one file system interface in two ways. The typed tests run the same steps on the host
 * implementation and on the fake, using real files in a temporary folder, so what holds for one
 * must hold for the other. The remaining tests stage faults on the fake (errors, a space limit,
 * hanging calls) and check how they surface, which paths they cover and when they end. Rules are
 * staged before the call they should hit, and a hung call runs on a second thread so that the test
 * thread can release it.
 */
#include "Platform/Host/HostFileSystem.hpp"
#include "Platform/Sim/FakeFileSystem.hpp"
#include "Support/Crypto.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"

#include <cerrno>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using sim::FakeFileSystem;
using sim::FileOperation;

// Keeps the order in which list() returns the entries, so comparing the result with a fixed vector
// checks the sorting too.
std::vector<std::string> namesIn(FileSystem& files, const fs::path& folder) {
    std::vector<std::string> names;
    for (const DirectoryEntry& entry : files.list(folder))
        names.push_back(entry.name);
    return names;
}

// The host and the fake without staged faults must behave the same.
template <class T> class FileSystemContract : public ::testing::Test {
protected:
    T files;
    TempFolder folder;
};
using Implementations = ::testing::Types<HostFileSystem, FakeFileSystem>;
// Instantiates every TYPED_TEST below once per listed type, each run with a new file system object
// and a new folder.
TYPED_TEST_SUITE(FileSystemContract, Implementations);

TYPED_TEST(FileSystemContract, DoesWhatThePartsNeed) {
    // The fixture base depends on the type parameter, so its members are found only through
    // `this->`. Binding to the interface makes both implementations go through the same calls.
    FileSystem& files = this->files;
    const fs::path root = this->folder.path();

    files.createDirectory(root / "rec" / "2024-03-05", 0750);
    // No mode is given here, and the 0750 expected further down shows that a repeated call leaves
    // the mode of an existing folder alone.
    files.createDirectory(root / "rec" / "2024-03-05"); // an existing folder is fine
    files.writeAtomically(root / "rec" / "2024-03-05" / "mic.caf", "0123456789", 0640);
    files.writeAtomically(root / "rec" / ".hidden", "");
    // The target is relative to the link's own folder, so it resolves to rec/2024-03-05/mic.caf.
    // stat() follows it and sees 10 bytes, while lstat() reports the link itself.
    fs::create_symlink("2024-03-05/mic.caf", root / "rec" / "latest");

    const FileStatus status = files.stat(root / "rec" / "latest");
    EXPECT_EQ(status.type, FileType::regular);
    EXPECT_EQ(status.size, 10u);
    EXPECT_EQ(status.mode, 0640u);
    EXPECT_EQ(status.owner, ::geteuid());
    EXPECT_EQ(files.lstat(root / "rec" / "latest").type, FileType::symlink);
    EXPECT_EQ(files.stat(root / "rec" / "2024-03-05").mode, 0750u);
    // Hidden entries are listed, and names are in byte order: '.' comes before '2', which comes
    // before 'l'. That puts the dated folder at index 1 for the next check.
    EXPECT_EQ(namesIn(files, root / "rec"), (std::vector<std::string>{".hidden", "2024-03-05", "latest"}));
    EXPECT_EQ(files.list(root / "rec")[1].type, FileType::directory);

    // The extra 250 ms make the equality fail if either setting or reading the date drops
    // fractions of a second.
    const Date old = Date(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(250);
    files.setModificationDate(root / "rec" / "2024-03-05" / "mic.caf", old);
    EXPECT_EQ(files.stat(root / "rec" / "2024-03-05" / "mic.caf").modified, old);
    files.setPermissions(root / "rec" / ".hidden", 0400);
    EXPECT_EQ(files.stat(root / "rec" / ".hidden").mode, 0400u);

    files.copy(root / "rec", root / "copy");
    EXPECT_EQ(files.read(root / "copy" / "2024-03-05" / "mic.caf"), "0123456789");
    EXPECT_EQ(files.stat(root / "copy" / "latest").size, 10u);
    // The target exists by now, so a second copy must be refused rather than merged into it.
    EXPECT_EQ(caught([&] { files.copy(root / "rec", root / "copy"); }).code(),
              CocoaFileError::fileWriteFileExists);

    files.writeAtomically(root / "a", "A");
    files.writeAtomically(root / "b", "B");
    // The refused move must leave both files in place: "b" still reads "B", and "a" is still there
    // for the rename below, which does replace its target.
    EXPECT_EQ(caught([&] { files.moveNoReplace(root / "a", root / "b"); }).code(),
              CocoaFileError::fileWriteFileExists);
    EXPECT_EQ(files.read(root / "b"), "B");
    files.rename(root / "a", root / "b");
    EXPECT_EQ(files.read(root / "b"), "A");
    EXPECT_FALSE(files.exists(root / "a"));

    // The copy still holds a folder and files, so remove() has to take a whole tree, unlike
    // removeEmptyDirectory().
    files.remove(root / "copy");
    EXPECT_FALSE(files.exists(root / "copy"));
    EXPECT_TRUE(isFileNotFound(caught([&] { files.remove(root / "copy"); })));
    EXPECT_TRUE(isFileNotFound(caught([&] { files.stat(root / "copy"); })));
    EXPECT_TRUE(isFileNotFound(caught([&] { files.read(root / "copy"); })));

    const VolumeSpace space = files.space(root);
    EXPECT_GT(space.capacity, 0u);
    EXPECT_LE(space.available, space.capacity);
    EXPECT_TRUE(files.isWritable(root));
    // The expected path is made canonical as well, because the temporary folder may itself be
    // reached through a symlink.
    EXPECT_EQ(files.realPath(root / "rec" / "latest"),
              fs::canonical(root / "rec" / "2024-03-05" / "mic.caf"));
}

TYPED_TEST(FileSystemContract, HashesInChunksSyncsAndRemovesOnlyEmptyFolders) {
    FileSystem& files = this->files;
    const fs::path root = this->folder.path();

    // Larger than the hashing chunk and not a multiple of it, with no repeating block.
    std::string bytes(2 * 1024 * 1024 + 12345, '\0');
    // The cast keeps the low eight bits of the shifted product: i = 1 gives 324027, stored as byte
    // 187, and i = 2 gives 648055, stored as 119.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    files.writeAtomically(root / "long.caf", bytes);
    files.writeAtomically(root / "empty.caf", "");
    EXPECT_EQ(files.sha256(root / "long.caf"), crypto::sha256(bytes));
    EXPECT_EQ(files.sha256(root / "empty.caf"), crypto::sha256(std::string_view()));
    EXPECT_TRUE(isFileNotFound(caught([&] { files.sha256(root / "missing.caf"); })));
    // A folder can't be hashed, and the error keeps its errno in the posix domain instead of
    // becoming a Cocoa code.
    const Error folderHash = caught([&] { files.sha256(root); });
    EXPECT_EQ(folderHash.domain(), ErrorDomain::posix);
    EXPECT_EQ(folderHash.code(), EISDIR);

    files.syncFile(root / "long.caf");
    files.syncFile(root); // a folder too
    EXPECT_TRUE(isFileNotFound(caught([&] { files.syncFile(root / "missing.caf"); })));

    files.createDirectory(root / "day" / "sub");
    const Error notEmpty = caught([&] { files.removeEmptyDirectory(root / "day"); });
    EXPECT_EQ(notEmpty.domain(), ErrorDomain::posix);
    EXPECT_EQ(notEmpty.code(), ENOTEMPTY);
    // A regular file is refused with ENOTDIR, and the read that follows proves that its content
    // was not touched.
    EXPECT_EQ(caught([&] { files.removeEmptyDirectory(root / "long.caf"); }).code(), ENOTDIR);
    EXPECT_EQ(files.read(root / "long.caf"), bytes);
    // The inner folder has to go first, since "day" counts as empty only after that.
    files.removeEmptyDirectory(root / "day" / "sub");
    files.removeEmptyDirectory(root / "day");
    EXPECT_FALSE(files.exists(root / "day"));
    EXPECT_TRUE(isFileNotFound(caught([&] { files.removeEmptyDirectory(root / "day"); })));
}

class FakeFileSystemTest : public ::testing::Test {
protected:
    FakeFileSystem files;
    TempFolder folder;
};

TEST_F(FakeFileSystemTest, AFullDiskLeavesTheOldFileAndNoTemporary) {
    const fs::path queues = folder / "queues";
    files.createDirectory(queues);
    files.writeAtomically(queues / "pending.json", "[old]");
    // Set after the old file is written, so only later writes meet the limit. The 5000 bytes below
    // cannot fit into 1000.
    files.limitSpace(queues, 1000);

    const Error error =
        caught([&] { files.writeAtomically(queues / "pending.json", std::string(5000, 'x')); });
    EXPECT_EQ(error.domain(), ErrorDomain::cocoa);
    EXPECT_EQ(error.code(), CocoaFileError::writeOutOfSpace);
    EXPECT_EQ(files.read(queues / "pending.json"), "[old]");
    // A temporary file left behind by the failed write would show up as a second name here.
    EXPECT_EQ(namesIn(files, queues), std::vector<std::string>{"pending.json"});
    EXPECT_EQ(files.stat(queues / "pending.json").mode, 0600u);

    // What is left of the budget is what space() reports, and a copy into the folder runs out the same way.
    EXPECT_EQ(files.space(queues).available, 0u);
    // This path is outside the limited folder, so the same 5000 bytes fit and can serve as the
    // source of the copy.
    files.writeAtomically(folder / "elsewhere", std::string(5000, 'x'));
    EXPECT_TRUE(isOutOfSpace(caught([&] { files.copy(folder / "elsewhere", queues / "copy"); })));
    EXPECT_FALSE(files.exists(queues / "copy"));

    // Lifts the space limit too, which is why the write that failed above now succeeds.
    files.clearFaults();
    files.writeAtomically(queues / "pending.json", std::string(5000, 'x'));
    EXPECT_EQ(files.stat(queues / "pending.json").size, 5000u);
}

TEST_F(FakeFileSystemTest, RefusesPermissionWhereStaged) {
    files.writeAtomically(folder / "token", "secret");
    // The last argument is the number of calls the rule applies to. The two rules below give none
    // and stay in force.
    files.fail(FileOperation::read, folder / "token", EACCES, 1);
    files.fail(FileOperation::isWritable, folder.path(), EACCES);
    files.fail(FileOperation::write, folder / "locked", EPERM);

    const Error denied = caught([&] { files.read(folder / "token"); });
    EXPECT_EQ(denied.domain(), ErrorDomain::cocoa);
    EXPECT_EQ(denied.code(), 257);
    EXPECT_EQ(files.read(folder / "token"), "secret") << "the rule was for one call";
    // The staged refusal comes back as false, not as a thrown error.
    EXPECT_FALSE(files.isWritable(folder / "sub"));
    EXPECT_EQ(caught([&] { files.writeAtomically(folder / "locked" / "f", "x"); }).code(),
              CocoaFileError::fileWriteNoPermission);
    EXPECT_TRUE(files.exists(folder / "token")) << "other operations are not affected";
    // "/locked" does not cover "/lockedness".
    files.writeAtomically(folder / "lockedness", "x");
}

TEST_F(FakeFileSystemTest, MovesAcrossVolumesFailWithExdev) {
    const fs::path volume = folder / "Volumes" / "USB";
    files.createDirectory(volume);
    files.writeAtomically(folder / "mic.caf", "audio");
    // The volume is an ordinary folder beside the source, so EXDEV comes from these rules alone.
    // They name the destination side, which must therefore be matched as well as the source.
    files.fail(FileOperation::rename, volume, EXDEV);
    files.fail(FileOperation::moveNoReplace, volume, EXDEV);

    // Both members have the same signature, so one loop covers them. The source must survive the
    // first failure for the second pass to mean anything.
    for (const auto& move : {&FileSystem::rename, &FileSystem::moveNoReplace}) {
        const Error error = caught([&] { (files.*move)(folder / "mic.caf", volume / "mic.caf"); });
        EXPECT_EQ(error.domain(), ErrorDomain::posix);
        EXPECT_EQ(error.code(), EXDEV);
    }
    EXPECT_EQ(files.read(folder / "mic.caf"), "audio");
    EXPECT_FALSE(files.exists(volume / "mic.caf"));
    // A call that fails by a rule is still counted, and moveNoReplace is not counted as a rename.
    EXPECT_EQ(files.callCount(FileOperation::rename), 1u);
}

TEST_F(FakeFileSystemTest, AHungStatWaitsUntilReleased) {
    const fs::path volume = folder / "Volumes" / "NAS";
    files.createDirectory(volume);
    files.hang(FileOperation::stat, volume);

    // The async policy forces a separate thread. A deferred task would not start until get(), and
    // no call would ever hang. exists() is held by a rule for stat, so it counts as that
    // operation.
    auto probe = std::async(std::launch::async, [&] { return files.exists(volume / "recordings"); });
    ASSERT_TRUE(files.waitForHungCalls(1));
    EXPECT_EQ(files.hungCalls(), 1u);
    // A zero wait only polls: timeout means that the call has not returned.
    EXPECT_EQ(probe.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // Other paths and other operations go on meanwhile.
    EXPECT_TRUE(files.exists(folder.path()));
    EXPECT_EQ(files.lstat(volume).type, FileType::directory);

    files.releaseHung();
    // The released call finishes with the real answer: "recordings" was never created, so it is
    // false rather than an error.
    EXPECT_FALSE(probe.get());
    EXPECT_EQ(files.hungCalls(), 0u);
    EXPECT_TRUE(files.exists(volume)) << "no longer hangs";
}

TEST_F(FakeFileSystemTest, FaultsReachHashingSyncingAndFolderRemoval) {
    const fs::path day = folder / "day";
    files.createDirectory(day);
    files.writeAtomically(day / "mic.caf", "audio");
    files.createDirectory(folder / "emptied");

    struct Case {
        const char* name;
        FileOperation operation;
        fs::path path;
        int errnoValue;
        std::string domain;
        std::int64_t code;
        std::function<void()> call;
    };
    // The domain depends on the errno: EACCES is translated to a Cocoa code, while EIO stays a
    // posix error.
    const Case cases[] = {
        {"hash refused", FileOperation::sha256, day / "mic.caf", EACCES, std::string(ErrorDomain::cocoa), 257,
         [&] { files.sha256(day / "mic.caf"); }},
        {"sync fails", FileOperation::syncFile, day / "mic.caf", EIO, std::string(ErrorDomain::posix), EIO,
         [&] { files.syncFile(day / "mic.caf"); }},
        {"folder removal refused", FileOperation::removeEmptyDirectory, folder / "emptied", EACCES,
         std::string(ErrorDomain::cocoa), CocoaFileError::fileWriteNoPermission,
         [&] { files.removeEmptyDirectory(folder / "emptied"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t callsBefore = files.callCount(c.operation);
        // The rule is set on the parent folder, so each case also shows that a rule reaches the
        // paths below it.
        files.fail(c.operation, c.path.parent_path(), c.errnoValue, 1);
        const Error error = caught(c.call);
        EXPECT_EQ(error.domain(), c.domain);
        EXPECT_EQ(error.code(), c.code);
        c.call(); // the rule was for one call
        // One failed call and one that went through make two. The third call comes after this
        // check.
        EXPECT_EQ(files.callCount(c.operation), callsBefore + 2);

        // A rule for every operation covers them too.
        files.fail(FileOperation::any, c.path, EIO, 1);
        // In the last case the folder is already gone, removed by the second call, yet EIO is
        // expected: the rule is applied before the missing folder can be reported.
        EXPECT_EQ(caught(c.call).code(), EIO);
    }
    EXPECT_FALSE(files.exists(folder / "emptied"));

    files.hang(FileOperation::sha256, day);
    auto hash = std::async(std::launch::async, [&] { return files.sha256(day / "mic.caf"); });
    ASSERT_TRUE(files.waitForHungCalls(1));
    files.syncFile(day / "mic.caf"); // other operations go on meanwhile
    files.releaseHung();
    EXPECT_EQ(hash.get(), crypto::sha256(std::string_view("audio")));
}

// Uses no fixture because the fake has to be destroyed in the middle of the test.
TEST(FakeFileSystemLifetime, DestructionReleasesAHungCall) {
    TempFolder folder;
    auto* files = new FakeFileSystem();
    files->hang(FileOperation::any, folder.path());
    std::thread probe([files, path = folder.path()] { files->stat(path); });
    // EXPECT and not ASSERT: returning early would destroy a joinable thread, which ends the whole
    // program.
    EXPECT_TRUE(files->waitForHungCalls(1));
    // Must come before join(): nothing else releases the call, so joining first would wait
    // forever.
    delete files; // returns only once the blocked call has left
    probe.join();
}

} // namespace
} // namespace velnor

/*
 * Exercises storage of a device token in an owner-only file, its one-time move out of the
 * Keychain, and the factory that chooses between stores. File tests stage real file-system state
 * such as modes, links, FIFOs and aged leftovers, call the store, then compare the result, the
 * folder's contents and the captured log records. Migrating tests start with a token in a
 * simulated Keychain and follow a load from the file to the Keychain, then through write,
 * read-back and Keychain deletion. They share the file fixture's temporary home, clock and log, so
 * its check for leaked tokens covers them too.
 */
#include "Platform/Sim/SimulatedKeychain.hpp"
#include "Services/Tokens/DeviceTokenStores.hpp"
#include "Services/Tokens/FileDeviceTokenStore.hpp"
#include "Services/Tokens/InMemoryTokenStore.hpp"
#include "Services/Tokens/KeychainTokenStore.hpp"
#include "Services/Tokens/MigratingDeviceTokenStore.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/Fixtures/TokenTestSupport.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/Uuid.hpp"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sim::SimulatedKeychain;
using Operation = SimulatedKeychain::Operation;
using StoreError = FileDeviceTokenStoreError;

// The hash 5e52a0f75b564273 in the expected file names below belongs to this account name;
// changing one means changing the other.
constexpr std::string_view kKey = "deviceToken";
// The fixture plants its Keychain item under this service and builds the KeychainManager with it;
// if the two differed, the manager would find nothing to migrate.
constexpr std::string_view kService = "com.velnor.app.ostrine";
// Tokens with nothing the log scrubber would hide, so a leak into the log would show.
constexpr std::string_view kToken = "Vx7Lq2Mz9Ra4Tb6Nc1";
// Has the same 18-byte length as kToken, so tests that tell a kept value from a replaced one
// compare contents, not sizes.
constexpr std::string_view kOtherToken = "Pk3Wd8Hs5Ye0Uf2Gj7";

// Writes a file with exactly these bytes and mode.
void writeFileWithMode(const fs::path& path, std::string_view bytes, mode_t mode) {
    // The mode given here counts just for a new file and is cut by the umask, so the fchmod below
    // sets the exact mode, for a file that already exists as well.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A fatal assertion in a helper ends the helper, not the calling test, which goes on with the
    // failure recorded.
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ::close(fd);
}

// Ages a file relative to the test's clock instead of sleeping. Both the access and the
// modification time get the same value.
void setModified(const fs::path& path, Date date) {
    auto since = date.time_since_epoch();
    // Splits the date into whole seconds and a remainder: 1.5 s after the epoch gives tv_sec 1 and
    // tv_nsec 500000000. The date must not lie before the epoch, since the cast truncates toward
    // zero and the remainder would turn negative.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = secs.count();
    times[0].tv_nsec = times[1].tv_nsec =
        std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
    // Stamps the entry itself when it is a symbolic link, not what the link points to.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Includes names that start with a dot, so a forgotten temporary file shows up in the comparison.
// Throws if the folder does not exist.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order; sorting makes the result comparable with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

// Returns the StoreError that f throws, so a test can look at its kind, step and code. An
// exception of another type passes through to the test.
template <class F> StoreError storeErrorOf(F&& f) {
    try {
        f();
    } catch (const StoreError& error) {
        return error;
    }
    // The value returned below just satisfies the signature. The recorded failure is what makes a
    // test fail that happens to expect invalidToken.
    ADD_FAILURE() << "no FileDeviceTokenStoreError thrown";
    return StoreError::invalidToken();
}

// Every test runs with the log captured and ends by checking that no token reached it.
class TokenStoreTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (std::string_view token : {kToken, kOtherToken})
            EXPECT_FALSE(log.mentions(token)) << "a token reached the log";
    }

    // Builds a second store over the same folder, owner and clock as the store member, so either
    // sees what the other wrote. The hook runs inside save, between creating the temporary file
    // and filling it.
    FileDeviceTokenStore makeStore(FileDeviceTokenStore::AfterCreatingTemp hook = {}) {
        return FileDeviceTokenStore(folder, uid, clock, std::move(hook));
    }
    fs::path tokenFile() const { return store.fileURL(kKey); }
    void makeFolder() { createOwnerOnlyDirectory(folder); }
    // Goes around the store, so the file can hold bytes or a mode that save would not produce.
    void writeTokenFile(std::string_view bytes, mode_t mode = 0600) {
        makeFolder();
        writeFileWithMode(tokenFile(), bytes, mode);
    }
    // The context of the one record of that name, or empty.
    VelLog::Context contextOf(std::string_view event) {
        // A missing record and a record without context both come back empty. Comparing with a
        // non-empty context therefore also proves that the record exists.
        auto record = log.only(event);
        return record && record->context ? *record->context : VelLog::Context{};
    }

    // Declaration order matters from here on: folder and log take their paths from home, and store
    // takes folder, uid and clock. Destruction runs in reverse, so the home outlives what uses it.
    TempHome home;
    // The space and the Cyrillic letters take each path operation of the store through a name that
    // is not plain ASCII.
    fs::path folder = home.path() / "support" / "Velnor Острин";
    tokentest::LogCapture log{home.path() / "logs" / "velnor.log"};
    ManualScheduler clock;
    // Files a test creates belong to the effective user, so this owner is accepted; uid + 1 plays
    // another user without a need for chown.
    std::uint32_t uid = ::geteuid();
    FileDeviceTokenStore store{folder, uid, clock};
};

// ---- File store ----

TEST_F(TokenStoreTest, FileNameIsTheHashOfTheAccountName) {
    // Written out as literals because the name is a format on disk: with another hash, the store
    // would look for an existing token under a name that is not there.
    EXPECT_EQ(FileDeviceTokenStore::hash("deviceToken"), "5e52a0f75b564273");
    EXPECT_EQ(FileDeviceTokenStore::fileName("deviceToken"), "device-token-5e52a0f75b564273");
    // 13 characters of "device-token-" plus 16 hash digits, whatever the length of the account
    // name; the slashes of the address do not reach the file name.
    EXPECT_EQ(FileDeviceTokenStore::fileName("deviceToken:https://a.example").size(), 29u);
    EXPECT_NE(FileDeviceTokenStore::hash("deviceToken:https://a.example"),
              FileDeviceTokenStore::hash("deviceToken"));
    EXPECT_EQ(tokenFile(), folder / "device-token-5e52a0f75b564273");
}

TEST_F(TokenStoreTest, SaveCreatesAnOwnerOnlyFileAndLoadReadsItBack) {
    store.save(kKey, kToken);

    // The folder did not exist before, so save has created it with this mode too.
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(tokenFile()), 0600u);
    EXPECT_EQ(readFile(tokenFile()), kToken); // no line end added
    // The exact listing also shows that the temporary file is gone after a successful save.
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"device-token-5e52a0f75b564273"}));
    EXPECT_EQ(store.load(kKey), KeychainLoadResult::found(std::string(kToken)));
    EXPECT_EQ(store.presence(kKey), KeychainPresence::present());

    // Marked for backup tools to skip, or said so where the file system keeps no such mark.
    char value[16] = {};
    // Returns the value's length without a terminator, hence the string built from n below, or -1
    // when the attribute is missing or not supported.
    ssize_t n = ::getxattr(tokenFile().c_str(), "user.xdg.robots.backup", value, sizeof value);
    if (n >= 0)
        EXPECT_EQ(std::string(value, static_cast<std::size_t>(n)), "false");
    else
        EXPECT_EQ(log.events("tokenFileBackupExclusionFailed").size(), 1u);

    // Saving over an existing token replaces it under the same name, so the folder still holds a
    // single entry.
    store.save(kKey, kOtherToken);
    EXPECT_EQ(store.load(kKey), KeychainLoadResult::found(std::string(kOtherToken)));
    EXPECT_EQ(namesIn(folder).size(), 1u);
}

// The cases rewrite one file in turn while the log keeps growing, so each case is judged by how
// many records it adds.
TEST_F(TokenStoreTest, LoadJudgesTheFilesContents) {
    struct Case {
        std::string name;
        std::string bytes;
        KeychainLoadResult expected;
        std::string reason; // of "tokenFileUnusable"; empty for none
    };
    // The limit is inclusive: 4096 bytes load, and one byte more is tooLarge.
    const std::string longest(4096, 'a');
    // Spaces, carriage returns and line feeds around the token are trimmed; a tab is not and makes
    // the file malformed. What trims down to nothing is reported as empty, the same as a file of
    // zero bytes.
    const Case cases[] = {
        {"line break after the token", std::string(kToken) + "\n",
         KeychainLoadResult::found(std::string(kToken)), ""},
        {"spaces around the token", "  " + std::string(kToken) + " \r\n",
         KeychainLoadResult::found(std::string(kToken)), ""},
        {"4096 bytes", longest, KeychainLoadResult::found(longest), ""},
        {"4097 bytes", longest + "a", KeychainLoadResult::notFound(), "tooLarge"},
        {"a space inside", "Vx7Lq2 Mz9Ra4", KeychainLoadResult::notFound(), "malformed"},
        {"a tab before", "\tVx7Lq2Mz9Ra4", KeychainLoadResult::notFound(), "malformed"},
        {"only white space", " \n\n ", KeychainLoadResult::notFound(), "empty"},
        {"empty", "", KeychainLoadResult::notFound(), "empty"},
        {"not UTF-8", "Vx7\xff\xfeLq2", KeychainLoadResult::notFound(), "notText"},
    };
    std::size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeTokenFile(c.bytes);
        EXPECT_EQ(store.load(kKey), c.expected);
        auto records = log.events();
        // A case with a reason adds exactly one record, a good one adds none. The first three
        // cases load quietly, so the count is still 0 when the 4097-byte case comes and has to
        // turn it into 1.
        ASSERT_EQ(records.size(), seen + (c.reason.empty() ? 0 : 1));
        if (!c.reason.empty()) {
            const VelLog::Event& record = records.back();
            EXPECT_EQ(record.event, "tokenFileUnusable");
            EXPECT_EQ(record.level, VelLog::Level::warn);
            EXPECT_EQ(record.category, VelLog::Category::auth);
            EXPECT_EQ(record.context, (VelLog::Context{{"reason", c.reason}}));
        }
        // Carries the total into the next case, which then expects either this number or one more.
        seen = records.size();
        // An unusable file stays as it was.
        EXPECT_EQ(readFile(tokenFile()), c.bytes);
    }
}

TEST_F(TokenStoreTest, ALooseFileIsTightenedTo0600AndLoads) {
    writeTokenFile(kToken, 0644);
    EXPECT_EQ(store.load(kKey), KeychainLoadResult::found(std::string(kToken)));
    EXPECT_EQ(modeOf(tokenFile()), 0600u);
    // The old mode is logged in octal without a leading zero.
    EXPECT_EQ(contextOf("tokenFilePermissionsTightened"), (VelLog::Context{{"was", "644"}}));

    // Owner execute counts as loose too; owner read-only does not.
    writeFileWithMode(tokenFile(), kToken, 0700);
    EXPECT_TRUE(store.load(kKey).isFound());
    EXPECT_EQ(modeOf(tokenFile()), 0600u);
    // Comes last because an ordinary user could not reopen a 0400 file for writing in this helper.
    writeFileWithMode(tokenFile(), kToken, 0400);
    EXPECT_TRUE(store.load(kKey).isFound());
    EXPECT_EQ(modeOf(tokenFile()), 0400u);
    // One record for 0644 and one for 0700; the 0400 file added none.
    EXPECT_EQ(log.events("tokenFilePermissionsTightened").size(), 2u);
}

TEST_F(TokenStoreTest, ALinkInTheFilesPlaceIsNeverFollowed) {
    makeFolder();
    const fs::path elsewhere = home.path() / "planted";
    // The target is a good token with the right owner and mode, so a store that followed the link
    // would succeed and the test would notice.
    writeFileWithMode(elsewhere, kToken, 0600);
    fs::create_symlink(elsewhere, tokenFile());

    // ELOOP is what open answers for a link as the last path component when told not to follow it.
    EXPECT_EQ(store.load(kKey), KeychainLoadResult::unavailable(ELOOP));
    auto record = log.only("tokenFileUnreadable");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->level, VelLog::Level::error);
    EXPECT_EQ(record->context, (VelLog::Context{{"step", "open"}, {"errno", std::to_string(ELOOP)}}));
    // Presence answers with code 1, as it does for a folder in the file's place, and not with the
    // errno that load gives.
    EXPECT_EQ(store.presence(kKey), KeychainPresence::unavailable(1));
    // The refusal leaves the link where it is; load neither removes nor replaces it.
    EXPECT_TRUE(fs::is_symlink(tokenFile()));
}

TEST_F(TokenStoreTest, FilesThatAreNotOursAreNotRead) {
    writeTokenFile(kToken);
    FileDeviceTokenStore strangerOwns(folder, uid + 1, clock);
    EXPECT_EQ(strangerOwns.load(kKey), KeychainLoadResult::unavailable(1));
    // Read while there is a single record of this name; the folder case below adds a second one,
    // which is why that check goes through events() and an index.
    EXPECT_EQ(contextOf("tokenFileUntrusted"), (VelLog::Context{{"reason", "foreignOwner"}}));
    // Presence looks at the kind of item only.
    EXPECT_EQ(strangerOwns.presence(kKey), KeychainPresence::present());

    fs::remove(tokenFile());
    fs::create_directory(tokenFile());
    // The owner is right this time, so the refusal rests on the kind of item alone.
    EXPECT_EQ(store.load(kKey), KeychainLoadResult::unavailable(1));
    EXPECT_EQ(store.presence(kKey), KeychainPresence::unavailable(1));
    auto untrusted = log.events("tokenFileUntrusted");
    ASSERT_EQ(untrusted.size(), 2u);
    // Index 0 is the foreign owner from above.
    EXPECT_EQ(untrusted[1].context, (VelLog::Context{{"reason", "notRegularFile"}}));

    // A FIFO is refused without waiting for a writer.
    fs::remove(tokenFile());
    ASSERT_EQ(::mkfifo(tokenFile().c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until someone opens the other end, so a
    // regression here would show as a hanging test rather than a failed comparison.
    EXPECT_EQ(store.load(kKey), KeychainLoadResult::unavailable(1));
}

TEST_F(TokenStoreTest, NothingThereIsNotFoundWithoutARecord) {
    EXPECT_EQ(store.load(kKey), KeychainLoadResult::notFound()); // no folder
    EXPECT_EQ(store.presence(kKey), KeychainPresence::absent());
    makeFolder();
    EXPECT_EQ(store.load(kKey), KeychainLoadResult::notFound());
    EXPECT_EQ(store.presence(kKey), KeychainPresence::absent());

    // A file where the folder should be: ENOTDIR, still nothing stored.
    fs::remove(folder);
    writeFileWithMode(folder, "x", 0600);
    EXPECT_EQ(store.load(kKey), KeychainLoadResult::notFound());
    EXPECT_EQ(store.presence(kKey), KeychainPresence::absent());
    // Covers all three stages above. Having no token yet is a normal state, so neither load nor
    // presence writes to the log about it.
    EXPECT_TRUE(log.events().empty());
}

TEST_F(TokenStoreTest, ImplausibleValuesAreRefusedBeforeAnythingIsWritten) {
    // Save is stricter than load here: a line break after the token is trimmed when a file is
    // read, but refused in a value to be saved.
    const std::string values[] = {
        "",
        "Vx7Lq2 Mz9",
        std::string(kToken) + "\n",
        "\n" + std::string(kToken),
        "Vx7\tLq2",
        "Vx7\u200bLq2", // zero-width space, a format character
        "Vx7\u00a0Lq2", // no-break space
        std::string(4097, 'a'),
        "Vx7\xffLq2",
    };
    for (const std::string& value : values) {
        // Prints invisible characters and invalid bytes as escapes, so the trace shows which value
        // failed.
        SCOPED_TRACE(::testing::PrintToString(value));
        EXPECT_FALSE(FileDeviceTokenStore::isPlausibleToken(value));
        EXPECT_EQ(storeErrorOf([&] { store.save(kKey, value); }), StoreError::invalidToken());
    }
    // The value is checked before the folder is made, so a refused token leaves no trace on disk.
    EXPECT_FALSE(fs::exists(folder));
    // The same inclusive limit as for loading, so a token that save accepts is not too long to be
    // read back.
    EXPECT_TRUE(FileDeviceTokenStore::isPlausibleToken(std::string(4096, 'a')));
    // Letters outside ASCII are allowed; it is white space, format characters and broken UTF-8
    // that are refused.
    EXPECT_TRUE(FileDeviceTokenStore::isPlausibleToken("Токен-ß"));
}

TEST_F(TokenStoreTest, SaveTightensALooseFolder) {
    createDirectories(folder, 0755);
    store.save(kKey, kToken);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(contextOf("tokenDirectoryTightened"), (VelLog::Context{{"was", "755"}}));
}

TEST_F(TokenStoreTest, SaveRefusesAFolderItCannotTrust) {
    // One refusal: stage prepares the disk just before its own case runs, directory and owner
    // configure the store, and text is the whole description expected.
    struct Case {
        std::string name;
        std::function<void()> stage;
        fs::path directory;
        std::uint32_t owner;
        std::string text;
    };
    const fs::path blocker = home.path() / "support" / "file";
    // The order counts. The third case stages nothing itself and uses the file the first one
    // leaves at blocker, which makes blocker / "sub" fail with ENOTDIR. The last case relies on
    // /proc taking no new folders, even from root.
    const Case cases[] = {
        {"a file in the folder's place",
         [&] {
             fs::create_directories(blocker.parent_path());
             writeFileWithMode(blocker, "x", 0600);
         },
         blocker, uid, "Не удалось записать токен в файл: папка приложения недоступна (не папка)"},
        {"a folder of another user", [&] { makeFolder(); }, folder, uid + 1,
         "Не удалось записать токен в файл: папка приложения недоступна (чужая папка)"},
        {"a file among its parents", [] {}, blocker / "sub", uid,
         "Не удалось записать токен в файл: папка приложения недоступна (код " + std::to_string(ENOTDIR) +
             ")"},
        {"a folder that cannot be created", [] {}, fs::path("/proc/velnor-no-such-folder/data"), uid,
         "Не удалось записать токен в файл: папка приложения недоступна (не создаётся)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.stage();
        FileDeviceTokenStore target(c.directory, c.owner, clock);
        StoreError error = storeErrorOf([&] { target.save(kKey, kToken); });
        // The kind is the same for all cases; what went wrong is told apart just in the text.
        EXPECT_EQ(error.kind(), StoreError::Kind::directoryUnusable);
        EXPECT_EQ(error.description(), c.text);
        // Even where the folder itself is unusable, presence answers absent and not unavailable.
        EXPECT_EQ(target.presence(kKey), KeychainPresence::absent());
    }
}

TEST_F(TokenStoreTest, AFailedSaveLeavesTheOldTokenAndNoTemporaryFile) {
    // Gives the failing saves below an old token that they could damage.
    store.save(kKey, kToken);

    // The hook sees the fresh, empty, owner-only temporary file.
    fs::path seen;
    auto failing = makeStore([&](const fs::path& temp) {
        seen = temp;
        EXPECT_EQ(modeOf(temp), 0600u);
        EXPECT_EQ(fs::file_size(temp), 0u);
        // Not a StoreError, to show that save cleans up for a foreign exception as well and lets
        // it through unchanged.
        throw std::runtime_error("interrupted");
    });
    EXPECT_THROW(failing.save(kKey, kOtherToken), std::runtime_error);
    const std::string name = seen.filename().string();
    const std::string prefix = ".device-token-5e52a0f75b564273.";
    // The name is the prefix, a UUID and ".tmp". With a 31-character prefix the UUID fills
    // positions 31 to 66, 71 characters in all. The assertion has to hold before substr may cut
    // the name.
    ASSERT_TRUE(name.starts_with(prefix) && name.ends_with(".tmp")) << name;
    auto uuid = Uuid::parse(name.substr(prefix.size(), 36));
    ASSERT_TRUE(uuid);
    EXPECT_EQ(uuid->toString(), name.substr(prefix.size(), 36)); // upper case
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"device-token-5e52a0f75b564273"}));
    EXPECT_EQ(store.load(kKey), KeychainLoadResult::found(std::string(kToken)));

    // A rename that fails (a folder took the file's place meanwhile) removes the temporary file.
    auto blocked = makeStore([&](const fs::path&) {
        fs::remove(tokenFile());
        // The entry inside makes the folder non-empty, so the rename cannot replace it.
        fs::create_directories(tokenFile() / "inside");
    });
    StoreError error = storeErrorOf([&] { blocked.save(kKey, kOtherToken); });
    EXPECT_EQ(error.kind(), StoreError::Kind::writeFailed);
    EXPECT_EQ(error.step(), "rename");
    // Either code is accepted, and the description below is built from the one that came.
    EXPECT_TRUE(error.posixCode() == EISDIR || error.posixCode() == ENOTEMPTY) << error.posixCode();
    EXPECT_EQ(error.description(),
              "Не удалось записать токен в файл (rename, код " + std::to_string(error.posixCode()) + ")");
    // The remaining name is now the folder the hook made; the temporary file is gone.
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"device-token-5e52a0f75b564273"}));
}

// Covers what the sweep takes and what it leaves. An entry goes if it is a regular file of the
// store's owner, carries the temporary name pattern and is at least 60 seconds old.
TEST_F(TokenStoreTest, StaleTemporaryFilesAreSweptBySaveAndDelete) {
    const std::string mine = ".device-token-" + FileDeviceTokenStore::hash(kKey) + ".";
    // A leftover of another account: the sweep is not limited to the key being saved or removed.
    const std::string others =
        ".device-token-" + FileDeviceTokenStore::hash("deviceToken:https://b.example") + ".";
    const std::string young = mine + "0A3E2B43-8C8D-4C1E-9F0B-6B0F7C1A2D3E.tmp";
    const std::string old = mine + "1B4F3C54-9D9E-4D2F-8A1C-7C1A8D2B3E4F.tmp";
    const std::string otherKeyOld = others + "2C5A4D65-AE0F-4E3A-9B2D-8D2B9E3C4F5A.tmp";
    // Old enough, but without the leading dot and the hash, so it must stay.
    const std::string unrelated = "device-token-notes.tmp";
    // Has the right name and age but is made as a folder below, and folders are left alone.
    const std::string folderLikeTemp = mine + "3D6B5E76-BF1A-4F4B-8C3E-9E3CAF4D5A6B.tmp";

    // The plus sign turns each captureless lambda into a plain function pointer. Without it the
    // two would have different types and could not share one braced list.
    for (auto trigger : {+[](FileDeviceTokenStore& s) { s.save(kKey, kToken); },
                         +[](FileDeviceTokenStore& s) { s.remove(kKey); }}) {
        // The first pass changes the folder, so the second starts from a fresh one.
        fs::remove_all(folder);
        makeFolder();
        for (const auto& name : {young, old, otherKeyOld, unrelated})
            writeFileWithMode(folder / name, "partial", 0600);
        fs::create_directory(folder / folderLikeTemp);
        // Tests the boundary from both sides: 59 seconds may still be a save in progress and
        // stays, exactly 60 seconds is swept. The ages are exact because the store reads the same
        // clock.
        setModified(folder / young, clock.now() - 59s);
        setModified(folder / old, clock.now() - 60s);
        setModified(folder / otherKeyOld, clock.now() - 3600s);
        setModified(folder / unrelated, clock.now() - 3600s);
        setModified(folder / folderLikeTemp, clock.now() - 3600s);

        trigger(store);
        auto names = namesIn(folder);
        EXPECT_EQ(std::count(names.begin(), names.end(), young), 1);
        EXPECT_EQ(std::count(names.begin(), names.end(), old), 0);
        EXPECT_EQ(std::count(names.begin(), names.end(), otherKeyOld), 0);
        EXPECT_EQ(std::count(names.begin(), names.end(), unrelated), 1);
        EXPECT_EQ(std::count(names.begin(), names.end(), folderLikeTemp), 1);
    }

    // Leftovers of another user are not ours to remove.
    writeFileWithMode(folder / old, "partial", 0600);
    setModified(folder / old, clock.now() - 3600s);
    // The second pass of the loop showed that a remove without a token file still sweeps, so it is
    // the other owner that keeps this file.
    FileDeviceTokenStore(folder, uid + 1, clock).remove(kKey);
    EXPECT_TRUE(fs::exists(folder / old));
}

TEST_F(TokenStoreTest, DeleteRemovesTheFileAndToleratesItsAbsence) {
    store.save(kKey, kToken);
    store.remove(kKey);
    EXPECT_FALSE(fs::exists(tokenFile()));
    // Removing twice is no error: a file that is already gone is what the caller wanted.
    store.remove(kKey);
    // A missing folder is accepted in the same way.
    FileDeviceTokenStore(home.path() / "never-made", uid, clock).remove(kKey);

    // A folder in the file's place cannot be unlinked, and then nothing is swept.
    const fs::path leftover = folder / (".device-token-" + FileDeviceTokenStore::hash(kKey) + ".X.tmp");
    writeFileWithMode(leftover, "partial", 0600);
    setModified(leftover, clock.now() - 3600s);
    fs::create_directory(tokenFile());
    StoreError error = storeErrorOf([&] { store.remove(kKey); });
    // EISDIR is what unlink gives for a folder on Linux; other systems may answer EPERM.
    EXPECT_EQ(error, StoreError::deleteFailed(EISDIR));
    EXPECT_EQ(error.description(), "Не удалось удалить файл токена (код " + std::to_string(EISDIR) + ")");
    EXPECT_TRUE(fs::exists(leftover));
}

TEST(FileDeviceTokenStoreError, BridgedIdentity) {
    // The code numbers the kind of error and is not the errno: writeFailed with errno 28 has code
    // 1, and the 28 appears in the description. Domain and code end up in the migration reports,
    // so these numbers should stay stable.
    EXPECT_EQ(StoreError::directoryUnusable("не папка").code(), 0);
    EXPECT_EQ(StoreError::writeFailed("write", 28).code(), 1);
    EXPECT_EQ(StoreError::writeFailed("write", 28).description(),
              "Не удалось записать токен в файл (write, код 28)");
    EXPECT_EQ(StoreError::deleteFailed(1).code(), 2);
    EXPECT_EQ(StoreError::invalidToken().code(), 3);
    EXPECT_EQ(StoreError::invalidToken().description(),
              "Не удалось записать токен в файл: значение не похоже на токен");
    EXPECT_EQ(StoreError::invalidToken().domain(), "Velnor.FileDeviceTokenStoreError");
}

// ---- Migrating store ----

struct Reported {
    VelLog::Level level;
    std::string event;
    VelLog::Context context;
    bool operator==(const Reported&) const = default;
};

class MigratingStoreTest : public TokenStoreTest {
protected:
    // The body runs after all members are built, so keychainItems exists. Each test thus starts
    // with kToken in the Keychain and no token file.
    MigratingStoreTest() { keychainItems->setItem(kService, kKey, kToken); }

    // The file side is a parameter so that a scripted store can take its place. The callback
    // writes to reports through this, so the fixture must outlive the returned store and must be
    // complete before the first report.
    MigratingDeviceTokenStore makeMigrating(std::shared_ptr<DeviceTokenStoring> file) {
        return MigratingDeviceTokenStore(
            std::move(file), keychain,
            [this](VelLog::Level level, std::string_view event, const VelLog::Context& c) {
                reports.push_back({level, std::string(event), c});
            });
    }

    // Shared with the manager below, so tests can plant items, lock the Keychain and count calls
    // behind the store's back.
    std::shared_ptr<SimulatedKeychain> keychainItems = std::make_shared<SimulatedKeychain>();
    std::shared_ptr<KeychainManager> keychain =
        std::make_shared<KeychainManager>(std::string(kService), keychainItems);
    // A separate object from the inherited store member, but over the same folder, so tokenFile()
    // names the file it writes.
    std::shared_ptr<FileDeviceTokenStore> file = std::make_shared<FileDeviceTokenStore>(folder, uid, clock);
    MigratingDeviceTokenStore migrating = makeMigrating(file);
    std::vector<Reported> reports;
};

TEST_F(MigratingStoreTest, AKeychainTokenMovesIntoTheFileOnce) {
    EXPECT_EQ(migrating.load(kKey), KeychainLoadResult::found(std::string(kToken)));
    EXPECT_EQ(readFile(tokenFile()), kToken);
    EXPECT_EQ(modeOf(tokenFile()), 0600u);
    // The item is deleted after the file holds the token, so from then on there is a single copy.
    EXPECT_FALSE(keychainItems->item(kService, kKey));
    EXPECT_EQ(reports, (std::vector<Reported>{
                           {VelLog::Level::info, "deviceTokenMigratedToFile", {{"from", "keychain"}}}}));

    keychainItems->clearCalls();
    EXPECT_EQ(migrating.load(kKey), KeychainLoadResult::found(std::string(kToken)));
    // The file answers the second load alone; a found token ends the search before the Keychain is
    // asked.
    EXPECT_TRUE(keychainItems->calls().empty());
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(MigratingStoreTest, ALockedKeychainDefersTheMoveWithoutPrompting) {
    keychainItems->setLocked(true);
    // The presence check comes first and fails while locked, so the read that could prompt is not
    // reached.
    EXPECT_EQ(migrating.load(kKey), KeychainLoadResult::unavailable(errSecInteractionNotAllowed));
    EXPECT_EQ(keychainItems->prompts(), 0);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(reports, (std::vector<Reported>{{VelLog::Level::warn,
                                               "tokenMigrationDeferred",
                                               {{"step", "presence"}, {"status", "-25308"}}}}));

    // Once it unlocks, the next load moves the token.
    keychainItems->setLocked(false);
    // The same store object succeeds now: a deferred move is not remembered, each load without a
    // file tries again.
    EXPECT_EQ(migrating.load(kKey), KeychainLoadResult::found(std::string(kToken)));
    EXPECT_FALSE(keychainItems->item(kService, kKey));
}

TEST_F(MigratingStoreTest, AKeychainThatCannotBeReadDefersTheMove) {
    auto scripted = std::make_shared<tokentest::ScriptedTokenStore>();
    // A scripted store plays the Keychain here, because this needs an item that is present while
    // reading it fails. The file side stays real and empty.
    scripted->presenceAnswer = KeychainPresence::present();
    scripted->loads = {KeychainLoadResult::unavailable(errSecAuthFailed), KeychainLoadResult::notFound()};
    MigratingDeviceTokenStore overScripted(
        file, scripted, [this](VelLog::Level l, std::string_view e, const VelLog::Context& c) {
            reports.push_back({l, std::string(e), c});
        });
    EXPECT_EQ(overScripted.load(kKey), KeychainLoadResult::unavailable(errSecAuthFailed));
    EXPECT_EQ(reports, (std::vector<Reported>{{VelLog::Level::warn,
                                               "tokenMigrationDeferred",
                                               {{"step", "read"}, {"status", "-25293"}}}}));
    // Present but empty: nothing to move.
    EXPECT_EQ(overScripted.load(kKey), KeychainLoadResult::notFound());
    // Each load asks for presence before it reads, on the second pass just as on the first.
    EXPECT_EQ(scripted->calls, (std::vector<std::string>{"presence", "load", "presence", "load"}));
}

TEST_F(MigratingStoreTest, AnUnreadableFileNeverLetsTheKeychainTakeOver) {
    makeFolder();
    fs::create_symlink(home.path() / "elsewhere", tokenFile());
    // Only a file that is not found hands over to the Keychain. After a save the Keychain may
    // still hold an older token, so falling back on an unreadable file could bring that one back.
    EXPECT_EQ(migrating.load(kKey), KeychainLoadResult::unavailable(ELOOP));
    EXPECT_TRUE(keychainItems->calls().empty());
    EXPECT_TRUE(keychainItems->item(kService, kKey));
}

TEST_F(MigratingStoreTest, AFailedWriteKeepsTheKeychainItemAndRetriesNextTime) {
    // A file where the parent of the token folder should be makes the write fail.
    writeFileWithMode(home.path() / "support", "not a folder", 0600);
    // The caller still gets the token from the Keychain; a failed move costs no sign-in, just
    // another try later.
    EXPECT_EQ(migrating.load(kKey), KeychainLoadResult::found(std::string(kToken)));
    EXPECT_TRUE(keychainItems->item(kService, kKey));
    ASSERT_EQ(reports.size(), 1u);
    // The error is reported as type, domain and code. Code 0 is directoryUnusable, and the
    // description is left out.
    EXPECT_EQ(reports[0],
              (Reported{VelLog::Level::error,
                        "tokenMigrationFailed",
                        {{"step", "write"},
                         {"error", "FileDeviceTokenStoreError Velnor.FileDeviceTokenStoreError 0"}}}));

    fs::remove(home.path() / "support");
    EXPECT_EQ(migrating.load(kKey), KeychainLoadResult::found(std::string(kToken)));
    EXPECT_EQ(readFile(tokenFile()), kToken);
    EXPECT_FALSE(keychainItems->item(kService, kKey));
}

TEST_F(MigratingStoreTest, AFailedVerificationRemovesTheCopyAndKeepsTheKeychainItem) {
    auto scripted = std::make_shared<tokentest::ScriptedTokenStore>();
    // No file at first, then a read-back that differs from what was written.
    scripted->loads = {KeychainLoadResult::notFound(), KeychainLoadResult::found(std::string(kOtherToken))};
    // Cleaning up the bad copy fails as well. That must neither reach the caller nor replace the
    // verify report.
    scripted->onRemove = [] { throw StoreError::deleteFailed(EACCES); };
    MigratingDeviceTokenStore overScripted = makeMigrating(scripted);

    // The result is the Keychain's value and not what was read back.
    EXPECT_EQ(overScripted.load(kKey), KeychainLoadResult::found(std::string(kToken)));
    // The second load is the read-back. It comes before the Keychain item would be deleted, so a
    // bad copy cannot cost the last good one.
    EXPECT_EQ(scripted->calls, (std::vector<std::string>{"load", "save", "load", "remove"}));
    EXPECT_TRUE(keychainItems->item(kService, kKey));
    EXPECT_EQ(reports,
              (std::vector<Reported>{{VelLog::Level::error, "tokenMigrationFailed", {{"step", "verify"}}}}));
}

TEST_F(MigratingStoreTest, AKeychainItemThatWillNotGoIsReported) {
    // The injected status is used up by one call, the deletion that ends the move.
    keychainItems->injectStatus(Operation::remove, errSecAuthFailed, 1);
    EXPECT_EQ(migrating.load(kKey), KeychainLoadResult::found(std::string(kToken)));
    EXPECT_EQ(readFile(tokenFile()), kToken);
    // The move counts as done, under the same event as a clean one, but at warn level and with the
    // deletion error added.
    EXPECT_EQ(reports,
              (std::vector<Reported>{
                  {VelLog::Level::warn,
                   "deviceTokenMigratedToFile",
                   {{"from", "keychain"}, {"keychainDelete", "KeychainError Velnor.KeychainError 2"}}}}));
    // The file answers from now on; the leftover item is never read again.
    keychainItems->clearCalls();
    EXPECT_TRUE(migrating.load(kKey).isFound());
    EXPECT_TRUE(keychainItems->calls().empty());
}

TEST_F(MigratingStoreTest, PresenceSaveAndDeleteSpanBothStores) {
    EXPECT_EQ(migrating.presence(kKey), KeychainPresence::present()); // the Keychain's
    keychainItems->setLocked(true);
    EXPECT_EQ(migrating.presence(kKey), KeychainPresence::unavailable(errSecInteractionNotAllowed));
    keychainItems->setLocked(false);

    // Saving goes to the file alone, and the older Keychain item stays as it was.
    migrating.save(kKey, kOtherToken);
    EXPECT_EQ(readFile(tokenFile()), kOtherToken);
    EXPECT_EQ(keychainItems->item(kService, kKey), secData(kToken)); // not written
    keychainItems->clearCalls();
    EXPECT_EQ(migrating.presence(kKey), KeychainPresence::present()); // the file's
    EXPECT_TRUE(keychainItems->calls().empty());
    // The two stores now disagree, and the file wins without a second migration.
    EXPECT_EQ(migrating.load(kKey), KeychainLoadResult::found(std::string(kOtherToken)));

    // Has to clear both sides: a Keychain item left behind would be moved back into the file by
    // the next load, undoing the removal.
    migrating.remove(kKey);
    EXPECT_FALSE(fs::exists(tokenFile()));
    EXPECT_FALSE(keychainItems->item(kService, kKey));
    EXPECT_EQ(migrating.presence(kKey), KeychainPresence::absent());
    EXPECT_EQ(migrating.load(kKey), KeychainLoadResult::notFound());
}

TEST_F(MigratingStoreTest, DeleteReportsTheFilesErrorFirst) {
    fs::create_directories(tokenFile()); // cannot be unlinked
    keychainItems->injectStatus(Operation::remove, errSecAuthFailed, 1);
    // Both deletions fail here, and just one error can be thrown.
    EXPECT_EQ(storeErrorOf([&] { migrating.remove(kKey); }), StoreError::deleteFailed(EISDIR));
    EXPECT_EQ(keychainItems->callCount(Operation::remove), 1u); // tried even so

    fs::remove(tokenFile());
    // The first injected failure is used up by now, so it is set again.
    keychainItems->injectStatus(Operation::remove, errSecAuthFailed, 1);
    // EXPECT_THROW checks the type alone. The inner catch compares the value and rethrows, so both
    // are tested on one call.
    EXPECT_THROW(
        {
            try {
                migrating.remove(kKey);
            } catch (const KeychainError& e) {
                EXPECT_EQ(e, KeychainError::deleteFailed(errSecAuthFailed));
                throw;
            }
        },
        KeychainError);

    // A failing file with a deletable Keychain item: the item goes, the file's error is thrown.
    fs::create_directories(tokenFile());
    EXPECT_THROW(migrating.remove(kKey), StoreError);
    // The item survived the two failed deletions above, so it is this call that removed it.
    EXPECT_FALSE(keychainItems->item(kService, kKey));
}

TEST_F(MigratingStoreTest, TheDefaultReportWritesToTheLog) {
    // Built without a callback, so the report takes its default way into the captured log.
    MigratingDeviceTokenStore logging(file, keychain);
    EXPECT_TRUE(logging.load(kKey).isFound());
    auto record = log.only("deviceTokenMigratedToFile");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->level, VelLog::Level::info);
    EXPECT_EQ(record->category, VelLog::Category::auth);
    EXPECT_EQ(record->context, (VelLog::Context{{"from", "keychain"}}));
    EXPECT_GT(log.systemLogLines(), 0u); // mirrored, and checked for tokens at the end
}

// ---- Factory ----

TEST(DeviceTokenStores, ATestHostGetsAnEmptyInMemoryStore) {
    ManualScheduler clock;
    // The cast yields null for another kind of store, so the assertion below checks which type the
    // factory chose.
    auto store = std::dynamic_pointer_cast<InMemoryTokenStore>(
        DeviceTokenStores::standard(true, "/unused", std::make_shared<SimulatedKeychain>(), clock));
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->items().empty());
}

TEST(DeviceTokenStores, TheCustomerEditionKeepsTheTokenInTheDataFolder) {
    // The choice is fixed at compile time; a build without file storage would stop here rather
    // than fail the test.
    static_assert(DeviceTokenStores::storesTokenInFile);
    TempHome home;
    ManualScheduler clock;
    const fs::path data = home.path() / "data";
    // The casts look through the interface to the parts, to check the folder, owner and service
    // the factory filled in.
    auto migrating = std::dynamic_pointer_cast<MigratingDeviceTokenStore>(
        DeviceTokenStores::standard(false, data, std::make_shared<SimulatedKeychain>(), clock));
    ASSERT_TRUE(migrating);
    auto file = std::dynamic_pointer_cast<FileDeviceTokenStore>(migrating->file());
    ASSERT_TRUE(file);
    // The token file goes straight into the data folder, with no subfolder added.
    EXPECT_EQ(file->directory(), data);
    EXPECT_EQ(file->ownerUID(), ::geteuid());
    auto keychain = std::dynamic_pointer_cast<KeychainManager>(migrating->keychain());
    ASSERT_TRUE(keychain);
    EXPECT_EQ(keychain->service(), "com.velnor.app.ostrine");
    EXPECT_EQ(migrating->load(kKey), KeychainLoadResult::notFound()); // the Keychain here is empty

    auto keychainOnly = std::make_shared<InMemoryTokenStore>();
    // Compares pointers: with false as first argument, make returns the very store passed in, so a
    // wrapper around it would fail.
    EXPECT_EQ(DeviceTokenStores::make(false, data, keychainOnly, clock), keychainOnly);
}

} // namespace
} // namespace velnor

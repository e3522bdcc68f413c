/*
 * Tests three layers of local transcript copies against real temporary folders: the ledger that
 * records them, the names they get, and the writing of the read-only files. The ledger tests send
 * a record through its JSON form and a queue file and back. The naming tests go from raw title to
 * sanitised title, to dated file name, to a free name in a folder. The writing tests swap single
 * system calls through hooks to observe their order or make one fail, then check what is left on
 * disk.
 */
#include "Platform/Host/HostFileSystem.hpp"
#include "Services/MyTranscripts/MyTranscriptCopies.hpp"
#include "Services/MyTranscripts/MyTranscriptRecord.hpp"
#include "Services/Storage/JsonTextWriter.hpp"
#include "Services/Storage/QueueFile.hpp"
#include "Support/Dates.hpp"
#include "Support/Error.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace velnor {
namespace {

using namespace mytranscripts;
using namespace std::chrono_literals;

// Counts pieces, not bytes: 80 copies of "я" take 160 bytes in UTF-8, which the length cases below
// depend on.
std::string repeated(std::string_view piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += piece;
    return out;
}

// Sorted because directory iteration has no defined order. Hidden entries are listed too, so a
// leftover temporary file under any name breaks the comparisons that use this.
std::vector<std::string> folderNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(MyTranscriptLedgerTest, FileNameDependsOnAddressWithoutOneTrailingSlash) {
    const std::string plain = ledgerFileName("https://srv.example");
    EXPECT_EQ(plain, ledgerFileName("https://srv.example/"));
    // One slash is dropped, not all of them: the double-slash address still ends in one and so
    // hashes differently.
    EXPECT_NE(plain, ledgerFileName("https://srv.example//"));
    EXPECT_TRUE(plain.starts_with("my_transcripts-") && plain.ends_with(".json"));
    // The 12 is the count of hash digits and the 5 is the length of ".json".
    EXPECT_EQ(plain.size(), std::string("my_transcripts-").size() + 12 + 5);
    // SHA-256("") begins e3b0c44298fc.
    EXPECT_EQ(ledgerFileName("/"), "my_transcripts-e3b0c44298fc.json");
}

TEST(MyTranscriptLedgerTest, RecordsRoundTripAndIncompleteOnesAreSkipped) {
    TempFolder folder;
    HostFileSystem fileSystem;
    // The three dates differ, so a date stored under another date's key breaks the equality check.
    const MyTranscriptRecord record{7,
                                    "2025-03-05 09-05 Встреча.md",
                                    "/tmp/Расшифровки",
                                    "Встреча",
                                    Date{} + 1s,
                                    Date{} + 2s,
                                    Date{} + 3s,
                                    MyTranscriptRecord::State::deletedByUser};
    const auto file = folder / "ledger.json";
    QueueFile::write(std::vector{record}, file, fileSystem);
    auto loaded = QueueFile::load<MyTranscriptRecord>(file, "myTranscripts", Date{}, fileSystem);
    ASSERT_EQ(loaded.entries.size(), 1u);
    EXPECT_EQ(loaded.entries[0], record);
    EXPECT_EQ(loaded.entries[0].fileURL(),
              std::filesystem::path("/tmp/Расшифровки/2025-03-05 09-05 Встреча.md"));

    // Each bad value differs from the good one in a single way, so a rejection can be put down to
    // that key. Eight lack a key and three hold a wrong value, eleven in all.
    Json good = record.toJson();
    std::vector<Json> bad;
    for (const char* key :
         {"id", "fileName", "folderPath", "title", "startedAt", "updatedAt", "downloadedAt", "state"}) {
        Json missing = good;
        missing.erase(key);
        bad.push_back(missing);
    }
    Json unknownState = good;
    unknownState["state"] = "archived";
    Json textId = good;
    textId["id"] = "7";
    // A boolean must not pass for a number of seconds, as it would under a lenient numeric
    // conversion.
    Json boolDate = good;
    boolDate["startedAt"] = true;
    bad.insert(bad.end(), {unknownState, textId, boolDate});
    for (const Json& value : bad)
        EXPECT_THROW(MyTranscriptRecord::fromJson(value), DecodingError) << value.dump();

    // One bad entry must not cost the user the rest of the ledger: of twelve entries the good one
    // loads and eleven are counted as skipped.
    Json array = Json::array();
    array.push_back(good);
    for (const Json& value : bad)
        array.push_back(value);
    putJson(file, array);
    loaded = QueueFile::load<MyTranscriptRecord>(file, "myTranscripts", Date{}, fileSystem);
    EXPECT_EQ(loaded.entries, std::vector{record});
    EXPECT_EQ(loaded.skipped, bad.size());
}

TEST(MyTranscriptLedgerTest, TheWrittenTextIsTheTreesText) {
    // Picked to strain both writers: a negative id, a slash, quotes, a tab, a control character,
    // characters beyond the 16-bit range, fractional seconds and a date before the zero date.
    const MyTranscriptRecord record{-42,
                                    "a/b \"c\"\t\u0001.md",
                                    "/Users/анна/Расшифровки",
                                    "Планёрка \U0001F1F7\U0001F1FA",
                                    Date{} + 1500ms,
                                    Date{} - 2s,
                                    Date{} + 123456789250ms,
                                    MyTranscriptRecord::State::downloaded};
    std::string streamed;
    JsonTextWriter writer(streamed);
    record.writeJson(writer);
    std::string fromTree;
    JsonTextWriter(fromTree).value(record.toJson());
    // The record has two routes to text, direct streaming and a Json tree. They must agree byte
    // for byte, so a field added to one has to be added to the other in the same place.
    EXPECT_EQ(streamed, fromTree);
    EXPECT_EQ(MyTranscriptRecord::fromJson(Json::parse(streamed)), record);
}

TEST(MyTranscriptNamesTest, DisplayTitle) {
    EXPECT_EQ(displayTitle(std::nullopt), "Встреча");
    EXPECT_EQ(displayTitle(" \n\t "), "Встреча");
    EXPECT_EQ(displayTitle("\n Планёрка \r\n"), "Планёрка");
}

// Separators, control characters and invisible marks become spaces, runs of spaces shrink to one,
// and leading dots go. For ". .x" the first dot goes, then the space, and the second dot stays.
// The result is capped at 80 characters and 200 bytes: "€" takes 3 bytes, so 66 of them make 198
// and a 67th would reach 201. In the case of 79 letters plus " b", the cut at 80 leaves a space at
// the end, which is trimmed too.
TEST(MyTranscriptNamesTest, SanitisedTitles) {
    const struct {
        std::string title;
        std::string expected;
    } cases[] = {
        {"Отчёт: Q1/Q2", "Отчёт Q1 Q2"},
        {"  a\tb\n\nc  ", "a b c"},
        {"..скрытый", "скрытый"},
        {". .x", ".x"},
        {"/:/ : ", "Встреча"},
        {"....", "Встреча"},
        {"", "Встреча"},
        // Only the dots that stand first go; the date in front keeps the file name from starting with one.
        {"../../etc/passwd", ".. etc passwd"},
        {"a\\b", "a b"},
        {std::string("a\0b", 3), "a b"},
        {"x\u202Eevil\u200Fy", "x evil y"},
        {"a\u2028b\u0085c", "a b c"},
        {"a\u3000\u3000b", "a b"},
        {repeated("a", 81), repeated("a", 80)},
        {repeated("я", 80), repeated("я", 80)},
        {repeated("я", 110), repeated("я", 80)},
        {repeated("€", 150), repeated("€", 66)},
        {repeated("a", 79) + " b", repeated("a", 79)},
        {repeated("a", 10000), repeated("a", 80)},
    };
    for (const auto& c : cases) {
        const std::string sanitised = sanitizedTitle(c.title);
        EXPECT_EQ(sanitised, c.expected) << c.title;
        EXPECT_LE(sanitised.size(), 200u);
        const std::filesystem::path name = fileName(Date{}, c.title, TimeZone::utc());
        // Equality with its own last component proves that no title can smuggle a folder separator
        // into the name.
        EXPECT_EQ(name, name.filename()) << c.title;
        EXPECT_FALSE(name.string().starts_with('.'));
    }
}

TEST(MyTranscriptNamesTest, FileNameUsesTheGivenZone) {
    // 06:05 UTC is 09:05 in Moscow, so the two expectations differ by the zone's three hours.
    const Date start = *parseIso8601("2025-03-05T06:05:00Z");
    EXPECT_EQ(fileName(start, "Планёрка: итоги", *TimeZone::named("Europe/Moscow")),
              "2025-03-05 09-05 Планёрка итоги.md");
    EXPECT_EQ(fileName(start, "", TimeZone::utc()), "2025-03-05 06-05 Встреча.md");
}

TEST(MyTranscriptNamesTest, ChooseName) {
    TempFolder folder;
    const std::string base = "2025-03-05 09-05 Встреча.md";
    EXPECT_EQ(chooseName(base, folder.path(), {}, "new"), (ChosenName{base, false}));

    put(folder / base, "old");
    // A file with other text pushes the name on to the next number, starting at 2. A file that
    // already holds the same text is reused, reported by the flag being true.
    EXPECT_EQ(chooseName(base, folder.path(), {}, "new"),
              (ChosenName{"2025-03-05 09-05 Встреча (2).md", false}));
    EXPECT_EQ(chooseName(base, folder.path(), {}, "old"), (ChosenName{base, true}));
    // Another record's name in another letter case is skipped even without a file.
    EXPECT_EQ(chooseName("Q.md", folder.path(), {"q.md"}, "x"), (ChosenName{"Q (2).md", false}));
    // The base has no extension here, yet it clashes with "встреча.md" and the result ends in
    // ".md". The case-blind comparison must also cover Cyrillic.
    EXPECT_EQ(chooseName("Встреча", folder.path(), {"встреча.md"}, "x"),
              (ChosenName{"Встреча (2).md", false}));

    // A folder, an unreadable file and a link are taken; so are longer files that start with the bytes.
    std::filesystem::create_directory(folder / "d.md");
    put(folder / "d (2).md", "x");
    ::chmod((folder / "d (2).md").c_str(), 0);
    // The link dangles until "d (5).md" is created below. By the time a name is chosen it leads to
    // matching text, so it is passed over for being a link.
    std::filesystem::create_symlink(folder / "d (5).md", folder / "d (3).md");
    put(folder / "d (4).md", "xx");
    put(folder / "d (5).md", "x");
    // Mode 0 does not stop root from reading, and then "d (2).md" matches the text and is chosen
    // first.
    const bool canReadAnyway = ::access((folder / "d (2).md").c_str(), R_OK) == 0; // root
    EXPECT_EQ(chooseName("d.md", folder.path(), {}, "x").name, canReadAnyway ? "d (2).md" : "d (5).md");

    TempFolder full;
    // Fills the plain name and numbers 2 to 999 with other text, which forces the fallback: an
    // eight-character suffix in the brackets, checked by length because its value is not fixed.
    for (int n = 1; n <= 999; ++n)
        put(full / (n == 1 ? std::string("m.md") : "m (" + std::to_string(n) + ").md"), "other");
    const ChosenName last = chooseName("m.md", full.path(), {}, "x");
    EXPECT_FALSE(last.alreadyThere);
    ASSERT_EQ(last.name.size(), std::string("m (12345678).md").size()) << last.name;
    EXPECT_TRUE(last.name.starts_with("m (") && last.name.ends_with(").md"));
}

TEST(MyTranscriptWriteTest, WritesReadOnlyOverAnOldCopyAndCreatesTheFolder) {
    TempFolder folder;
    const auto target = folder / "a/b/copy.md";
    writeReadOnly("first", target);
    EXPECT_EQ(modeOf(target), 0444u);
    // The existing copy is mode 0444 and cannot be opened for writing by an ordinary user.
    // Replacing it by rename works because that needs write permission on the folder, not on the
    // file.
    writeReadOnly("second", target);
    EXPECT_EQ(modeOf(target), 0444u);
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "second");
    EXPECT_EQ(folderNames(folder / "a/b"), std::vector<std::string>{"copy.md"});
}

TEST(MyTranscriptWriteTest, FlushesBeforeTheRename) {
    TempFolder folder;
    std::vector<std::string> calls;
    CopyWriteCalls hooks;
    // Both hooks record the call and then do the real work, so the write still completes. Flushing
    // first matters because after a crash the final name could otherwise point to text that never
    // reached the disk.
    hooks.flush = [&](int fd) {
        calls.push_back("flush");
        return ::fsync(fd);
    };
    hooks.move = [&](const char* from, const char* to) {
        calls.push_back("rename");
        return std::rename(from, to);
    };
    writeReadOnly("x", folder / "copy.md", hooks);
    EXPECT_EQ(calls, (std::vector<std::string>{"flush", "rename"}));
}

// Each case replaces one call and leaves the others at their defaults, so the steps before the
// failing one really run.
TEST(MyTranscriptWriteTest, FailuresKeepTheOldCopyAndLeaveNoPartialFile) {
    const struct {
        const char* name;
        CopyWriteCalls calls;
        std::string_view domain;
        std::int64_t code;
    } cases[] = {
        {"write",
         {.write = [](int, const void*, std::size_t) -> ssize_t {
             // A full disk is reported in the Cocoa domain with code 640, unlike the cases below,
             // which keep the POSIX domain.
             errno = ENOSPC;
             return -1;
         }},
         ErrorDomain::cocoa,
         640},
        {"flush",
         {.flush =
              [](int) {
                  errno = EIO;
                  return -1;
              }},
         ErrorDomain::posix,
         EIO},
        {"rename known",
         {.move =
              [](const char*, const char*) {
                  errno = EXDEV;
                  return -1;
              }},
         ErrorDomain::posix,
         EXDEV},
        {"rename unknown",
         {.move =
              [](const char*, const char*) {
                  // A failure that leaves errno at 0 is reported as EIO, so the error never
                  // carries a code that means success.
                  errno = 0;
                  return -1;
              }},
         ErrorDomain::posix,
         EIO},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        const auto target = folder / "copy.md";
        // Written with the default calls, so there is a good copy for the failing write to
        // endanger.
        writeReadOnly("old", target);
        const Error error = caught([&] { writeReadOnly("new", target, c.calls); });
        EXPECT_EQ(error.domain(), c.domain) << c.name;
        EXPECT_EQ(error.code(), c.code) << c.name;
        std::ifstream in(target);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old") << c.name;
        // The old copy must be the sole entry, which shows that the temporary file is removed
        // whichever step failed.
        EXPECT_EQ(folderNames(folder.path()), std::vector<std::string>{"copy.md"}) << c.name;
    }
}

} // namespace
} // namespace velnor

/*
 * Checks two small sources of identity: a UUID kept in user defaults for this installation, and a
 * cleaned-up model name for the machine. InstallIdentity returns the stored value if it is a valid
 * UUID and otherwise creates and stores a new one, so repeated, later and concurrent callers must
 * all agree. For the model, systemValue reads a raw value and hardwareIdentifier strips, shortens
 * and, when nothing is left, replaces it with "Mac". The tests inject stores, files and a reader
 * function, apart from one last call on the real machine.
 */
#include "Services/Settings/InstallIdentity.hpp"
#include "Services/Settings/MacModel.hpp"
#include "Support/Clock.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/UserDefaults.hpp"
#include "Support/Uuid.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace velnor {
namespace {

namespace fs = std::filesystem;

TEST(InstallIdentity, CreatesOnceAndKeepsItAcrossRestarts) {
    TempHome home;
    auto folder = home.path() / "defaults";
    fs::create_directories(folder);

    // Declared outside the block because the first store must be gone before the second opens the
    // folder, while the id is still needed for the comparison.
    std::string first;
    {
        UserDefaults defaults("com.velnor.app",
                              std::make_shared<JsonFileDefaultsStore>(folder, SystemClock::instance()));
        first = InstallIdentity::current(defaults);
        auto parsed = Uuid::parse(first);
        // Stops the test here if parsing failed, since the next check dereferences the result.
        ASSERT_TRUE(parsed);
        EXPECT_EQ(first, parsed->toString()); // upper case
        EXPECT_EQ(defaults.stringForKey("installId"), first);
        EXPECT_EQ(InstallIdentity::current(defaults), first);
    }
    // A new store reads the file again, as the next launch does.
    UserDefaults reopened("com.velnor.app",
                          std::make_shared<JsonFileDefaultsStore>(folder, SystemClock::instance()));
    EXPECT_EQ(InstallIdentity::current(reopened), first);
}

TEST(InstallIdentity, KeepsAStoredUuidAsItIsAndReplacesAnythingElse) {
    struct Case {
        const char* name;
        DefaultsValue stored;
        bool kept;
    };
    // A valid UUID is returned exactly as stored, so the lower-case one isn't rewritten in upper
    // case; changing it would give an existing installation a new identity. Braces, a leading
    // space or a non-text value make it invalid, and a new id then overwrites it.
    const Case cases[] = {
        {"lower-case UUID", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f", true},
        {"upper-case UUID", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", true},
        {"empty text", "", false},
        {"not a UUID", "install-1", false},
        {"UUID in braces", "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}", false},
        {"UUID with a space", " E621E1F8-C36C-495A-93FC-0C247A3E6E5F", false},
        {"a number", DefaultsValue(12), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UserDefaults defaults("test", std::make_shared<InMemoryDefaultsStore>());
        defaults.set("installId", c.stored);

        auto id = InstallIdentity::current(defaults);

        if (c.kept) {
            EXPECT_EQ(DefaultsValue(id), c.stored);
        } else {
            EXPECT_TRUE(Uuid::parse(id));
            EXPECT_EQ(defaults.object("installId"), DefaultsValue(id));
        }
        // A second call must give the same id, which shows that a replacement was saved and not
        // just returned.
        EXPECT_EQ(InstallIdentity::current(defaults), id);
    }
}

TEST(InstallIdentity, ConcurrentFirstCallsAgree) {
    auto store = std::make_shared<InMemoryDefaultsStore>();
    constexpr int kThreads = 8;
    // Sized before the threads start so that each writes to its own element without a lock or a
    // reallocation; the results are read only after every join.
    std::vector<std::string> ids(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // The handles differ and only the store is shared, so a lock held inside one
            // UserDefaults object would not be enough to make the callers agree.
            UserDefaults defaults("shared", store); // each caller with its own handle
            ids[i] = InstallIdentity::current(defaults);
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
}

TEST(MacModel, CleansTheModelValue) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
        std::string expected;
    };
    // Cleaning removes control characters and the zero-width space inside the text, trims blanks
    // at the ends and keeps inner spaces. The "Mac\x01" literal is split because a hex escape
    // takes every hex digit after it and would swallow the B of "Book".
    const Case cases[] = {
        {"query failed", std::nullopt, "Mac"},
        {"plain", "MacBookPro18,3", "MacBookPro18,3"},
        {"trailing newline", "Standard PC (Q35 + ICH9, 2009)\n", "Standard PC (Q35 + ICH9, 2009)"},
        {"embedded control characters",
         "Mac\x01"
         "Book\x7f"
         "\u200B"
         "Air",
         "MacBookAir"},
        {"only blanks", " \t\r\n", "Mac"},
        {"only control characters", "\x01\x02", "Mac"},
        {"longer than 128 characters", std::string(200, 'M'), std::string(128, 'M')},
        {"128 characters, not bytes",
         [] {
             // Each of these letters takes two bytes in UTF-8, so 130 letters are 260 bytes. The
             // limit must leave 128 letters, or 256 bytes; cutting at 128 bytes would leave only
             // 64.
             std::string s;
             for (int i = 0; i < 130; ++i)
                 s += "ж";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 128; ++i)
                 s += "ж";
             return s;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string askedFor;
        // The fake reader also records the requested name, which proves that the model is asked
        // for by the right key even when the query fails.
        auto model = MacModel::hardwareIdentifier([&](std::string_view name) {
            askedFor = std::string(name);
            return c.value;
        });
        EXPECT_EQ(model, c.expected);
        EXPECT_EQ(askedFor, "hw.model");
    }
}

TEST(MacModel, ReadsTheProductNameFile) {
    TempHome home;
    auto write = [&](const std::string& name, const std::string& bytes) {
        auto path = home.path() / name;
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before the path is handed to the reader.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    };
    // The newline survives here because systemValue doesn't trim; that is left to
    // hardwareIdentifier.
    EXPECT_EQ(MacModel::systemValue("hw.model", write("product", "ThinkPad X1\n")), "ThinkPad X1\n");
    // The explicit length of 8 keeps the zero byte and "junk" in the file; without it the string
    // would end at "Box" and the cut at the first zero byte would go untested.
    EXPECT_EQ(MacModel::systemValue("hw.model", write("zero", std::string("Box\0junk", 8))), "Box");
    EXPECT_EQ(MacModel::systemValue("hw.model", write("empty", "")), std::nullopt);
    EXPECT_EQ(MacModel::systemValue("hw.model", write("bad-utf8", "Box\xff")), "Box\uFFFD");
    EXPECT_EQ(MacModel::systemValue("hw.model", home.path() / "missing"), std::nullopt);
    EXPECT_EQ(MacModel::systemValue("hw.model", home.path()), std::nullopt); // a folder
    // The file has content, but it answers for the model alone, so another name gets nullopt.
    EXPECT_EQ(MacModel::systemValue("hw.ncpu", write("other", "8")), std::nullopt);

    // The real machine: whatever it has, the name is never empty.
    EXPECT_FALSE(MacModel::hardwareIdentifier().empty());
}

} // namespace
} // namespace velnor

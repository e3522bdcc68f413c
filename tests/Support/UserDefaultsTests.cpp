#include "Support/Files.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/SystemLog.hpp"
#include "Support/UserDefaults.hpp"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FixedClock final : public Clock {
public:
    explicit FixedClock(Date now)
        : now_(now) {}
    Date now() const override { return now_; }
    MonotonicTime monotonicNow() const override { return MonotonicTime{}; }

private:
    Date now_;
};

// 2024-03-05 06:07:08 UTC
const Date stamp = Date(std::chrono::seconds(1709618828));

class FileDefaultsTest : public ::testing::Test {
protected:
    std::shared_ptr<JsonFileDefaultsStore> freshStore() {
        return std::make_shared<JsonFileDefaultsStore>(folder.path() / "prefs", clock, &log);
    }
    UserDefaults freshDefaults() { return UserDefaults("com.velnor.app", freshStore()); }
    fs::path file() const { return folder.path() / "prefs" / "com.velnor.app.json"; }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder.path() / "prefs"))
            names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        return names;
    }
    void writeFile(std::string_view content) {
        createDirectories(folder.path() / "prefs", 0700);
        atomicReplace(file(), content);
    }

    TempFolder folder;
    FixedClock clock{stamp};
    CaptureLogSink log;
};

TEST_F(FileDefaultsTest, KeepsABoolApartFromOneAcrossARestart) {
    {
        UserDefaults defaults = freshDefaults();
        defaults.set("watchZoom", true);
        defaults.set("count", 1);
        defaults.set("zero", 0.0);
    }
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    UserDefaults reloaded = freshDefaults();
    EXPECT_EQ(reloaded.object("watchZoom")->kind(), DefaultsValue::Kind::boolean);
    EXPECT_EQ(reloaded.object("count")->kind(), DefaultsValue::Kind::integer);
    EXPECT_EQ(reloaded.object("zero")->kind(), DefaultsValue::Kind::real);
    EXPECT_EQ(reloaded.object("count")->boolValue(), std::nullopt) << "1 is not a Bool";
    EXPECT_EQ(reloaded.object("watchZoom")->integerValue(), std::nullopt) << "true is not a number";
    // The platform's lenient reading still sees 1 as true.
    EXPECT_TRUE(reloaded.boolForKey("count"));
    EXPECT_TRUE(reloaded.boolForKey("watchZoom"));
}

TEST_F(FileDefaultsTest, EveryKindSurvivesTheFile) {
    const DefaultsDictionary values{
        {"bool", false},
        {"int", std::int64_t{-9007199254740993}},
        {"double", 0.1},
        {"infinite", -HUGE_VAL},
        {"string", "https://host/путь"},
        {"date", stamp + 123456789ns},
        {"data", DefaultsValue::Data{0, 255, 10}},
        {"array", DefaultsArray{1, "two", DefaultsArray{}, DefaultsDictionary{{"when", stamp}}}},
        {"dict", DefaultsDictionary{{"https://a", true}, {"https://b", false}}},
    };
    UserDefaults defaults = freshDefaults();
    for (const auto& [key, value] : values)
        defaults.set(key, value);
    const DefaultsDictionary inMemory = defaults.dictionaryRepresentation();

    const DefaultsDictionary reloaded = freshDefaults().dictionaryRepresentation();
    EXPECT_EQ(reloaded, inMemory);
    EXPECT_EQ(reloaded.size(), values.size());
    // A date keeps what its stored form holds, within a microsecond of what was set.
    const Date date = *reloaded.at("date").dateValue();
    EXPECT_LT(std::chrono::abs(date - (stamp + 123456789ns)), 1us);
    EXPECT_NE(readFile(file()).find(R"("bool":{"t":"bool","v":false})"), std::string::npos)
        << readFile(file());
}

TEST(UserDefaultsReadings, MirrorThePlatformsLenientGetters) {
    struct Case {
        const char* name;
        std::optional<DefaultsValue> stored;
        bool asBool;
        std::int64_t asInteger;
        double asDouble;
        std::optional<std::string> asString;
    };
    const Case cases[] = {
        {"missing", std::nullopt, false, 0, 0, std::nullopt},
        {"true", true, true, 1, 1, "1"},
        {"false", false, false, 0, 0, "0"},
        {"integer 2", 2, true, 2, 2, "2"},
        {"integer 0", 0, false, 0, 0, "0"},
        {"real 2.75", 2.75, true, 2, 2.75, "2.75"},
        {"real -0.5", -0.5, true, 0, -0.5, "-0.5"},
        {"text YES", "YES", true, 0, 0, "YES"},
        {"text  +007x", "  +007x", true, 7, 7, "  +007x"},
        {"text 0", "0", false, 0, 0, "0"},
        {"text no", "no", false, 0, 0, "no"},
        {"text -12.5e1", "-12.5e1", true, -12, -125, "-12.5e1"},
        {"date", Date{}, false, 0, 0, std::nullopt},
        {"array", DefaultsArray{true}, false, 0, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        UserDefaults defaults("readings", std::make_shared<InMemoryDefaultsStore>());
        if (c.stored)
            defaults.set("k", *c.stored);
        EXPECT_EQ(defaults.boolForKey("k"), c.asBool) << c.name;
        EXPECT_EQ(defaults.integerForKey("k"), c.asInteger) << c.name;
        EXPECT_EQ(defaults.doubleForKey("k"), c.asDouble) << c.name;
        EXPECT_EQ(defaults.stringForKey("k"), c.asString) << c.name;
    }
}

TEST(UserDefaultsReadings, ExactGettersWantTheirOwnKind) {
    UserDefaults defaults("exact", std::make_shared<InMemoryDefaultsStore>());
    defaults.set("names", DefaultsArray{"a", "b"});
    defaults.set("mixed", DefaultsArray{"a", 1});
    defaults.set("when", stamp);
    defaults.set("text", "x");
    EXPECT_EQ(defaults.stringArrayForKey("names"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(defaults.stringArrayForKey("mixed"), std::nullopt);
    EXPECT_EQ(defaults.dateForKey("when"), stamp);
    EXPECT_EQ(defaults.dateForKey("text"), std::nullopt);
    EXPECT_EQ(defaults.dictionaryForKey("names"), std::nullopt);
    EXPECT_EQ(defaults.dataForKey("text"), std::nullopt);
    EXPECT_EQ(defaults.object("text")->numberValue(), std::nullopt);
}

TEST_F(FileDefaultsTest, SetsADamagedFileAsideAndStartsEmpty) {
    writeFile("{\"userName\":{\"t\":\"string\",");

    UserDefaults defaults = freshDefaults();
    EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
    EXPECT_EQ(files(), std::vector<std::string>{"com.velnor.app.json.corrupt-20240305-060708"});
    EXPECT_EQ(readFile(folder.path() / "prefs" / files()[0]), "{\"userName\":{\"t\":\"string\",");
    EXPECT_TRUE(log.contains("set aside as com.velnor.app.json.corrupt-20240305-060708"))
        << ::testing::PrintToString(log.texts());

    defaults.set("userName", "Анна");
    EXPECT_EQ(freshDefaults().stringForKey("userName"), "Анна");

    // A second damaged file in the same second gets the next free name.
    writeFile("[]");
    freshDefaults().dictionaryRepresentation();
    EXPECT_EQ(files(), (std::vector<std::string>{"com.velnor.app.json.corrupt-20240305-060708",
                                                 "com.velnor.app.json.corrupt-20240305-060708-2"}));
}

TEST_F(FileDefaultsTest, KeepsTheReadableEntriesOfAPartlyDamagedFile) {
    const std::string original =
        R"({"good":{"t":"bool","v":true},"bad":{"t":"bool","v":1},"odd":{"t":"colour","v":"red"}})";
    writeFile(original);

    UserDefaults defaults = freshDefaults();
    EXPECT_EQ(defaults.dictionaryRepresentation(), (DefaultsDictionary{{"good", true}}));
    EXPECT_EQ(files(), (std::vector<std::string>{"com.velnor.app.json",
                                                 "com.velnor.app.json.corrupt-20240305-060708"}));
    EXPECT_EQ(readFile(folder.path() / "prefs" / "com.velnor.app.json.corrupt-20240305-060708"), original);
    EXPECT_TRUE(log.contains("2 of 3 entries could not be read")) << ::testing::PrintToString(log.texts());

    defaults.set("other", 2);
    EXPECT_EQ(freshDefaults().dictionaryRepresentation(), (DefaultsDictionary{{"good", true}, {"other", 2}}));
}

TEST_F(FileDefaultsTest, LeavesAnUnreadableFileAloneAndKeepsChangesInMemory) {
    // A folder where the file should be: it cannot be read, and must not be replaced.
    fs::create_directories(file() / "inside");
    UserDefaults defaults = freshDefaults();
    defaults.set("userName", "Анна");
    EXPECT_EQ(defaults.stringForKey("userName"), "Анна");
    EXPECT_TRUE(fs::is_directory(file() / "inside"));
    EXPECT_TRUE(log.contains("cannot read the defaults file"));
}

TEST(UserDefaultsStore, KeepsAValueThatCannotBeSavedInMemory) {
    TempFolder folder;
    atomicReplace(folder.path() / "prefs", "a file, not a folder");
    FixedClock clock{stamp};
    CaptureLogSink log;
    ScopedDefaultLogSink capture(log);
    UserDefaults defaults("suite",
                          std::make_shared<JsonFileDefaultsStore>(folder.path() / "prefs", clock, &log));
    EXPECT_NO_THROW(defaults.set("k", 1));
    EXPECT_EQ(defaults.integerForKey("k"), 1);
    EXPECT_TRUE(log.contains("could not be saved"));
}

TEST(UserDefaultsSuites, ShareOneCopyPerNameAndStaySeparate) {
    auto store = std::make_shared<InMemoryDefaultsStore>();
    UserDefaults first("velnor-tests-notif-throttle", store);
    UserDefaults second("velnor-tests-notif-throttle", store);
    UserDefaults other("velnor-tests-update-signal", store);

    std::vector<std::string> seen;
    Subscription subscription = second.observe([&](const std::string& key) { seen.push_back(key); });
    first.set("notif.snooze.capture", stamp);
    first.remove("notif.snooze.capture");
    other.set("unrelated", 1);
    first.set("a", 1);
    first.set("b", 2);
    first.removePersistentDomain();
    subscription.reset();
    first.set("after", 1);

    EXPECT_EQ(seen,
              (std::vector<std::string>{"notif.snooze.capture", "notif.snooze.capture", "a", "b", "a", "b"}));
    EXPECT_TRUE(second.dictionaryRepresentation() == (DefaultsDictionary{{"after", 1}}));
    EXPECT_EQ(other.dictionaryRepresentation(), (DefaultsDictionary{{"unrelated", 1}}));

    for (const char* bad : {"", ".", "..", "a/b"})
        EXPECT_THROW((void)UserDefaults(bad, store), Error) << bad;
}

TEST_F(FileDefaultsTest, IsSafeFromManyThreads) {
    auto store = freshStore();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([store, t] {
            UserDefaults defaults("com.velnor.app", store);
            for (int i = 0; i < 25; ++i) {
                defaults.set("t" + std::to_string(t) + "." + std::to_string(i), i);
                defaults.boolForKey("t0.0");
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(freshDefaults().dictionaryRepresentation().size(), 100u);
}

} // namespace
} // namespace velnor

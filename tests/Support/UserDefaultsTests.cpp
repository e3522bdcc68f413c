/*
 * Checks the typed key-value settings and the stores beneath them. A UserDefaults reads and
 * changes values held in memory for its suite name, and its store loads and saves them, either
 * without a writer or later on a given executor. Tests of the file store write through one store
 * and read through a fresh one, which stands for a restart. Tests of delayed writing use a
 * recording store, mostly with hand-moved time, so that the moment, thread and content of a save
 * can be checked. Failures show up in a captured log, not as exceptions from a setter.
 */
#include "Support/Files.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SerialQueue.hpp"
#include "Support/SystemLog.hpp"
#include "Support/UserDefaults.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <gtest/gtest.h>
#include <latch>
#include <sys/stat.h>
#include <thread>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Time stands still, so the timestamp in the name of a set-aside file is known in advance.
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

// Stores made here are given this fixture's clock and log, so a test must let go of them before
// the fixture ends.
class FileDefaultsTest : public ::testing::Test {
protected:
    // A new store has nothing in memory, so what it returns must have come from the file. Two
    // stores from here share the folder but no values.
    std::shared_ptr<JsonFileDefaultsStore> freshStore() {
        return std::make_shared<JsonFileDefaultsStore>(folder.path() / "prefs", clock, &log);
    }
    UserDefaults freshDefaults() { return UserDefaults("com.velnor.app", freshStore()); }
    fs::path file() const { return folder.path() / "prefs" / "com.velnor.app.json"; }
    // Directory order is unspecified, so the names are sorted before they are compared with a
    // fixed list. The prefs folder must exist by then, since iterating a missing one throws.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder.path() / "prefs"))
            names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        return names;
    }
    // Puts raw content where the store will look for it, bypassing the store, so that damaged
    // files can be staged.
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
        // The scope drops this object and its store before the reload, as the end of a process
        // would.
        UserDefaults defaults = freshDefaults();
        defaults.set("watchZoom", true);
        defaults.set("count", 1);
        defaults.set("zero", 0.0);
    }
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The mask removes the file type bits; what is left must be read and write for the owner
    // alone.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    UserDefaults reloaded = freshDefaults();
    EXPECT_EQ(reloaded.object("watchZoom")->kind(), DefaultsValue::Kind::boolean);
    EXPECT_EQ(reloaded.object("count")->kind(), DefaultsValue::Kind::integer);
    // A zero stored as a real must not come back as an integer, though JSON itself has only one
    // number type.
    EXPECT_EQ(reloaded.object("zero")->kind(), DefaultsValue::Kind::real);
    EXPECT_EQ(reloaded.object("count")->boolValue(), std::nullopt) << "1 is not a Bool";
    EXPECT_EQ(reloaded.object("watchZoom")->integerValue(), std::nullopt) << "true is not a number";
    // The platform's lenient reading still sees 1 as true.
    EXPECT_TRUE(reloaded.boolForKey("count"));
    EXPECT_TRUE(reloaded.boolForKey("watchZoom"));
}

TEST_F(FileDefaultsTest, EveryKindSurvivesTheFile) {
    // The integer is one beyond 2^53 in size, so a trip through a double would round it to ...992.
    // Negative infinity has no JSON number form, and the data holds a zero byte, which would cut a
    // C string short.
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
    // The reload is compared with this copy and not with the input, because the date may lose
    // digits below a microsecond. Memory and file must therefore agree exactly, even on the
    // shortened date.
    const DefaultsDictionary inMemory = defaults.dictionaryRepresentation();

    const DefaultsDictionary reloaded = freshDefaults().dictionaryRepresentation();
    EXPECT_EQ(reloaded, inMemory);
    // Guards against a key lost from both sides, which the comparison above would not notice.
    EXPECT_EQ(reloaded.size(), values.size());
    // A date keeps what its stored form holds, within a microsecond of what was set.
    const Date date = *reloaded.at("date").dateValue();
    EXPECT_LT(std::chrono::abs(date - (stamp + 123456789ns)), 1us);
    // An entry is stored as an object with its kind under t and its value under v; this is how a
    // Bool stays apart from a number.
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
    // Numbers are true unless zero, so -0.5 is true although its integer reading truncates to 0.
    // Text is read from the front: "  +007x" skips blanks and stops at x, giving 7. For "-12.5e1"
    // the integer reading stops at the point with -12, while the double takes the exponent and
    // gives -125. Dates and arrays fall back to false and zero and have no text form.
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
        // A new store for each row keeps the key of the previous row from answering for the
        // missing one.
        UserDefaults defaults("readings", std::make_shared<InMemoryDefaultsStore>());
        if (c.stored)
            defaults.set("k", *c.stored);
        EXPECT_EQ(defaults.boolForKey("k"), c.asBool) << c.name;
        EXPECT_EQ(defaults.integerForKey("k"), c.asInteger) << c.name;
        EXPECT_EQ(defaults.doubleForKey("k"), c.asDouble) << c.name;
        EXPECT_EQ(defaults.stringForKey("k"), c.asString) << c.name;
    }
}

// Unlike the lenient getters, these convert nothing: a value of another kind reads as absent.
TEST(UserDefaultsReadings, ExactGettersWantTheirOwnKind) {
    UserDefaults defaults("exact", std::make_shared<InMemoryDefaultsStore>());
    defaults.set("names", DefaultsArray{"a", "b"});
    defaults.set("mixed", DefaultsArray{"a", 1});
    defaults.set("when", stamp);
    defaults.set("text", "x");
    EXPECT_EQ(defaults.stringArrayForKey("names"), (std::vector<std::string>{"a", "b"}));
    // One element that is not text rejects the whole array, so a caller never gets a shortened
    // list.
    EXPECT_EQ(defaults.stringArrayForKey("mixed"), std::nullopt);
    EXPECT_EQ(defaults.dateForKey("when"), stamp);
    EXPECT_EQ(defaults.dateForKey("text"), std::nullopt);
    EXPECT_EQ(defaults.dictionaryForKey("names"), std::nullopt);
    EXPECT_EQ(defaults.dataForKey("text"), std::nullopt);
    EXPECT_EQ(defaults.object("text")->numberValue(), std::nullopt);
}

TEST_F(FileDefaultsTest, SetsADamagedFileAsideAndStartsEmpty) {
    // The text breaks off inside the object, so no entry can be recovered from it.
    writeFile("{\"userName\":{\"t\":\"string\",");

    UserDefaults defaults = freshDefaults();
    EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
    // The damaged file is moved, not copied: its old name is free until the next save.
    EXPECT_EQ(files(), std::vector<std::string>{"com.velnor.app.json.corrupt-20240305-060708"});
    EXPECT_EQ(readFile(folder.path() / "prefs" / files()[0]), "{\"userName\":{\"t\":\"string\",");
    EXPECT_TRUE(log.contains("set aside as com.velnor.app.json.corrupt-20240305-060708"))
        << ::testing::PrintToString(log.texts());

    defaults.set("userName", "Анна");
    // Saving works again after the recovery, and a fresh store finds the new value in the file.
    EXPECT_EQ(freshDefaults().stringForKey("userName"), "Анна");

    // A second damaged file in the same second gets the next free name.
    writeFile("[]");
    // An array is well-formed JSON but not the expected object, so it counts as damage as well.
    // The reading is done for its side effect of loading the file.
    freshDefaults().dictionaryRepresentation();
    EXPECT_EQ(files(), (std::vector<std::string>{"com.velnor.app.json.corrupt-20240305-060708",
                                                 "com.velnor.app.json.corrupt-20240305-060708-2"}));
}

TEST_F(FileDefaultsTest, KeepsTheReadableEntriesOfAPartlyDamagedFile) {
    // One entry is tagged bool but holds a number, and another has an unknown kind; with one good
    // entry that makes 2 of 3 unreadable.
    const std::string original =
        R"({"good":{"t":"bool","v":true},"bad":{"t":"bool","v":1},"odd":{"t":"colour","v":"red"}})";
    writeFile(original);

    UserDefaults defaults = freshDefaults();
    EXPECT_EQ(defaults.dictionaryRepresentation(), (DefaultsDictionary{{"good", true}}));
    // Here the main file stays, since part of it is usable, and the original bytes are kept beside
    // it so that the two dropped entries are not lost at the next save.
    EXPECT_EQ(files(), (std::vector<std::string>{"com.velnor.app.json",
                                                 "com.velnor.app.json.corrupt-20240305-060708"}));
    EXPECT_EQ(readFile(folder.path() / "prefs" / "com.velnor.app.json.corrupt-20240305-060708"), original);
    EXPECT_TRUE(log.contains("2 of 3 entries could not be read")) << ::testing::PrintToString(log.texts());

    // This change writes the surviving entry together with the new one; the unreadable entries do
    // not return.
    defaults.set("other", 2);
    EXPECT_EQ(freshDefaults().dictionaryRepresentation(), (DefaultsDictionary{{"good", true}, {"other", 2}}));
}

TEST_F(FileDefaultsTest, LoadingRemovesWhatAKilledSaveOfItsFileLeftBehind) {
    writeFile(R"({"userName":{"t":"string","v":"Анна"}})");
    const fs::path prefs = folder.path() / "prefs";
    // A leftover is known by its name: a dot, the settings file's name, then .tmp- and a suffix.
    // The second one belongs to another suite, whose save might still be running, so it must
    // survive.
    atomicReplace(prefs / ".com.velnor.app.json.tmp-5f0e9d8c7b6a5f4e", R"({"userName":"stale"})");
    atomicReplace(prefs / ".other.suite.json.tmp-5f0e9d8c7b6a5f4e", "{}");

    EXPECT_EQ(freshDefaults().stringForKey("userName"), "Анна");
    // The dot sorts before letters, which puts the hidden file first.
    EXPECT_EQ(files(),
              (std::vector<std::string>{".other.suite.json.tmp-5f0e9d8c7b6a5f4e", "com.velnor.app.json"}));
}

TEST_F(FileDefaultsTest, LeavesAnUnreadableFileAloneAndKeepsChangesInMemory) {
    // A folder where the file should be: it cannot be read, and must not be replaced.
    fs::create_directories(file() / "inside");
    UserDefaults defaults = freshDefaults();
    defaults.set("userName", "Анна");
    EXPECT_EQ(defaults.stringForKey("userName"), "Анна");
    // The folder inside is still there after the change, so no save replaced what could not be
    // read.
    EXPECT_TRUE(fs::is_directory(file() / "inside"));
    EXPECT_TRUE(log.contains("cannot read the defaults file"));
}

TEST(UserDefaultsStore, KeepsAValueThatCannotBeSavedInMemory) {
    TempFolder folder;
    // A plain file in the folder's place makes every save fail, since nothing can be created
    // beneath it.
    atomicReplace(folder.path() / "prefs", "a file, not a folder");
    FixedClock clock{stamp};
    CaptureLogSink log;
    // Messages sent to the default log are captured in the same sink that the store is given, so
    // the check below finds the failure by either route.
    ScopedDefaultLogSink capture(log);
    UserDefaults defaults("suite",
                          std::make_shared<JsonFileDefaultsStore>(folder.path() / "prefs", clock, &log));
    // A setter's caller is not told of a failed save: the value holds for this run and the failure
    // is only logged.
    EXPECT_NO_THROW(defaults.set("k", 1));
    EXPECT_EQ(defaults.integerForKey("k"), 1);
    EXPECT_TRUE(log.contains("could not be saved"));
}

// Objects with the same name on one store share values and observers, so a change made through one
// is seen through the other at once.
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
    // Removing the domain reports the keys that it drops, here a and b, which is why they appear
    // twice in the list. The snoozed key was already gone and is not reported again.
    first.removePersistentDomain();
    // After this the observer is detached, so the key "after" must not show up.
    subscription.reset();
    first.set("after", 1);

    EXPECT_EQ(seen,
              (std::vector<std::string>{"notif.snooze.capture", "notif.snooze.capture", "a", "b", "a", "b"}));
    EXPECT_TRUE(second.dictionaryRepresentation() == (DefaultsDictionary{{"after", 1}}));
    EXPECT_EQ(other.dictionaryRepresentation(), (DefaultsDictionary{{"unrelated", 1}}));

    // The file store builds a file name from the suite name, so empty names, dot names and slashes
    // are refused, and the in-memory store keeps to the same rule.
    for (const char* bad : {"", ".", "..", "a/b"})
        EXPECT_THROW((void)UserDefaults(bad, store), Error) << bad;
}

// Each thread has its own UserDefaults, but they meet in one store and one suite. The keys carry
// the thread number, so four threads with 25 keys leave 100 entries, and a lost update would lower
// the count.
TEST_F(FileDefaultsTest, IsSafeFromManyThreads) {
    auto store = freshStore();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([store, t] {
            UserDefaults defaults("com.velnor.app", store);
            for (int i = 0; i < 25; ++i) {
                defaults.set("t" + std::to_string(t) + "." + std::to_string(i), i);
                // Reads a key that another thread may be writing at that moment.
                defaults.boolForKey("t0.0");
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // The fresh store counts what reached the file, not what the shared store holds in memory.
    EXPECT_EQ(freshDefaults().dictionaryRepresentation().size(), 100u);
}

// A store that saves on a writer and records every save: the values, and whether the writer ran it.
// A save can be made to fail, or to wait for the test like a write to a hung volume.
class RecordingStore final : public DefaultsStore {
public:
    struct Save {
        DefaultsDictionary values;
        bool onWriter = false;
    };

    // The executor is also kept here, so that a save can ask whether it is running on it.
    RecordingStore(Executor& writer, Duration delay)
        : DefaultsStore(writer, delay)
        , writer_(writer) {}
    // Pending writes must finish while this class is still whole. In the base destructor a virtual
    // call would no longer reach the save below, and the members it records into would be gone.
    ~RecordingStore() override { finishWrites(); }

    Loaded load(const std::string&) override { return {}; }
    void save(const std::string&, const DefaultsDictionary& values) override {
        // The exchange takes the pointer out, so just one save is held. It waits before locking
        // the mutex, which leaves the recorded saves readable during the hang.
        if (Hang* held = hang.exchange(nullptr)) {
            held->entered.count_down();
            held->release.wait();
        }
        std::lock_guard lock(mutex_);
        // A failing save throws before it is recorded, so the list holds only those that
        // succeeded.
        if (failures > 0) {
            --failures;
            throw Error("Нет места на диске", std::string(ErrorDomain::posix), ENOSPC);
        }
        saves_.push_back({values, writer_.isCurrent()});
    }
    // Erasing forgets the earlier saves, so a later look at the list also shows the order: what is
    // left was saved after the erase.
    void erase(const std::string&) override {
        std::lock_guard lock(mutex_);
        ++erases_;
        saves_.clear();
    }

    std::vector<Save> saves() const {
        std::lock_guard lock(mutex_);
        return saves_;
    }
    int erases() const {
        std::lock_guard lock(mutex_);
        return erases_;
    }

    // The save counts down entered when it starts to wait, and the test counts down release to let
    // it go on. The object belongs to the test and must live until that save has passed.
    struct Hang {
        std::latch entered{1};
        std::latch release{1};
    };
    // Atomic because the test sets it while the writer's thread may be reading it.
    std::atomic<Hang*> hang = nullptr; // holds the next save
    int failures = 0;                  // set while no save runs

private:
    Executor& writer_;
    mutable std::mutex mutex_;
    std::vector<Save> saves_;
    int erases_ = 0;
};

class WrittenLaterTest : public ::testing::Test {
protected:
    // The order of these members matters: they are destroyed in reverse, so the store finishes its
    // writes while the scheduler and its executor still exist.
    ManualScheduler scheduler;
    Executor& writer = scheduler.makeExecutor("com.velnor.app.defaults");
    std::shared_ptr<RecordingStore> store =
        std::make_shared<RecordingStore>(writer, DefaultsStore::writeDelay);
    UserDefaults defaults{"com.velnor.app", store};
};

TEST_F(WrittenLaterTest, ABurstOfChangesIsOneSaveOnTheWriterSoonAfter) {
    defaults.set("userName", "Анна");
    defaults.set("watchZoom", false);
    defaults.remove("userName");
    defaults.set("userName", "Борис");
    EXPECT_EQ(defaults.stringForKey("userName"), "Борис"); // in memory at once
    scheduler.runUntilIdle();
    // One millisecond short of the delay nothing may be saved; the next millisecond brings the
    // save.
    scheduler.advance(DefaultsStore::writeDelay - 1ms);
    EXPECT_TRUE(store->saves().empty());

    scheduler.advance(1ms);
    ASSERT_EQ(store->saves().size(), 1u);
    // The single save holds the final state, so the removed name and its first value never reach
    // the store.
    EXPECT_EQ(store->saves()[0].values, (DefaultsDictionary{{"userName", "Борис"}, {"watchZoom", false}}));
    EXPECT_TRUE(store->saves()[0].onWriter);

    // Nothing new, nothing written; the next change starts the next delay.
    scheduler.advance(10s);
    defaults.set("watchZoom", true);
    scheduler.advance(DefaultsStore::writeDelay);
    // Ten idle seconds added no save: the second one comes from the change just made.
    ASSERT_EQ(store->saves().size(), 2u);
    EXPECT_EQ(store->saves()[1].values, (DefaultsDictionary{{"userName", "Борис"}, {"watchZoom", true}}));
}

TEST_F(WrittenLaterTest, AFailedSaveKeepsTheValuesAndIsTriedAgainAtTheNextChange) {
    CaptureLogSink log;
    ScopedDefaultLogSink capture(log);
    // Only the next save fails, so what follows shows when a retry takes place.
    store->failures = 1;
    defaults.set("userName", "Анна");
    scheduler.advance(DefaultsStore::writeDelay);
    EXPECT_TRUE(store->saves().empty());
    EXPECT_TRUE(log.contains("could not be saved")) << ::testing::PrintToString(log.texts());
    EXPECT_EQ(defaults.stringForKey("userName"), "Анна");

    scheduler.advance(1h); // no retry loop against a broken disk
    EXPECT_TRUE(store->saves().empty());
    defaults.set("watchZoom", true);
    scheduler.advance(DefaultsStore::writeDelay);
    // The retry is carried by the later change and saves the full set, including the value whose
    // first save failed.
    ASSERT_EQ(store->saves().size(), 1u);
    EXPECT_EQ(store->saves()[0].values, (DefaultsDictionary{{"userName", "Анна"}, {"watchZoom", true}}));
}

TEST_F(WrittenLaterTest, FlushSavesAtOnceAndTheScheduledSaveThenHasNothingToDo) {
    defaults.set("userName", "Анна");
    defaults.flush();
    ASSERT_EQ(store->saves().size(), 1u);
    // A flush saves on the calling thread, not the writer, and is done when it returns.
    EXPECT_FALSE(store->saves()[0].onWriter);
    scheduler.advance(DefaultsStore::writeDelay);
    // The timer started by the change still fires, but finds nothing unsaved and must not write
    // the same values twice.
    EXPECT_EQ(store->saves().size(), 1u);

    // A failed flush is tried again by the next one.
    CaptureLogSink log;
    ScopedDefaultLogSink capture(log);
    defaults.set("watchZoom", true);
    store->failures = 1;
    defaults.flush();
    // No value changed between the two calls, so the failed flush must have left the changes
    // marked as unsaved. The failure is not recorded, which leaves two saves in all.
    defaults.flush();
    ASSERT_EQ(store->saves().size(), 2u);
    EXPECT_EQ(store->saves()[1].values, (DefaultsDictionary{{"userName", "Анна"}, {"watchZoom", true}}));
}

TEST_F(WrittenLaterTest, RemovingTheDomainErasesBeforeWhatComesAfter) {
    defaults.set("userName", "Анна");
    scheduler.advance(DefaultsStore::writeDelay);
    // The erase also waits for the writer's delay, as a change does.
    defaults.removePersistentDomain();
    scheduler.advance(DefaultsStore::writeDelay);
    EXPECT_EQ(store->erases(), 1);
    // The erase cleared the recorded save, and no empty dictionary was saved after it.
    EXPECT_TRUE(store->saves().empty());

    // Erased and set again within one delay: the erase goes first, then the new values.
    defaults.removePersistentDomain();
    defaults.set("watchZoom", true);
    scheduler.advance(DefaultsStore::writeDelay);
    EXPECT_EQ(store->erases(), 2);
    // Were the save to run before the erase, the erase would clear it and this list would be
    // empty.
    ASSERT_EQ(store->saves().size(), 1u);
    EXPECT_EQ(store->saves()[0].values, (DefaultsDictionary{{"watchZoom", true}}));
}

TEST(WrittenLater, TheFileStoreWritesOnItsWriterAndWhenItGoes) {
    TempFolder folder;
    FixedClock clock{stamp};
    ManualScheduler scheduler;
    Executor& writer = scheduler.makeExecutor("com.velnor.app.defaults");
    const fs::path file = folder.path() / "prefs" / "com.velnor.app.json";
    {
        // Passing an executor is what makes the file store write later; the store made further
        // down has none and only reads back.
        auto store = std::make_shared<JsonFileDefaultsStore>(folder.path() / "prefs", clock, writer);
        UserDefaults defaults("com.velnor.app", store);
        defaults.set("userName", "Анна");
        // The value is in memory, but the file must not exist before the delay has passed.
        EXPECT_FALSE(fs::exists(file));
        scheduler.advance(DefaultsStore::writeDelay);
        ASSERT_TRUE(fs::exists(file));
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);

        // Leaving the scope drops the last owners of the store, and its destructor must write this
        // change without waiting for the timer.
        defaults.set("watchZoom", false); // still pending when the store goes
    }
    auto reloaded = std::make_shared<JsonFileDefaultsStore>(folder.path() / "prefs", clock);
    EXPECT_EQ(UserDefaults("com.velnor.app", reloaded).dictionaryRepresentation(),
              (DefaultsDictionary{{"userName", "Анна"}, {"watchZoom", false}}));
    // The writer's timer outlived the store; firing it now does nothing.
    scheduler.advance(DefaultsStore::writeDelay);
}

// Changes and readings must not wait on a lock that is held during the disk write; if they did,
// this test would hang instead of failing.
TEST(WrittenLater, AHungSaveHoldsUpNoChangeOrReading) {
    // A real queue is needed because the held save blocks its thread, and with a manual scheduler
    // that would be the test's own.
    SerialQueue writer("com.velnor.app.defaults");
    auto store = std::make_shared<RecordingStore>(writer, Duration::zero());
    UserDefaults defaults("com.velnor.app", store);
    RecordingStore::Hang hang;
    store->hang = &hang;

    defaults.set("userName", "Анна");
    // Once this returns, the save has already been given the first name, so the changes below can
    // only reach a later one.
    hang.entered.wait(); // the writer is stuck in the disk
    defaults.set("userName", "Борис");
    defaults.set("watchZoom", true);
    EXPECT_EQ(defaults.stringForKey("userName"), "Борис");
    EXPECT_TRUE(defaults.boolForKey("watchZoom"));

    // The release must come before the flush, which would otherwise wait forever for the held
    // save.
    hang.release.count_down();
    defaults.flush(); // waits for the stuck save, then saves the newest values
    const auto saves = store->saves();
    ASSERT_FALSE(saves.empty());
    // How many saves there were depends on whether the writer or the flush gets to the new values
    // first, so only the last one is checked.
    EXPECT_EQ(saves.back().values, (DefaultsDictionary{{"userName", "Борис"}, {"watchZoom", true}}));
}

} // namespace
} // namespace velnor

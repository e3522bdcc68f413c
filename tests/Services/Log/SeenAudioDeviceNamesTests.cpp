/*
 * Exercises a store of device names kept as a JSON array in one file, using a real temporary
 * folder. A test builds a store, feeds it through record() and compares what all() returns, often
 * together with the text on disk, so that memory and file have to agree in content and order. The
 * fixture supplies the folder and the helpers that look at the file directly, past the store.
 */
#include "Services/Log/SeenAudioDeviceNames.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/TempHome.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>

using namespace velnor;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

class SeenAudioDeviceNamesTest : public ::testing::Test {
protected:
    std::filesystem::path folder() const { return home.path() / "Library" / "Velnor"; }
    std::string fileText() const { return readFile(folder() / "seen-audio-devices.json"); }
    // A file replaced by another renamed over it gets a new inode, so two differing values reveal
    // a rewrite. 0 means the file could not be found.
    ino_t fileInode() const {
        struct stat st {};
        return ::stat((folder() / "seen-audio-devices.json").c_str(), &st) == 0 ? st.st_ino : 0;
    }

    TempHome home;
};

} // namespace

TEST_F(SeenAudioDeviceNamesTest, CreatesItsFolderAndStartsEmpty) {
    SeenAudioDeviceNames store(folder());
    EXPECT_TRUE(std::filesystem::is_directory(folder()));
    EXPECT_EQ(store.url(), folder() / "seen-audio-devices.json");
    EXPECT_THAT(store.all(), IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(store.url()));
}

TEST_F(SeenAudioDeviceNamesTest, StoresTrimmedNamesOnceAndSkipsEmptyOnes) {
    SeenAudioDeviceNames store(folder());
    store.record({"USB Headset", "  USB Headset \n", "", " \t "});
    EXPECT_THAT(store.all(), ElementsAre("USB Headset"));
    EXPECT_EQ(fileText(), R"(["USB Headset"])");

    // Nothing to add: no file is written at all.
    SeenAudioDeviceNames other(home.path() / "other");
    other.record({"", "   "});
    EXPECT_FALSE(std::filesystem::exists(other.url()));
}

TEST_F(SeenAudioDeviceNamesTest, SortsEachCallsNewNamesAndAppendsLaterOnes) {
    SeenAudioDeviceNames store(folder());
    // The repeated "B" collapses within one call, giving A, B. The second call then adds only C,
    // because A is already known.
    store.record({"B", "A", "B"});
    store.record({"C", "A"});
    EXPECT_THAT(store.all(), ElementsAre("A", "B", "C"));
    EXPECT_EQ(fileText(), R"(["A","B","C"])");

    // Code-point order: upper case before lower case, Latin before Cyrillic; case matters.
    store.record({"Микрофон", "b", "USB/2"});
    EXPECT_THAT(store.all(), ElementsAre("A", "B", "C", "USB/2", "b", "Микрофон"));
    EXPECT_EQ(fileText(), R"(["A","B","C","USB\/2","b","Микрофон"])");
}

TEST_F(SeenAudioDeviceNamesTest, DoesNotRewriteTheFileForKnownNames) {
    SeenAudioDeviceNames store(folder());
    store.record({"Jabra Evolve"});
    const ino_t before = fileInode();
    // Rules out the failure value 0. Two failed lookups would otherwise compare equal and pass for
    // an untouched file.
    ASSERT_NE(before, 0u);

    store.record({" Jabra Evolve "});
    EXPECT_EQ(fileInode(), before);

    store.record({"jabra evolve"});
    EXPECT_NE(fileInode(), before);
    EXPECT_THAT(store.all(), ElementsAre("Jabra Evolve", "jabra evolve"));
}

TEST_F(SeenAudioDeviceNamesTest, KeepsTheNewestTwoHundredNames) {
    SeenAudioDeviceNames store(folder());
    std::vector<std::string> names;
    // Padding to three digits makes text order match number order, so "Device 000" is the first to
    // be dropped.
    for (int i = 0; i < 200; ++i)
        names.push_back("Device " + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i));
    store.record(names);
    ASSERT_EQ(store.all().size(), 200u);

    store.record({"Zeta"});
    const auto all = store.all();
    ASSERT_EQ(all.size(), 200u);
    // 201 names are one too many, so "Device 000" has gone from the front.
    EXPECT_EQ(all.front(), "Device 001");
    EXPECT_EQ(all.back(), "Zeta");

    // Three more push out the three oldest.
    store.record({"New 1", "New 2", "New 3"});
    EXPECT_EQ(store.all().size(), 200u);
    EXPECT_EQ(store.all().front(), "Device 004");
}

TEST_F(SeenAudioDeviceNamesTest, AFileThatIsNotAnArrayOfTextsReadsAsEmptyAndIsReplaced) {
    createDirectories(folder());
    // An object, broken JSON, an array with one number in it and an empty file. The third shows
    // that a single wrong element discards the whole array, "ok" included.
    for (const char* content : {R"({"names":["X"]})", "not json", R"(["ok", 3])", ""}) {
        atomicReplace(folder() / "seen-audio-devices.json", content);
        SeenAudioDeviceNames store(folder());
        EXPECT_THAT(store.all(), IsEmpty()) << content;
        store.record({"Headset"});
        EXPECT_EQ(fileText(), R"(["Headset"])") << content;
    }
}

TEST_F(SeenAudioDeviceNamesTest, AnUnusableFolderFailsQuietly) {
    // No folder can be created below a regular file, so the store has nowhere to write.
    atomicReplace(home.path() / "blocker", "a file, not a folder");
    SeenAudioDeviceNames store(home.path() / "blocker" / "data");
    store.record({"Headset"});
    EXPECT_THAT(store.all(), IsEmpty());
}

TEST_F(SeenAudioDeviceNamesTest, ConcurrentRecordsLoseNoName) {
    SeenAudioDeviceNames store(folder());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Four threads with ten distinct names each make 40, well below the cap of 200, so a
        // missing name can only be a lost one.
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 10; ++i)
                store.record({"Device " + std::to_string(t) + "-" + std::to_string(i)});
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(store.all().size(), 40u);
}

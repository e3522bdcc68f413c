/*
 * Checks a queue of error reports kept on disk as a JSON index, a .gz excerpt for entries that
 * have a log, and a separate list of crashes already reported. The tests change these files
 * between calls and expect the next call to notice, so the disk is the state that counts. Limits
 * of age and number bound the stored entries, and excerpts have to disappear along with the
 * entries naming them. The time is passed in, which makes the age limits exact to the second.
 */
#include "Diagnostics/DiagnosticsReportQueue.hpp"
#include "Support/Dates.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace velnor;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const Date kNow = *parseIso8601("2026-12-17T09:15:00Z");
// 14 × 86,400 seconds.
constexpr Duration kFourteenDays = std::chrono::seconds(1'209'600);

class ReportQueueTest : public ::testing::Test {
protected:
    // Varies only what the tests look at; kind, message, context and version are fixed. The
    // context is JSON text carried as a string.
    void enqueue(const std::string& event, Date at, std::optional<std::string> log = std::nullopt,
                 std::optional<std::int32_t> pid = std::nullopt) {
        queue.enqueue("error", event, "m", R"({"a":"b"})", std::move(log), "1.4.0 (27)", pid, at);
    }
    std::vector<std::string> events() const {
        std::vector<std::string> found;
        for (const auto& entry : queue.entries())
            found.push_back(entry.event);
        return found;
    }
    // Lists the excerpts really on disk, whether or not an entry names them. The folder must
    // exist, so call this after something has been written.
    std::vector<std::string> excerpts() const {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(queue.directory()))
            if (item.path().extension() == ".gz")
                names.push_back(item.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempFolder folder;
    // The fixture names this subfolder but does not create it.
    DiagnosticsReportQueue queue{folder.path() / "diagnostics-queue"};
};

} // namespace

TEST_F(ReportQueueTest, EnqueueWritesTheIndexAndTheExcerpt) {
    // Thirteen bytes: the two gzip signature bytes and eleven of text. This is no valid gzip
    // stream, so the queue has to store the data as given.
    enqueue("with_log", kNow, std::string("\x1f\x8b gzip bytes", 13), 4711);
    enqueue("without_log", kNow);
    const auto entries = queue.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].logFile, entries[0].id.toString() + ".gz");
    EXPECT_EQ(queue.logData(entries[0]), std::string("\x1f\x8b gzip bytes", 13));
    EXPECT_EQ(entries[0].crashedPid, 4711);
    EXPECT_EQ(entries[0].attempts, 0);
    EXPECT_EQ(entries[1].logFile, std::nullopt);
    EXPECT_EQ(queue.logData(entries[1]), std::nullopt);
    EXPECT_EQ(excerpts(), std::vector<std::string>{entries[0].id.toString() + ".gz"});

    const auto index = nlohmann::json::parse(readFile(queue.indexURL()));
    EXPECT_EQ(index[0]["id"], entries[0].id.toString()) << "upper-case identifiers";
    EXPECT_EQ(index[0]["createdAt"], "2026-12-17T09:15:00Z");
    // Absent values are left out of the JSON rather than written as null.
    EXPECT_FALSE(index[1].contains("logFile"));
    EXPECT_FALSE(index[1].contains("notBefore"));
    EXPECT_FALSE(index[1].contains("crashedPid"));
}

TEST_F(ReportQueueTest, PruningKeepsFourteenDaysAndTheTwentyNewest) {
    // A creation time ahead of the clock does not count as expired.
    enqueue("future", kNow + 1h, std::string("future"));
    // The limit is inclusive: exactly 14 days is kept, one second more is dropped.
    enqueue("exactly_14_days", kNow - kFourteenDays);
    enqueue("a_second_older", kNow - kFourteenDays - 1s, std::string("older"));
    queue.removeExpired(kNow);
    EXPECT_EQ(events(), (std::vector<std::string>{"future", "exactly_14_days"}));
    EXPECT_EQ(excerpts().size(), 1u) << "the dropped entry's excerpt went with it";

    // The two entries that survived and these 18 make 20, which is the limit.
    for (int n = 0; n < 18; ++n)
        enqueue("n" + std::to_string(n), kNow, std::string("log"));
    const auto before = queue.entries();
    ASSERT_EQ(before.size(), 20u);
    enqueue("twenty_first", kNow);
    const auto after = queue.entries();
    ASSERT_EQ(after.size(), 20u);
    // The entry called future was dropped although its creation time is the latest. The limit goes
    // by position in the index, so the entry queued first leaves first.
    EXPECT_EQ(after.front().event, "exactly_14_days");
    EXPECT_EQ(after.back().event, "twenty_first");
    EXPECT_FALSE(fs::exists(queue.directory() / (before.front().id.toString() + ".gz")));
}

TEST_F(ReportQueueTest, RemoveExpiredThatDropsNothingLeavesTheIndexAsItWas) {
    enqueue("kept", kNow);
    // The leading space keeps the JSON valid but would be lost in a rewrite, so it reveals even a
    // write with equal content.
    const std::string spaced = " " + readFile(queue.indexURL());
    atomicReplace(queue.indexURL(), spaced);
    queue.removeExpired(kNow);
    EXPECT_EQ(readFile(queue.indexURL()), spaced);
}

TEST_F(ReportQueueTest, ADamagedIndexReadsAsEmptyAndTheNextWriteReplacesIt) {
    // Among the cases are a missing attempts field, one given as a string, a bad identifier, a
    // date in another format and a pid of 2^32, which does not fit in 32 signed bits. One such
    // entry empties the whole index.
    const std::vector<std::string> damaged = {
        "",
        R"([{"id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","kind":"error","event":"e","createdAt":"2026-12-17T09:15:00Z"}])",
        R"([{"id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","kind":"error","event":"e","createdAt":"2026-12-17T09:15:00Z","attempts":"1"}])",
        R"([{"id":"not-a-uuid","kind":"error","event":"e","createdAt":"2026-12-17T09:15:00Z","attempts":0}])",
        R"([{"id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","kind":"error","event":"e","createdAt":"2026-12-17 09:15","attempts":0}])",
        R"([{"id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","kind":"error","event":"e","createdAt":"2026-12-17T09:15:00Z","attempts":0,"crashedPid":4294967296}])",
        R"({"entries":[]})",
        R"([{"id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0",)",
        "\xff\xfe garbage",
    };
    for (const std::string& text : damaged) {
        atomicReplace(queue.indexURL(), text);
        EXPECT_TRUE(queue.entries().empty()) << text;
        enqueue("fresh", kNow);
        EXPECT_EQ(events(), std::vector<std::string>{"fresh"}) << text;
    }
}

TEST_F(ReportQueueTest, ExcerptsNoEntryNamesAreDeletedByRemoveExpiredAndRemoveAll) {
    enqueue("lost_one", kNow, std::string("a"));
    enqueue("lost_two", kNow, std::string("b"));
    // The damaged index loses both entries, but their excerpts remain in the folder without an
    // owner.
    atomicReplace(queue.indexURL(), "{damaged");
    enqueue("named", kNow, std::string("c"));
    atomicReplace(queue.directory() / "notes.txt", "not an excerpt");
    // Three excerpts show that enqueue does not clear away the orphans; removeExpired does, even
    // when no entry has expired.
    ASSERT_EQ(excerpts().size(), 3u);

    queue.removeExpired(kNow);
    const auto entries = queue.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(excerpts(), std::vector<std::string>{*entries[0].logFile});
    EXPECT_TRUE(fs::exists(queue.directory() / "notes.txt"));

    // Emptying the index orphans the last excerpt, so removeAll must work from the folder and not
    // from the entries.
    atomicReplace(queue.indexURL(), "[]");
    queue.removeAll();
    EXPECT_TRUE(excerpts().empty());
}

TEST_F(ReportQueueTest, AmendUpdateAndRemoveWorkByIdentifier) {
    enqueue("crash", kNow, std::string("old log"));
    DiagnosticsReportEntry entry = queue.entries().at(0);

    const std::string before = readFile(queue.indexURL());
    // An unknown identifier gives false and leaves the index untouched, and the excerpt passed
    // along is not attached to another entry.
    EXPECT_FALSE(queue.amend(Uuid::random(), "x", "y", std::string("z")));
    EXPECT_EQ(readFile(queue.indexURL()), before);

    // An absent argument means keep the present value: only the message changes here.
    EXPECT_TRUE(queue.amend(entry.id, "summary", std::nullopt, std::nullopt));
    DiagnosticsReportEntry amended = queue.entries().at(0);
    EXPECT_EQ(amended.message, "summary");
    EXPECT_EQ(amended.context, entry.context);
    EXPECT_EQ(queue.logData(amended), "old log");
    EXPECT_TRUE(queue.amend(entry.id, std::nullopt, R"({"c":"d"})", std::string("new log")));
    amended = queue.entries().at(0);
    EXPECT_EQ(amended.context, R"({"c":"d"})");
    EXPECT_EQ(queue.logData(amended), "new log");
    EXPECT_EQ(amended.createdAt, entry.createdAt);

    // Unlike amend, update replaces the stored entry with the given one, found by its identifier.
    // The comparison below covers all compared fields after a round trip through the file.
    amended.attempts = 3;
    amended.notBefore = kNow + 240s;
    queue.update(amended);
    EXPECT_EQ(queue.entries().at(0), amended);

    queue.remove(entry.id);
    EXPECT_TRUE(queue.entries().empty());
    EXPECT_TRUE(excerpts().empty());
    queue.update(amended);
    EXPECT_TRUE(queue.entries().empty()) << "an update never brings a removed entry back";
    // Removing an unknown identifier is harmless, and an empty queue is stored as an empty array.
    queue.remove(Uuid::random());
    EXPECT_EQ(readFile(queue.indexURL()), "[]");
}

TEST_F(ReportQueueTest, RememberedCrashesKeepFourteenDaysAndFifty) {
    auto accepts = [](const std::optional<std::string>&) { return true; };
    queue.rememberReportedCrash(1, "1.0.0 (1)", kNow - 15 * 24h);
    // Pids 2 to 51 are 50 crashes, exactly the limit.
    for (std::int32_t pid = 2; pid <= 51; ++pid)
        queue.rememberReportedCrash(pid, "1.4.0 (27)", kNow - 1h);
    EXPECT_FALSE(queue.wasReported(1, kNow, accepts)) << "15 days old";
    // The 51st crash pushes out pid 2, so the list now runs from 3 to 52.
    queue.rememberReportedCrash(52, std::nullopt, kNow);
    const auto stored = nlohmann::json::parse(readFile(queue.reportedCrashesURL()));
    ASSERT_EQ(stored.size(), 50u);
    EXPECT_EQ(stored.front()["pid"], 3);
    EXPECT_FALSE(stored.back().contains("appVersion"));
    EXPECT_FALSE(queue.wasReported(2, kNow, accepts)) << "the oldest of 51 went";
    EXPECT_TRUE(queue.wasReported(3, kNow, accepts));
    // A matching pid is not enough: the stored version must also satisfy the caller's test.
    EXPECT_FALSE(queue.wasReported(3, kNow, [](const auto& version) { return version == "2.0.0 (1)"; }));
    // Age is checked when asking too, so an old crash no longer counts even though it is still in
    // the file.
    EXPECT_FALSE(queue.wasReported(3, kNow + 15 * 24h, accepts));

    // A pid stored as a string makes the list unreadable. It then reads as empty, and the next
    // remembered crash starts a new list of one.
    atomicReplace(queue.reportedCrashesURL(), R"([{"pid":"3","at":"2026-12-17T09:15:00Z"}])");
    EXPECT_FALSE(queue.wasReported(3, kNow, accepts));
    queue.rememberReportedCrash(7, "1.4.0 (27)", kNow);
    EXPECT_EQ(nlohmann::json::parse(readFile(queue.reportedCrashesURL())).size(), 1u);

    queue.removeAll();
    // The index is left behind as an empty array, whereas the list of crashes is deleted.
    EXPECT_EQ(readFile(queue.indexURL()), "[]");
    EXPECT_FALSE(fs::exists(queue.reportedCrashesURL()));
}

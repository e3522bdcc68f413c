/*
 * Drives the transcript sync against a scripted server, files in a test home and a manually
 * advanced clock, so that waits of an hour pass at once. A run asks the server for its list,
 * compares it with the saved ledger, fetches new or changed texts, writes them as files and
 * records them; the tests then look at the report, the ledger and the folder. The first group
 * calls the pure rules, the next starts single runs directly, and the later ones go through
 * triggers, which add the launch delay, merging, retries and announcements. Ledger, files and
 * server script carry over between runs of one test, so each run builds on what the last one left.
 */
#include "Platform/HttpTransport.hpp"
#include "Services/MyTranscripts/MyTranscriptsSync.hpp"
#include "Services/Server/MyTranscriptsServing.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Services/Server/ServerError.hpp"
#include "Services/Storage/QueueFile.hpp"
#include "Support/Async.hpp"
#include "Support/Error.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/MyTranscriptsRig.hpp"
#include "Support/Fixtures/StorageLayoutFixture.hpp"
#include "Support/Text.hpp"
#include "Support/Uuid.hpp"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using sim::FileOperation;
using namespace std::chrono_literals;
using Outcome = MyTranscriptsSync::Outcome;
using Verdict = MyTranscriptsSync::DownloadVerdict;
using State = MyTranscriptRecord::State;

std::string readFile(const fs::path& path) {
    // Binary mode keeps the bytes exactly as written. A missing file gives an empty string, which
    // then shows up as a failed comparison and not as an exception.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string iso(Date date) {
    return ServerClient::permissiveISO8601(date, false);
}

using ScriptedServer = ScriptedMyTranscriptsServer;

// Errors are held as exception pointers so that a script can queue them; a null pointer in such a
// queue stands for an answer that succeeds.
std::exception_ptr http(int status) {
    return std::make_exception_ptr(ServerError::httpError(status));
}

class MyTranscriptsSyncTest : public StorageLayoutFixture {
protected:
    // Starts from the state just after launch, where triggers have to wait. Tests of retry timing
    // replace this object with one that has no such wait.
    MyTranscriptsSyncTest() { sync = make(scheduler.now() + MyTranscriptsSync::launchDelay); }
    ~MyTranscriptsSyncTest() override {
        // Shutting down comes first, then the scheduler is drained while the server script and the
        // ledger path still exist, since tasks that are winding down may refer to both.
        sync->shutDown();
        scheduler.runUntilIdle();
    }

    // Passing no value for notBefore lets the first trigger start a run at once. The ledger path
    // is given as a callback that captures the fixture, so the sync must not be used after the
    // fixture is gone.
    std::shared_ptr<MyTranscriptsSync> make(std::optional<Date> notBefore) {
        return MyTranscriptsSync::create({
            .server = server,
            .queue = queue,
            .storage = locations,
            .ledgerURL = [this] { return ledger(); },
            .folderProvider = MyTranscriptsSync::folderProvider(locations),
            .notBefore = notBefore,
            .clock = scheduler,
            .timeZone = TimeZone::utc(),
        });
    }

    // The path is derived from the server address as well as the folder. The tests and the sync
    // share this one function, so both look at the same file.
    fs::path ledger() const { return mytranscripts::ledgerURL(locations.internalDirectory(), "https://srv"); }
    fs::path copies() const { return locations.defaultRecordingsDirectory() / "Расшифровки"; }
    std::vector<MyTranscriptRecord> records() {
        // Loading goes through the same fault-injecting file layer as the sync, so a read fault
        // planted on the ledger also hits this helper.
        return QueueFile::load<MyTranscriptRecord>(ledger(), "myTranscripts", scheduler.now(), files).entries;
    }
    std::optional<MyTranscriptRecord> record(std::int64_t id) {
        for (const auto& r : records())
            if (r.id == id)
                return r;
        return std::nullopt;
    }
    void saveRecords(const std::vector<MyTranscriptRecord>& list) { QueueFile::write(list, ledger(), files); }

    MyTranscriptsSync::Report run() {
        // Calls runOnce directly, so neither a trigger nor the launch delay is involved. The 30
        // seconds are scheduler time and only bound a run that hangs.
        auto handle = spawn(scheduler, sync->runOnce());
        EXPECT_TRUE(scheduler.runUntil([&] { return handle.isDone(); }, 30s));
        return handle.get();
    }

    // Installs an announcer that notes the ids of each announcement, and an optional recent-list hook.
    void recordAnnouncements(std::vector<std::vector<std::int64_t>>& announced, int* recentCalls = nullptr) {
        // Stays empty when no counter is given, so the sync is then configured without a
        // recent-list hook.
        MyTranscriptsSync::RecentChanged recent;
        if (recentCalls)
            recent = [recentCalls](std::vector<MyTranscriptsSync::RecentFile>) -> Task<void> {
                ++*recentCalls;
                co_return;
            };
        // Configuring is itself a task and has to finish before the next trigger, hence the drain
        // below. The hooks write into the caller's variables by reference, so those must outlive
        // any run that can still announce.
        spawn(scheduler, sync->configure(
                             [&announced](std::vector<MyTranscriptsSync::Downloaded> list) -> Task<void> {
                                 std::vector<std::int64_t> ids;
                                 for (const auto& d : list)
                                     ids.push_back(d.id);
                                 // An announcement with no ids would be stored as an empty entry,
                                 // so the expected values also prove that the announcer is not
                                 // called without news.
                                 announced.push_back(ids);
                                 co_return;
                             },
                             std::move(recent)));
        scheduler.runUntilIdle();
    }

    // Counts back from the manual clock. Tests call this again after a run to build the expected
    // time, which works only because such a run leaves the clock where it was.
    std::string ago(Duration d) const { return iso(scheduler.now() - d); }

    ScriptedServer server;
    // The sync's own executor, driven by the same scheduler. Its retry state is read from a task
    // on this queue and not directly from the test.
    Executor& queue = scheduler.makeExecutor("com.velnor.app.myTranscripts");
    std::shared_ptr<MyTranscriptsSync> sync;
};

// --- Rules ---

TEST(MyTranscriptsSyncRulesTest, ListErrorsAndMarkdownErrorsByTheTables) {
    // One error is judged twice. As a list failure it ends the run with the given outcome; as a
    // failure of one text it either skips that item, counts towards three failures in a row, or
    // aborts the run at once.
    struct Case {
        std::exception_ptr error;
        Outcome list;
        Verdict download;
    };
    const Verdict transientStop = Verdict::abort(Outcome::failedTransient);
    const Verdict blockedStop = Verdict::abort(Outcome::blocked);
    // The two columns differ on purpose: a 404 for the list blocks the whole sync, while a 404 for
    // one text concerns that item alone. A 410 or 413 also skips the item, but as a list answer it
    // is worth another try.
    const std::vector<Case> cases{
        {std::make_exception_ptr(UrlError(UrlErrorCode::timedOut, "timeout")), Outcome::failedTransient,
         transientStop},
        {std::make_exception_ptr(DecodingError::corrupted("bad item")), Outcome::failedTransient,
         transientStop},
        {http(404), Outcome::blocked, Verdict::skip()},
        {http(405), Outcome::blocked, Verdict::skip()},
        {std::make_exception_ptr(ServerError::pairingRejected(404, "no")), Outcome::blocked, Verdict::skip()},
        {http(401), Outcome::failedTransient, transientStop},
        {http(408), Outcome::failedTransient, transientStop},
        {http(429), Outcome::failedTransient, transientStop},
        {http(410), Outcome::failedTransient, Verdict::skip()},
        {http(413), Outcome::failedTransient, Verdict::skip()},
        {http(500), Outcome::failedTransient, Verdict::fail()},
        {http(503), Outcome::failedTransient, Verdict::fail()},
        {http(302), Outcome::failedTransient, Verdict::fail()},
        {std::make_exception_ptr(ServerError::validationFailed({"id"}, "{}")), Outcome::failedTransient,
         Verdict::skip()},
        {std::make_exception_ptr(ServerError::invalidServerURL("bad")), Outcome::blocked, blockedStop},
        {std::make_exception_ptr(ServerError::unauthorized()), Outcome::blocked, blockedStop},
        {std::make_exception_ptr(ServerError::notPaired()), Outcome::blocked, blockedStop},
        {std::make_exception_ptr(ServerError::notAuthenticated()), Outcome::blocked, blockedStop},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(MyTranscriptsSync::listOutcome(cases[i].error), cases[i].list) << i;
        EXPECT_EQ(MyTranscriptsSync::downloadVerdict(cases[i].error), cases[i].download) << i;
    }
}

TEST(MyTranscriptsSyncRulesTest, RetryDelaysDoubleUpToAnHour) {
    std::vector<std::int64_t> seconds;
    // The delay is 60 s doubled for each attempt after the first: attempt 6 gives 60 * 32 = 1920,
    // and attempt 7 would give 3840 but is cut to 3600. Values below 1 count as 1, and the huge
    // ones check that the doubling cannot overflow.
    for (std::int64_t attempt : {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 60, 1'000'000})
        seconds.push_back(
            std::chrono::duration_cast<std::chrono::seconds>(MyTranscriptsSync::retryDelay(attempt)).count());
    EXPECT_EQ(seconds,
              (std::vector<std::int64_t>{60, 60, 60, 120, 240, 480, 960, 1920, 3600, 3600, 3600, 3600}));
}

TEST(MyTranscriptsSyncRulesTest, ServerTimesWithAndWithoutFractions) {
    const auto plain = MyTranscriptsSync::parseDate("2025-03-05T09:05:00Z");
    ASSERT_TRUE(plain);
    const auto fraction = MyTranscriptsSync::parseDate("2025-03-05T09:05:00.123Z");
    ASSERT_TRUE(fraction);
    EXPECT_EQ(*fraction - *plain, 123ms);
    // 12:05 at an offset of three hours is 09:05 UTC, the same instant as the plain text.
    EXPECT_EQ(MyTranscriptsSync::parseDate("2025-03-05T12:05:00+03:00"), plain);
    // The second text is complete except for its zone; it is refused and not taken as UTC or local
    // time.
    for (const char* bad : {"2025-03-05 09:05", "2025-03-05T09:05:00", "", "yesterday"})
        EXPECT_FALSE(MyTranscriptsSync::parseDate(bad)) << bad;
}

TEST(MyTranscriptsSyncRulesTest, NewsAreRequestedOrRecentAndNeverOnAFirstRunUnlessRequested) {
    const Date now = ManualScheduler::defaultStart();
    MyTranscriptsSync::Report report;
    // The ages lie on both sides of a limit between 23 and 25 hours: 1 is recent, 2 is not, and 3
    // is old but requested. Id 4 is requested too, but it was only updated, and updates are not
    // news.
    report.downloaded = {
        {1, "a", "/c/a.md", now - 23h}, {2, "b", "/c/b.md", now - 25h}, {3, "c", "/c/c.md", now - 90h}};
    report.updated = {4};
    const auto ids = [](const std::vector<MyTranscriptsSync::Downloaded>& list) {
        std::vector<std::int64_t> out;
        for (const auto& d : list)
            out.push_back(d.id);
        return out;
    };
    EXPECT_EQ(ids(MyTranscriptsSync::news(report, {3, 4}, now)), (std::vector<std::int64_t>{1, 3}));
    // On a first run the recent id 1 drops out as well, because being new to the ledger means
    // nothing then; only the requested id 3 remains.
    report.initial = true;
    EXPECT_EQ(ids(MyTranscriptsSync::news(report, {3, 4}, now)), (std::vector<std::int64_t>{3}));
}

// --- One run ---

TEST_F(MyTranscriptsSyncTest, AFirstRunCopiesEverythingReadOnlyAndLeavesALedgerEvenWhenEmpty) {
    // A run counts as the first when there is no ledger file. An empty list must therefore still
    // write one, or the next run would count as the first again.
    auto empty = run();
    EXPECT_EQ(empty.outcome, Outcome::completed);
    EXPECT_TRUE(empty.initial);
    EXPECT_TRUE(fs::exists(ledger()));
    EXPECT_EQ(server.lastLimit, 200);
    // The list is asked for the last 30 days: 30 * 86,400 s = 2,592,000 s.
    EXPECT_EQ(scheduler.now() - server.lastSince, 2'592'000s);
    fs::remove(ledger());

    // Added in reverse order with the same start text, so only the tie rule can put id 1 first.
    server.add(2, "Планёрка: итоги", "2025-03-05T09:05:00Z", ago(2h));
    server.add(1, std::nullopt, "2025-03-05T09:05:00Z", ago(1h));
    server.bodies[2] = "# Планёрка\n";
    const auto report = run();
    EXPECT_EQ(report.outcome, Outcome::completed);
    EXPECT_TRUE(report.initial);
    // Equal start texts: the smaller id first.
    EXPECT_EQ(server.fetched, (std::vector<std::int64_t>{1, 2}));
    ASSERT_EQ(report.downloaded.size(), 2u);
    // The report follows the order of fetching, so id 2 is at index 1. In the file name the colon
    // of the time becomes a hyphen and the colon of the title is dropped.
    EXPECT_EQ(report.downloaded[1], (MyTranscriptsSync::Downloaded{
                                        2, "Планёрка: итоги", copies() / "2025-03-05 09-05 Планёрка итоги.md",
                                        *MyTranscriptsSync::parseDate(ago(2h))}));
    // An item without a title still gets a readable name, made from its start and a default word.
    EXPECT_EQ(report.downloaded[0].fileURL, copies() / "2025-03-05 09-05 Встреча.md");
    EXPECT_EQ(readFile(copies() / "2025-03-05 09-05 Планёрка итоги.md"), "# Планёрка\n");
    struct stat status {};
    ASSERT_EQ(::stat((copies() / "2025-03-05 09-05 Планёрка итоги.md").c_str(), &status), 0);
    // The mode also holds the file type, so it is masked down to the permission bits. 0444 is read
    // for all and write for nobody, the owner included.
    EXPECT_EQ(status.st_mode & 0777, 0444);

    const auto saved = record(2);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->folderPath, copies().string());
    // The ledger keeps the title as the server sent it, colon included; only the file name is
    // cleaned.
    EXPECT_EQ(saved->title, "Планёрка: итоги");
    EXPECT_EQ(saved->state, State::downloaded);
    EXPECT_EQ(saved->downloadedAt, scheduler.now());

    // Nothing changed: nothing is fetched again.
    server.fetched.clear();
    const auto again = run();
    EXPECT_FALSE(again.initial);
    EXPECT_TRUE(again.downloaded.empty());
    EXPECT_TRUE(server.fetched.empty());
}

TEST_F(MyTranscriptsSyncTest, BadItemsArePassedOverAndHostileTitlesStayInTheFolder) {
    // Items 1 and 2 have a good start but no readable change time. Without that time a later
    // change could not be recognised, so they get neither a file nor a record.
    server.add(1, "x", "2025-03-05T09:05:00Z", "2025-03-05 09:05");
    server.add(2, "x", "2025-03-05T09:05:00Z", "");
    server.add(3, "Nope", "garbage", ago(1h)); // the start falls back to the change time
    // The explicit length of 3 keeps the zero byte inside the string, and the split literal stops
    // the letter b from being read as another digit of the hex escape before it.
    const std::vector<std::string> hostile{"../../etc/passwd",
                                           "..",
                                           "...",
                                           std::string("a\0b", 3),
                                           "a\x01\x7f"
                                           "b",
                                           "\u202Eevil\u202C.md",
                                           "/",
                                           std::string(10'000, 'x'),
                                           "  \t\n  ",
                                           ".hidden"};
    for (std::size_t i = 0; i < hostile.size(); ++i)
        server.add(10 + static_cast<std::int64_t>(i), hostile[i], "2025-03-06T10:00:00Z", ago(1h));
    const auto report = run();
    EXPECT_EQ(report.outcome, Outcome::completed);
    EXPECT_FALSE(record(1) || record(2));
    ASSERT_TRUE(record(3));
    EXPECT_EQ(record(3)->startedAt, *MyTranscriptsSync::parseDate(ago(1h)));
    // The extra one is id 3, whose start was unreadable but whose change time was fine.
    ASSERT_EQ(report.downloaded.size(), hostile.size() + 1);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(copies())) {
        const std::string name = entry.path().filename().string();
        names.insert(name);
        EXPECT_TRUE(entry.is_regular_file()) << name;
        EXPECT_FALSE(name.starts_with(".")) << name;
        EXPECT_EQ(name.find('\0'), std::string::npos);
        // The limit is in bytes, as size() counts them, and not in characters; the title of 10,000
        // letters has to be cut to fit.
        EXPECT_LE(name.size(), 255u) << name;
    }
    EXPECT_EQ(names.size(), hostile.size() + 1); // every copy has a name of its own
    // The loop above sees only what landed in the folder. This check catches a copy whose title
    // led its path somewhere else.
    for (const auto& d : report.downloaded)
        EXPECT_EQ(d.fileURL.parent_path(), copies());
}

TEST_F(MyTranscriptsSyncTest, ANewerVersionRewritesTheCopyWhereItIsNow) {
    server.add(5, "Old", "2025-03-05T09:05:00Z", ago(48h));
    run();
    const fs::path first = copies() / "2025-03-05 09-05 Old.md";
    ASSERT_TRUE(fs::exists(first));

    // The user moved the recordings folder: the copy lies under its name in the new copies folder.
    const fs::path moved = home.path() / "Moved";
    fs::create_directories(moved / "Расшифровки");
    fs::rename(first, moved / "Расшифровки" / first.filename());
    locations.setRecordingsDirectory(moved);

    // Clearing first replaces the listed entry; otherwise id 5 would be listed twice, with an old
    // and a new change time.
    server.page.items.clear();
    server.add(5, "New title", "2025-03-05T09:05:00Z", ago(1h));
    server.bodies[5] = "v2";
    const auto report = run();
    // The change time moved from 48 hours ago to 1 hour ago, which makes this a rewrite of a known
    // copy and not a new download.
    EXPECT_EQ(report.updated, (std::vector<std::int64_t>{5}));
    EXPECT_TRUE(report.downloaded.empty());
    const fs::path now = moved / "Расшифровки" / first.filename();
    EXPECT_EQ(readFile(now), "v2");
    const auto saved = record(5);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->folderPath, (moved / "Расшифровки").string());
    // The file keeps the name made from its first title even though the title changed. The ledger
    // takes over the new title and the folder where the copy was found.
    EXPECT_EQ(saved->fileName, first.filename().string());
    EXPECT_EQ(saved->title, "New title");
    EXPECT_EQ(saved->updatedAt, *MyTranscriptsSync::parseDate(ago(1h)));
    // Id 5 is requested and changed an hour ago, yet a rewritten copy is still not news.
    EXPECT_TRUE(MyTranscriptsSync::news(report, {5}, scheduler.now()).empty());
}

TEST_F(MyTranscriptsSyncTest, PartialFilesOfAnEarlierProcessGoBeforeItsFirstWriteInAFolder) {
    // Each call gives a fresh name of the form an interrupted write leaves behind: a leading dot,
    // a random id and the fixed suffix.
    const auto partial = [] { return "." + Uuid::random().toString() + ".md.velnor-partial"; };
    const auto put = [](const fs::path& file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "# half";
    };
    const fs::path leftover = copies() / partial();
    put(leftover);
    // Not what a write leaves: a lower-case id, another suffix, a visible name, a link, a folder.
    const std::vector<fs::path> foreign{
        copies() / ("." + text::lowercased(Uuid::random().toString()) + ".md.velnor-partial"),
        copies() / ("." + Uuid::random().toString() + ".md.partial"), copies() / "notes.md.velnor-partial"};
    for (const fs::path& file : foreign)
        put(file);
    const fs::path outside = home.path() / "outside.md";
    put(outside);
    // The link and the folder below have fully matching names, so only their file type can save
    // them. The target outside shows that the link is not followed either.
    const fs::path link = copies() / partial();
    fs::create_symlink(outside, link);
    const fs::path folder = copies() / partial();
    fs::create_directories(folder);

    // The cleaning goes with a write, so the run needs something to download.
    server.add(5, "Old", "2025-03-05T09:05:00Z", ago(48h));
    run();
    EXPECT_TRUE(fs::exists(copies() / "2025-03-05 09-05 Old.md"));
    EXPECT_FALSE(fs::exists(leftover));
    for (const fs::path& kept : foreign)
        EXPECT_TRUE(fs::exists(kept)) << kept;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::is_directory(folder));

    // A newer version written where the copy lies now: that folder is cleaned first too.
    const fs::path moved = home.path() / "Moved" / "Расшифровки";
    fs::create_directories(moved);
    fs::rename(copies() / "2025-03-05 09-05 Old.md", moved / "2025-03-05 09-05 Old.md");
    // Pointing the record at another folder makes the rewrite happen there while the recordings
    // folder stays the same. It is the same sync object, so having cleaned one folder must not
    // count for the other.
    auto saved = *record(5);
    saved.folderPath = moved.string();
    saveRecords({saved});
    const fs::path there = moved / partial();
    put(there);
    server.page.items.clear();
    server.add(5, "Old", "2025-03-05T09:05:00Z", ago(1h));
    EXPECT_EQ(run().updated, (std::vector<std::int64_t>{5}));
    EXPECT_FALSE(fs::exists(there));
}

TEST_F(MyTranscriptsSyncTest, ACopyTheUserDeletedIsNeverFetchedAgain) {
    server.add(5, "Gone", "2025-03-05T09:05:00Z", ago(48h));
    run();
    fs::remove(copies() / "2025-03-05 09-05 Gone.md");

    // Same version: left alone.
    server.fetched.clear();
    run();
    // An unchanged version needs no write, so the missing file is not noticed and the record stays
    // as it was.
    EXPECT_EQ(record(5)->state, State::downloaded);

    // A newer version would have to be written over the copy, so now the file is looked for. Its
    // absence is taken as the user's decision, and the text is not even fetched.
    server.page.items.clear();
    server.add(5, "Gone", "2025-03-05T09:05:00Z", ago(1h));
    const auto report = run();
    EXPECT_EQ(report.markedDeleted, (std::vector<std::int64_t>{5}));
    EXPECT_EQ(record(5)->state, State::deletedByUser);
    EXPECT_TRUE(server.fetched.empty());

    server.page.items.clear();
    // Once marked, the record stays closed: a still newer version is neither fetched nor reported
    // as deleted a second time.
    server.add(5, "Gone", "2025-03-05T09:05:00Z", ago(1min));
    EXPECT_TRUE(run().markedDeleted.empty());
    EXPECT_TRUE(server.fetched.empty());
}

TEST_F(MyTranscriptsSyncTest, NoDeletionIsJudgedInTheStandInFolder) {
    const fs::path chosen = home.path() / "Rec";
    fs::create_directories(chosen);
    locations.setRecordingsDirectory(chosen);
    server.add(5, "A", "2025-03-05T09:05:00Z", ago(48h));
    run();
    ASSERT_EQ(record(5)->folderPath, (chosen / "Расшифровки").string());
    fs::remove(chosen / "Расшифровки" / "2025-03-05 09-05 A.md");

    // The chosen folder is now on a disk that is not there: the default folder stands in, and a copy
    // missing from the old one says nothing.
    locations.setRecordingsDirectory(fs::path("/Volumes/Backup/Записи"));
    // A newer version is needed here, because only then does the run ask whether the copy still
    // exists.
    server.page.items.clear();
    server.add(5, "A", "2025-03-05T09:05:00Z", ago(1h));
    auto report = run();
    EXPECT_TRUE(report.markedDeleted.empty());
    EXPECT_EQ(record(5)->state, State::downloaded);

    locations.setRecordingsDirectory(chosen);
    // The list is the same as in the run before. The deletion can be found now only because that
    // run left the record at its old version; had it stored the new one, nothing would look
    // changed.
    report = run();
    EXPECT_EQ(report.markedDeleted, (std::vector<std::int64_t>{5}));
}

TEST_F(MyTranscriptsSyncTest, AVolumeThatStoppedAnsweringIsProbedOncePerRun) {
    const fs::path disk = home.path() / "disks" / "NAS";
    fs::create_directories(disk / "Rec" / "Расшифровки");
    volumes.addVolume(disk);
    const fs::path folder = disk / "Rec" / "Расшифровки";
    std::vector<MyTranscriptRecord> old;
    // At 200 days the records are past the 180-day limit, so the run has to ask for each of the 40
    // whether its copy still exists before it may drop the record.
    const Date longAgo = scheduler.now() - 200 * 24h;
    for (std::int64_t id = 1; id <= 40; ++id)
        old.push_back({id, "n" + std::to_string(id) + ".md", folder.string(), "t", longAgo, longAgo, longAgo,
                       State::downloaded});
    saveRecords(old);
    files.hang(FileOperation::stat, disk);

    auto handle = spawn(scheduler, sync->runOnce());
    scheduler.runUntilIdle();
    // The check must really be stuck before the clock moves, so that the time-out is what ends the
    // wait.
    ASSERT_TRUE(files.waitForHungCalls(1));
    // One time-out answers every record of that folder.
    scheduler.advance(StorageLocations::reachabilityTimeout);
    ASSERT_TRUE(scheduler.runUntil([&] { return handle.isDone(); }, 30s));
    EXPECT_EQ(handle.get().outcome, Outcome::completed);
    EXPECT_EQ(records().size(), 40u); // not judged, so kept
    // A separate probe for each record would have left more stuck calls behind, up to 40 of them.
    EXPECT_EQ(files.hungCalls(), 1u);
}

TEST_F(MyTranscriptsSyncTest, FailuresCountTogetherAndThreeInARowStopTheRun) {
    // The start days rise with the ids, which fixes the order of fetching as 1 to 5.
    for (std::int64_t id = 1; id <= 5; ++id)
        server.add(id, "t" + std::to_string(id), "2025-03-0" + std::to_string(id) + "T09:00:00Z", ago(1h));
    // One entry is used up per text request, in order; requests after the last entry succeed.
    server.markdownErrors = {http(500), http(500), http(500)};
    auto report = run();
    EXPECT_EQ(report.outcome, Outcome::failedTransient);
    // Ids 4 and 5 are not requested, because the third failure in a row ends the run.
    EXPECT_EQ(server.fetched, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_TRUE(report.downloaded.empty());
    EXPECT_TRUE(records().empty()); // the ledger is written, empty

    // A success between failures resets the count; a refused one is skipped and asked for again.
    fs::remove(ledger());
    server.fetched.clear();
    // Traced by id: 1 fails (count 1), 2 succeeds (count 0), 3 fails (1), 4 fails (2), 5 is
    // refused and skipped. There are three failures in all but not in a row, so the whole list is
    // tried, yet the outcome is still a transient failure.
    server.markdownErrors = {http(500), nullptr, http(500), http(500), http(404)};
    report = run();
    EXPECT_EQ(report.outcome, Outcome::failedTransient);
    EXPECT_EQ(server.fetched, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(report.downloaded.size(), 1u);

    server.fetched.clear();
    server.markdownErrors = {http(404)};
    report = run();
    EXPECT_EQ(report.outcome, Outcome::completed);
    // Id 2 is in the ledger and is not asked for again. The 404 now falls on id 1, and a skipped
    // item alone does not keep the run from completing.
    EXPECT_EQ(server.fetched, (std::vector<std::int64_t>{1, 3, 4, 5}));
    EXPECT_EQ(report.downloaded.size(), 3u);
}

TEST_F(MyTranscriptsSyncTest, StoppingAnswersEndTheRunAtOnce) {
    struct Case {
        std::exception_ptr error;
        Outcome outcome;
    };
    for (const Case& c :
         {Case{http(401), Outcome::failedTransient}, Case{http(429), Outcome::failedTransient},
          Case{std::make_exception_ptr(UrlError(UrlErrorCode::networkConnectionLost, "lost")),
               Outcome::failedTransient},
          Case{std::make_exception_ptr(ServerError::unauthorized()), Outcome::blocked}}) {
        fs::remove(ledger());
        server.page.items.clear();
        server.fetched.clear();
        server.add(1, "a", "2025-03-01T09:00:00Z", ago(1h));
        server.add(2, "b", "2025-03-02T09:00:00Z", ago(1h));
        // Only one error is queued, so a request for id 2 would succeed and show up among the
        // fetched ids.
        server.markdownErrors = {c.error};
        const auto report = run();
        EXPECT_EQ(report.outcome, c.outcome);
        // A single answer of this kind is enough, unlike a 500, which has to come three times in a
        // row.
        EXPECT_EQ(server.fetched, (std::vector<std::int64_t>{1}));
    }
    // Nothing half-written stays behind.
    if (fs::exists(copies())) {
        // Hidden files count here too, so a leftover partial file would be found. The check for
        // existence comes first because is_empty throws on a missing folder.
        EXPECT_TRUE(fs::is_empty(copies()));
    }
}

TEST_F(MyTranscriptsSyncTest, ListFailuresTouchNeitherLedgerNorCopies) {
    server.listError = http(503);
    EXPECT_EQ(run().outcome, Outcome::failedTransient);
    server.listError = http(404);
    EXPECT_EQ(run().outcome, Outcome::blocked);
    // With no ledger written, the next run that gets a list still counts as the first one.
    EXPECT_FALSE(fs::exists(ledger()));
}

TEST_F(MyTranscriptsSyncTest, ADamagedLedgerIsSetAsideOrBlocksTheRun) {
    server.add(1, "a", "2025-03-01T09:00:00Z", ago(1h));
    // Opening a file for writing does not create missing folders, so the ledger's folder has to be
    // there first.
    createDirectories(ledger().parent_path());
    { std::ofstream(ledger()) << "{not a list"; }
    auto report = run();
    EXPECT_EQ(report.outcome, Outcome::completed);
    // The ledger was there, even if unusable, so this is not a first run, and recent copies found
    // by it can count as news.
    EXPECT_FALSE(report.initial);
    EXPECT_EQ(report.downloaded.size(), 1u);

    // A ledger that exists but cannot be read is left as it is, and nothing is downloaded.
    server.page.items.clear();
    server.add(2, "b", "2025-03-02T09:00:00Z", ago(1h));
    server.fetched.clear();
    files.fail(FileOperation::read, ledger(), EACCES);
    report = run();
    EXPECT_EQ(report.outcome, Outcome::blocked);
    EXPECT_TRUE(server.fetched.empty());
}

TEST_F(MyTranscriptsSyncTest, ALedgerThatCannotBeSavedBlocksAndTheNextRunRecordsTheCopyOnce) {
    server.add(1, "a", "2025-03-01T09:00:00Z", ago(1h));
    server.add(2, "b", "2025-03-02T09:00:00Z", ago(1h));
    files.fail(FileOperation::write, ledger(), EACCES);
    auto report = run();
    EXPECT_EQ(report.outcome, Outcome::blocked);
    // The copy is on disk but not in the ledger, so it is not reported as downloaded.
    EXPECT_TRUE(report.downloaded.empty());
    // The ledger is saved after each copy and not once at the end, so the failure shows before id
    // 2 is requested.
    EXPECT_EQ(server.fetched, (std::vector<std::int64_t>{1}));
    EXPECT_TRUE(fs::exists(copies() / "2025-03-01 09-00 a.md"));

    files.clearFaults();
    report = run();
    EXPECT_EQ(report.outcome, Outcome::completed);
    // Id 1 is unknown to the ledger and comes again, but it takes over the file already lying
    // there and does not become a numbered second copy.
    EXPECT_EQ(record(1)->fileName, "2025-03-01 09-00 a.md");
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(copies()))
        ++count;
    // One file per id; a duplicate of the first would make it three.
    EXPECT_EQ(count, 2u);
}

TEST_F(MyTranscriptsSyncTest, AForeignFileAtTheChosenNameIsKept) {
    createDirectories(copies());
    { std::ofstream(copies() / "2025-03-01 09-00 a.md") << "mine"; }
    server.add(1, "a", "2025-03-01T09:00:00Z", ago(1h));
    const auto report = run();
    ASSERT_EQ(report.downloaded.size(), 1u);
    // The name is taken by a file the sync did not write, so the copy gets a number and the other
    // file keeps its content.
    EXPECT_EQ(report.downloaded[0].fileURL, copies() / "2025-03-01 09-00 a (2).md");
    EXPECT_EQ(readFile(copies() / "2025-03-01 09-00 a.md"), "mine");
}

TEST_F(MyTranscriptsSyncTest, OldRecordsArePrunedAfter180Days) {
    const Date d181 = scheduler.now() - 181 * 24h;
    const Date d179 = scheduler.now() - 179 * 24h;
    const std::string folder = copies().string();
    createDirectories(copies());
    { std::ofstream(copies() / "kept.md") << "x"; }
    // Against the limit of 180 days: 1 is old and deleted, so it goes; 2 is a day short of the
    // limit; 3 is old but its file exists; 4 is old and its file is gone, so it goes; 5 is old but
    // still listed by the server.
    saveRecords({
        {1, "a.md", folder, "a", d181, d181, d181, State::deletedByUser},
        {2, "b.md", folder, "b", d179, d179, d179, State::deletedByUser},
        {3, "kept.md", folder, "c", d181, d181, d181, State::downloaded},
        {4, "gone.md", folder, "d", d181, d181, d181, State::downloaded},
        {5, "listed.md", folder, "e", d181, d181, d181, State::deletedByUser},
    });
    // A listed id has to keep its record: without it, the item would look new and the copy the
    // user deleted would be fetched again.
    server.add(5, "e", "2025-03-01T09:00:00Z", iso(d181));
    run();
    std::set<std::int64_t> left;
    for (const auto& r : records())
        left.insert(r.id);
    EXPECT_EQ(left, (std::set<std::int64_t>{2, 3, 5}));
}

// --- Runs over time ---

TEST_F(MyTranscriptsSyncTest, TriggersWaitForTheLaunchDelayAndCollapseIntoOneFurtherRun) {
    server.add(7, "a", "2025-03-01T09:00:00Z", ago(48h));
    server.add(9, "b", "2025-03-02T09:00:00Z", ago(48h));
    scheduler.advance(10s);
    auto first = spawn(scheduler, sync->sync(MyTranscriptsSync::Trigger::transcriptReady(7)));
    auto second = spawn(scheduler, sync->sync(MyTranscriptsSync::Trigger::serverAnswersAgain()));
    // 10 s and 19 s make 29 s since the sync was created, one second short of the launch delay;
    // the next second completes it.
    scheduler.advance(19s);
    EXPECT_EQ(server.listCalls, 0);
    scheduler.advance(1s);
    ASSERT_TRUE(scheduler.runUntil([&] { return first.isDone() && second.isDone(); }, 30s));
    EXPECT_EQ(server.listCalls, 1);

    // Announced: only what was asked for, on a first run.
    std::vector<std::vector<std::int64_t>> announced;
    int recentCalls = 0;
    // Installed only after the first run, so the announcement for id 7 is not among those
    // recorded.
    recordAnnouncements(announced, &recentCalls);
    // Id 11 is an hour old and counts as recent, while 12 at 30 hours does not. Ids 7 and 9 are
    // already in the ledger.
    server.add(11, "c", "2025-03-03T09:00:00Z", ago(1h));
    server.add(12, "d", "2025-03-04T09:00:00Z", ago(30h));
    auto third = spawn(scheduler, sync->sync(MyTranscriptsSync::Trigger::serverAnswersAgain()));
    scheduler.runUntilIdle();
    ASSERT_TRUE(third.isDone());
    EXPECT_EQ(announced, (std::vector<std::vector<std::int64_t>>{{11}}));
    EXPECT_EQ(recentCalls, 1);
}

TEST_F(MyTranscriptsSyncTest, TriggersDuringARunLeadToExactlyOneMoreWithTheirIds) {
    // The list call of the first run waits for the test.
    struct Gate final : MyTranscriptsServing {
        explicit Gate(ScriptedServer& inner)
            : inner(inner) {}
        // The first call holds its run open for 10 s of scheduler time and then returns an empty
        // page. Later calls go to the scripted server, so any item found must come from a second
        // run.
        Task<MyTranscriptsPage> listMyTranscripts(Date since, std::int64_t limit) override {
            ++calls;
            if (calls == 1) {
                co_await sleepFor(10s);
                co_return MyTranscriptsPage{};
            }
            co_return co_await inner.listMyTranscripts(since, limit);
        }
        Task<std::string> myTranscriptMarkdown(std::int64_t id) override {
            return inner.myTranscriptMarkdown(id);
        }
        ScriptedServer& inner;
        int calls = 0;
    } gate(server);
    // Replaces the fixture's sync with one that talks to the gate and has no launch delay. The
    // announcer is installed after this, since it belongs to the object it was configured on.
    sync = MyTranscriptsSync::create({.server = gate,
                                      .queue = queue,
                                      .storage = locations,
                                      .ledgerURL = [this] { return ledger(); },
                                      .folderProvider = MyTranscriptsSync::folderProvider(locations),
                                      .notBefore = std::nullopt,
                                      .clock = scheduler,
                                      .timeZone = TimeZone::utc()});
    std::vector<std::vector<std::int64_t>> announced;
    recordAnnouncements(announced);
    auto first = spawn(scheduler, sync->sync(MyTranscriptsSync::Trigger::serverAnswersAgain()));
    scheduler.runUntilIdle();
    EXPECT_EQ(gate.calls, 1);
    std::vector<TaskHandle<void>> more;
    // All three triggers arrive while the first run is waiting in its list call; two of them name
    // an id.
    for (std::int64_t id : {3, 4})
        more.push_back(spawn(scheduler, sync->sync(MyTranscriptsSync::Trigger::transcriptReady(id))));
    more.push_back(spawn(scheduler, sync->sync(MyTranscriptsSync::Trigger::serverAnswersAgain())));
    scheduler.runUntilIdle();
    // Listed to the second run, old: announced only because they were named.
    server.add(3, "a", "2025-03-01T09:00:00Z", ago(48h));
    server.add(4, "b", "2025-03-02T09:00:00Z", ago(48h));
    server.add(5, "c", "2025-03-03T09:00:00Z", ago(48h));
    scheduler.advance(10s);
    ASSERT_TRUE(first.isDone());
    for (const auto& h : more)
        EXPECT_TRUE(h.isDone());
    // Three triggers during the run lead to one further run, not three.
    EXPECT_EQ(gate.calls, 2);
    // The ids of separate triggers are merged into one announcement. Id 5 was downloaded too, but
    // at 48 hours old and unnamed it is not news.
    EXPECT_EQ(announced, (std::vector<std::vector<std::int64_t>>{{3, 4}}));
}

TEST_F(MyTranscriptsSyncTest, TransientFailuresAreRetriedWithGrowingDelaysAndKeepRequestedIds) {
    sync = make(std::nullopt);
    server.listError = http(500);
    auto first = spawn(scheduler, sync->sync(MyTranscriptsSync::Trigger::transcriptReady(9)));
    scheduler.runUntilIdle();
    // The trigger's task ends with the failed run; the retry is left to a timer and does not keep
    // the caller waiting.
    ASSERT_TRUE(first.isDone());
    EXPECT_EQ(server.listCalls, 1);
    int calls = 1;
    // Each delay is checked from both sides: one second early there must be no new call, and on
    // the second exactly one. The repeated 3600 shows that the delay stays at its cap.
    for (auto delay : {60s, 120s, 240s, 480s, 960s, 1920s, 3600s, 3600s}) {
        scheduler.advance(delay - 1s);
        EXPECT_EQ(server.listCalls, calls) << delay.count();
        scheduler.advance(1s);
        EXPECT_EQ(server.listCalls, ++calls) << delay.count();
    }

    // The retry that finally gets through announces the id named before, however old it is.
    std::vector<std::vector<std::int64_t>> announced;
    recordAnnouncements(announced);
    // An empty ledger keeps the coming run from counting as a first run.
    saveRecords({});
    server.listError = nullptr;
    server.add(9, "old", "2025-03-01T09:00:00Z", ago(100h));
    server.add(8, "old too", "2025-03-01T08:00:00Z", ago(100h));
    scheduler.advance(3600s);
    EXPECT_EQ(announced, (std::vector<std::vector<std::int64_t>>{{9}}));
    scheduler.runUntilIdle();
    // Starts as true so that the check fails if the task below never runs.
    bool pending = true;
    // The retry state belongs to the sync's queue, so it is read from a task there. Both parts
    // must be reset: no timer waiting and the attempt count back at 0.
    spawn(queue, [&]() -> Task<void> {
        pending = sync->retryPending() || sync->retryAttempt() != 0;
        co_return;
    });
    scheduler.runUntilIdle();
    EXPECT_FALSE(pending);

    // The next failure starts again at 60 s.
    server.listError = http(502);
    spawn(scheduler, sync->sync(MyTranscriptsSync::Trigger::serverAnswersAgain()));
    scheduler.runUntilIdle();
    const int before = server.listCalls;
    scheduler.advance(60s);
    EXPECT_EQ(server.listCalls, before + 1);
}

TEST_F(MyTranscriptsSyncTest, ABlockedRunDropsItsRequestsAndSchedulesNothing) {
    sync = make(std::nullopt);
    server.listError = std::make_exception_ptr(ServerError::unauthorized());
    spawn(scheduler, sync->sync(MyTranscriptsSync::Trigger::transcriptReady(9)));
    scheduler.runUntilIdle();
    // A blocked run leaves no retry timer, so only a new trigger can start another run.
    EXPECT_EQ(scheduler.pendingTimers(), 0u);

    std::vector<std::vector<std::int64_t>> announced;
    recordAnnouncements(announced);
    saveRecords({});
    server.listError = nullptr;
    server.add(9, "old", "2025-03-01T09:00:00Z", ago(100h));
    spawn(scheduler, sync->sync(MyTranscriptsSync::Trigger::serverAnswersAgain()));
    scheduler.runUntilIdle();
    EXPECT_TRUE(record(9));
    // At 100 hours old, id 9 could be news only through the earlier request. It is downloaded
    // without an announcement, so that request did not outlive the blocked run.
    EXPECT_TRUE(announced.empty());
}

// --- Listing for the menu ---

TEST_F(MyTranscriptsSyncTest, RecentFilesAreTheNewestCopiesThatExistNow) {
    const auto list = [&](std::size_t limit) {
        auto handle = spawn(scheduler, sync->recentFiles(limit));
        EXPECT_TRUE(scheduler.runUntil([&] { return handle.isDone(); }, 30s));
        return handle.get();
    };
    // With no ledger yet, the answer is an empty list and not an error.
    EXPECT_TRUE(list(5).empty());

    createDirectories(copies());
    const fs::path elsewhere = home.path() / "Old" / "Расшифровки";
    createDirectories(elsewhere);
    std::vector<MyTranscriptRecord> saved;
    const Date base = scheduler.now() - 100h;
    for (std::int64_t id = 1; id <= 7; ++id) {
        const std::string name = std::to_string(id) + ".md";
        std::ofstream(copies() / name) << id;
        // The start grows by an hour with each id, so a higher id is a newer meeting.
        saved.push_back({id, name, copies().string(), "t" + std::to_string(id), base + id * 1h, base, base,
                         State::downloaded});
    }
    // Both now start at base + 6 h. For the menu the larger id wins a tie, the reverse of the
    // order used for fetching.
    saved[6].startedAt = saved[5].startedAt;  // 6 and 7 start together: 7 first
    saved[4].state = State::deletedByUser;    // 5: never listed
    saved[3].folderPath = elsewhere.string(); // 4: its own folder lost it, the current one has it
    fs::remove(copies() / "3.md");            // 3: gone
    saveRecords(saved);
    std::vector<std::int64_t> ids;
    // The limit applies after the missing and deleted copies are taken out. Cutting to five first
    // would leave 7, 6, 5, 4, 3, of which only 7, 6 and 4 can be shown.
    for (const auto& f : list(5))
        ids.push_back(f.id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{7, 6, 4, 2, 1}));
    EXPECT_EQ(list(1).at(0), (MyTranscriptsSync::RecentFile{7, "t7", saved[6].startedAt, copies() / "7.md"}));
    // The path is where the file was found, in the current copies folder, and not the folder named
    // in the record.
    EXPECT_EQ(list(5).at(2).fileURL, copies() / "4.md");
}

} // namespace
} // namespace velnor

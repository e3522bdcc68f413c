// A transcript the server prepared, from the poll task to the copy, the banner and the submenu, on the
// simulated Mac in mock time against the loopback test server.

#include "App/Shell/AppDelegateFixture.hpp"
#include "App/Shell/MyTranscriptsMenu.hpp"
#include "App/Shell/StatusMenu.hpp"
#include "Platform/Sim/SimulatedNotificationCenter.hpp"
#include "Services/MyTranscripts/MyTranscriptCopies.hpp"
#include "Services/MyTranscripts/MyTranscriptRecord.hpp"
#include "Services/MyTranscripts/MyTranscriptsSync.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Services/Storage/QueueFile.hpp"
#include "Services/Storage/StorageLocations.hpp"
#include "Support/Async.hpp"
#include "Support/FileURL.hpp"
#include "Support/Files.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class MyTranscriptsEndToEnd : public DelegateApp {
protected:
    AppDelegate& launch() {
        if (!environment)
            build();
        server.setPublicConfig(R"({"instance_mode":"закрытый"})");
        AppDelegate& delegate = makePairedDelegate();
        delegate.applicationDidFinishLaunching();
        return delegate;
    }
    fs::path copies() const { return environment->storage().defaultRecordingsDirectory() / "Расшифровки"; }
    std::shared_ptr<Menu> submenu(AppDelegate& delegate) const {
        return delegate.statusMenu().items().myTranscriptsItem->submenu();
    }
    static std::string at(Date date) { return ServerClient::permissiveISO8601(date, false); }
    fs::path copyOf(Date startedAt, std::string_view title) const {
        return copies() / mytranscripts::fileName(startedAt, title, environment->myTranscripts().timeZone());
    }
    std::size_t fetches(std::int64_t id) const {
        return server.requests("GET", "/api/v1/my/transcripts/" + std::to_string(id) + "/markdown").size();
    }
    // Lets the next poll hand out a transcript-ready task, and waits until the run it starts holds `done`.
    template <class Pred> bool nextRun(std::int64_t id, Pred done) {
        server.addPollTask("transcript_ready", R"({"transcript_id": )" + std::to_string(id) + "}");
        const std::size_t lists = server.requests("GET", "/api/v1/my/transcripts").size();
        for (Duration gone{}; gone < 400s && server.requests("GET", "/api/v1/my/transcripts").size() == lists;
             gone += 1s)
            clock().advance(1s);
        return settle(done, 10s);
    }
    std::vector<std::string> openedPaths() const {
        std::vector<std::string> out;
        for (const Url& url : simulated.opener.openedURLs()) {
            std::string path = FileURL::decode(url.toString()).value_or("?").string();
            if (path.size() > 1 && path.ends_with('/'))
                path.pop_back();
            out.push_back(path);
        }
        return out;
    }
};

TEST_F(MyTranscriptsEndToEnd, AReadyTranscriptBecomesAReadOnlyCopyWithABannerAndAMenuItem) {
    const Date started = ManualScheduler::defaultStart() - 2h;
    server.addMyTranscript(
        {.id = 5,
         .title = "Планёрка: итоги",
         .startedAt = ServerClient::permissiveISO8601(started, false),
         .updatedAt = ServerClient::permissiveISO8601(ManualScheduler::defaultStart() - 1h, false),
         .durationSeconds = 1800,
         .markdown = "# Планёрка\n"});
    server.addPollTask("transcript_ready", R"({"transcript_id": 5})");
    AppDelegate& delegate = launch();
    const fs::path copy = copies() / mytranscripts::fileName(started, "Планёрка: итоги",
                                                             environment->myTranscripts().timeZone());

    // Not before 30 s after the sync was built.
    pass(25s);
    EXPECT_FALSE(fs::exists(copy));
    ASSERT_TRUE(settle([&] { return fs::exists(copy); }, 10s));
    struct stat status {};
    ASSERT_EQ(::stat(copy.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0444);

    ASSERT_TRUE(settle(
        [&] { return submenu(delegate)->items().size() == 3 && submenu(delegate)->items()[2]->isEnabled(); },
        5s));
    const auto item = submenu(delegate)->items()[2];
    EXPECT_TRUE(item->title().ends_with(" — Планёрка: итоги")) << item->title();
    EXPECT_EQ(item->toolTip(), copy.filename().string());

    sim::SimulatedNotificationCenter* center = environment->desktopNotificationCenter();
    ASSERT_NE(center, nullptr);
    ASSERT_TRUE(settle(
        [&] {
            for (const auto& request : center->addLog())
                if (request.identifier.find("my-transcripts-ready") != std::string::npos)
                    return true;
            return false;
        },
        5s));

    item->perform();
    fs::permissions(copy.parent_path(), fs::perms::owner_all);
    fs::remove(copy);
    item->perform();
    EXPECT_EQ(openedPaths(), (std::vector<std::string>{copy.string(), copies().string()}));
}

TEST_F(MyTranscriptsEndToEnd, ANewerVersionRewritesTheCopyAndADeletedCopyIsNeverFetchedAgain) {
    const Date start = ManualScheduler::defaultStart();
    testserver::MyTranscriptEntry planning{.id = 5,
                                           .title = "Планёрка",
                                           .startedAt = at(start - 3h),
                                           .updatedAt = at(start - 2h),
                                           .durationSeconds = 1800,
                                           .markdown = "# Планёрка\n"};
    testserver::MyTranscriptEntry review{.id = 6,
                                         .title = "Ревью",
                                         .startedAt = at(start - 4h),
                                         .updatedAt = at(start - 2h),
                                         .durationSeconds = 600,
                                         .markdown = "# Ревью\n"};
    server.addMyTranscript(planning);
    server.addMyTranscript(review);
    server.addPollTask("transcript_ready", R"({"transcript_id": 5})");
    launch();
    const fs::path planningCopy = copyOf(start - 3h, "Планёрка");
    const fs::path reviewCopy = copyOf(start - 4h, "Ревью");
    ASSERT_TRUE(settle([&] { return fs::exists(planningCopy) && fs::exists(reviewCopy); }, 40s));

    // The server has newer versions of both; the user deleted the second copy.
    planning.title = "Планёрка: итоги";
    planning.updatedAt = at(start - 1h);
    planning.markdown = "# Планёрка, исправлено\n";
    review.updatedAt = at(start - 1h);
    review.markdown = "# Ревью, исправлено\n";
    server.addMyTranscript(planning);
    server.addMyTranscript(review);
    fs::permissions(copies(), fs::perms::owner_all);
    fs::remove(reviewCopy);
    ASSERT_TRUE(nextRun(5, [&] { return readFile(planningCopy) == planning.markdown; }));
    struct stat status {};
    ASSERT_EQ(::stat(planningCopy.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0444) << "rewritten in place, read-only";
    EXPECT_EQ(fetches(5), 2u);
    EXPECT_EQ(fetches(6), 1u);
    EXPECT_FALSE(fs::exists(reviewCopy));

    // Later versions of the deleted one are not fetched either.
    review.updatedAt = at(start - 30min);
    server.addMyTranscript(review);
    planning.updatedAt = at(start - 30min);
    planning.markdown = "# Планёрка, третья версия\n";
    server.addMyTranscript(planning);
    ASSERT_TRUE(nextRun(5, [&] { return readFile(planningCopy) == planning.markdown; }));
    EXPECT_EQ(fetches(6), 1u);
    EXPECT_FALSE(fs::exists(reviewCopy));
}

TEST_F(MyTranscriptsEndToEnd, AServerErrorIsRetriedAfterSixtyThenAHundredAndTwentySeconds) {
    const Date start = ManualScheduler::defaultStart();
    server.addMyTranscript({.id = 7,
                            .title = "Созвон",
                            .startedAt = at(start - 2h),
                            .updatedAt = at(start - 1h),
                            .durationSeconds = 900,
                            .markdown = "# Созвон\n"});
    for (int n = 0; n < 2; ++n)
        server.scriptOnce("GET", "/api/v1/my/transcripts/7/markdown",
                          testserver::Answer::json(503, R"({"detail":"busy"})"));
    server.addPollTask("transcript_ready", R"({"transcript_id": 7})");
    launch();
    const fs::path copy = copyOf(start - 2h, "Созвон");

    const MyTranscriptsSync& sync = environment->myTranscripts();
    // Each failed run has scheduled its retry before mock time moves on.
    ASSERT_TRUE(settle([&] { return sync.retryAttempt() == 1; }, 40s));
    EXPECT_EQ(fetches(7), 1u);
    skip(55s);
    EXPECT_EQ(fetches(7), 1u);
    ASSERT_TRUE(settle([&] { return sync.retryAttempt() == 2; }, 10s));
    EXPECT_EQ(fetches(7), 2u);
    skip(115s);
    EXPECT_EQ(fetches(7), 2u) << "the second retry waits twice as long";
    ASSERT_TRUE(settle([&] { return fs::exists(copy); }, 10s));
    EXPECT_EQ(fetches(7), 3u);
    EXPECT_TRUE(settle([&] { return sync.retryAttempt() == 0; }, 5s))
        << "a completed run starts again at 60 s";
}

TEST_F(MyTranscriptsEndToEnd, RecordsOfGoneCopiesArePrunedAfter180Days) {
    build();
    const Date now = clock().now();
    const fs::path ledger =
        mytranscripts::ledgerURL(environment->storage().internalDirectory(), server.baseURL().toString());
    fs::create_directories(copies());
    std::ofstream(copies() / "kept.md") << "# kept\n";
    const auto record = [&](std::int64_t id, std::string name, Duration age,
                            MyTranscriptRecord::State state) {
        return MyTranscriptRecord{
            id, std::move(name), copies().string(), "Встреча", now - age - 1h, now - age, now - age, state};
    };
    const auto deleted = MyTranscriptRecord::State::deletedByUser;
    const auto downloaded = MyTranscriptRecord::State::downloaded;
    QueueFile::write(std::vector<MyTranscriptRecord>{record(1, "a.md", 181 * 24h, deleted),
                                                     record(2, "b.md", 179 * 24h, deleted),
                                                     record(3, "kept.md", 181 * 24h, downloaded),
                                                     record(4, "gone.md", 181 * 24h, downloaded)},
                     ledger, simulated.fileSystem);
    server.addMyTranscript({.id = 8,
                            .title = "Новая",
                            .startedAt = at(now - 2h),
                            .updatedAt = at(now - 1h),
                            .durationSeconds = 60,
                            .markdown = "# Новая\n"});
    server.addPollTask("transcript_ready", R"({"transcript_id": 8})");
    launch();

    const auto ids = [&] {
        std::set<std::int64_t> out;
        for (const auto& kept :
             QueueFile::load<MyTranscriptRecord>(ledger, "myTranscripts", clock().now(), simulated.fileSystem)
                 .entries)
            out.insert(kept.id);
        return out;
    };
    ASSERT_TRUE(settle([&] { return ids() == std::set<std::int64_t>{2, 3, 8}; }, 40s)) << ids().size();
}

} // namespace
} // namespace velnor

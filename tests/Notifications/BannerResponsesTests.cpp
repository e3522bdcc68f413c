/*
 * Checks what an answer to a notification sets off, and how banners for finished transcripts are
 * worded, held back and announced. The fixture turns the manager's callbacks and the workspace's
 * calls into lines of text in one list: answer() delivers a response and collects its effects, and
 * take() hands them over and clears the list for the next case. Later tests follow the withdrawal
 * of banners after a retry and the list of unannounced transcripts, which direct and held-back
 * banners share.
 */
#include "Notifications/Fixtures/NotificationManagerFixture.hpp"
#include "Services/Storage/RecordingIdentity.hpp"
#include "Support/FileURL.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace velnor::notiftest {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Ready = NotificationManager::ReadyTranscript;

const std::string click(NotificationResponse::defaultActionIdentifier);
const std::string dismiss(NotificationResponse::dismissActionIdentifier);

// The shell's callbacks and the workspace, as one line per effect.
struct BannerResponsesTest : NotificationManagerTest {
    std::vector<std::string> effects;
    // The workspace's own lists keep growing during a test; these two counters mark how much of
    // them has already been turned into effects.
    std::size_t revealsSeen = 0;
    std::size_t opensSeen = 0;

    BannerResponsesTest() {
        manager->onRequiresPairingClicked.set([this] { effects.push_back("pairing"); });
        manager->onUpdateNow.set([this] { effects.push_back("updateNow"); });
        manager->onUpdateLater.set([this] { effects.push_back("updateLater"); });
        manager->onRollbackNow.set([this] { effects.push_back("rollbackNow"); });
        // The line spells out the whole context, so a swapped path or a lost value shows up in the
        // comparison. std::to_string prints six decimals: 61.5 becomes 61.500000.
        manager->onRetryTranscription.set([this](const NotificationManager::FailedTranscriptionContext& c) {
            effects.push_back("retry " + c.jobId.toString() + " " + c.micURL.string() + " " +
                              c.systemURL.string() + " " + std::to_string(secondsSince1970(c.createdAt)) +
                              " " + std::to_string(c.duration));
        });
    }

    // Answers `content` as the banner `identifier`; the completion must have run.
    void answer(const NotificationContent& content, std::string action, std::string identifier = "x") {
        // The completion captures this local by reference, so it has to be called before
        // didReceive returns.
        bool completed = false;
        manager->didReceive({{now(), {std::move(identifier), content, std::nullopt}}, std::move(action)},
                            [&] { completed = true; });
        EXPECT_TRUE(completed);
        // Callback lines are already in the list by now; new reveals follow, then new opens.
        // Within one answer this order is fixed by the fixture and says nothing about which call
        // came first.
        auto revealed = workspace.revealedFiles();
        for (; revealsSeen < revealed.size(); ++revealsSeen)
            effects.push_back("reveal " + revealed[revealsSeen].string());
        auto opened = workspace.openedURLs();
        for (; opensSeen < opened.size(); ++opensSeen)
            effects.push_back("open " + opened[opensSeen].toString());
    }

    // Leaves the list empty, so the next answer starts afresh.
    std::vector<std::string> take() { return std::exchange(effects, {}); }
};

NotificationContent withCategory(std::string category, NotificationUserInfo userInfo = {}) {
    NotificationContent content;
    content.categoryIdentifier = std::move(category);
    content.userInfo = std::move(userInfo);
    return content;
}

TEST_F(BannerResponsesTest, EveryCategoryAndActionReachesItsEffect) {
    const auto job = *Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    // A complete payload from which the failure cases are derived. The s suffix makes the paths
    // std::string values and not character pointers.
    const NotificationUserInfo failed = {{"jobId", job.toString()},
                                         {"createdAt", 1'700'000'000.0},
                                         {"micURL", "/r/a-mic.caf"s},
                                         {"systemURL", "/r/a-system.caf"s},
                                         {"duration", 61.5}};
    // Works on a copy, so failed stays complete for the other rows.
    auto without = [&](const std::string& key) {
        auto info = failed;
        info.erase(key);
        return info;
    };
    const auto retry =
        "retry " + job.toString() + " /r/a-mic.caf /r/a-system.caf 1700000000.000000 61.500000";
    struct Case {
        const char* name;
        NotificationContent content;
        std::string action;
        std::vector<std::string> effects;
    };
    // Clicking the banner itself counts as consent to an update but not to a rollback, which needs
    // its own button. A retry whose job id, start or duration is unusable falls back to revealing
    // the microphone file, and without that file's path nothing happens. Dismissing has no effect
    // in the categories tried here.
    const Case cases[] = {
        {"pairing clicked", withCategory("REQUIRES_PAIRING"), click, {"pairing"}},
        {"pairing, any action", withCategory("REQUIRES_PAIRING"), "SOMETHING", {"pairing"}},
        {"pairing dismissed", withCategory("REQUIRES_PAIRING"), dismiss, {}},
        {"update clicked", withCategory("UPDATE_AVAILABLE"), click, {"updateNow"}},
        {"update now", withCategory("UPDATE_AVAILABLE"), "UPDATE_NOW", {"updateNow"}},
        {"update later", withCategory("UPDATE_AVAILABLE"), "UPDATE_LATER", {"updateLater"}},
        {"update dismissed", withCategory("UPDATE_AVAILABLE"), dismiss, {}},
        {"blocked clicked", withCategory("VERSION_BLOCKED"), click, {}},
        {"roll back now", withCategory("VERSION_BLOCKED"), "ROLLBACK_NOW", {"rollbackNow"}},
        {"keep the version", withCategory("VERSION_BLOCKED"), "ROLLBACK_KEEP", {}},
        {"failed, clicked", withCategory("TRANSCRIPTION_FAILED", failed), click, {"reveal /r/a-mic.caf"}},
        {"failed, open folder",
         withCategory("TRANSCRIPTION_FAILED", failed),
         "OPEN_FOLDER",
         {"reveal /r/a-mic.caf"}},
        {"failed, retry", withCategory("TRANSCRIPTION_FAILED", failed), "RETRY", {retry}},
        {"retry without a duration",
         withCategory("TRANSCRIPTION_FAILED", without("duration")),
         "RETRY",
         {"reveal /r/a-mic.caf"}},
        {"retry without a start",
         withCategory("TRANSCRIPTION_FAILED", without("createdAt")),
         "RETRY",
         {"reveal /r/a-mic.caf"}},
        {"retry with a broken job id",
         withCategory("TRANSCRIPTION_FAILED",
                      [&] {
                          // Built by a lambda called on the spot, since the row needs a changed
                          // copy in the middle of an initialiser.
                          auto info = failed;
                          info["jobId"] = "not-a-uuid"s;
                          return info;
                      }()),
         "RETRY",
         {"reveal /r/a-mic.caf"}},
        {"retry without the system track: the microphone alone",
         withCategory("TRANSCRIPTION_FAILED",
                      [&] {
                          auto info = without("systemURL");
                          // The missing system path is derived from the microphone's name, so this
                          // row uses a name ending in _mic.caf: 2023-11-15_01-13-20_mic.caf leads
                          // to 2023-11-15_01-13-20_system.caf.
                          info["micURL"] = "/r/2023-11-15_01-13-20_mic.caf"s;
                          return info;
                      }()),
         "RETRY",
         {"retry " + job.toString() +
          " /r/2023-11-15_01-13-20_mic.caf /r/2023-11-15_01-13-20_system.caf 1700000000.000000 61.500000"}},
        {"failed without the microphone track",
         withCategory("TRANSCRIPTION_FAILED", without("micURL")),
         "RETRY",
         {}},
        {"failed, dismissed", withCategory("TRANSCRIPTION_FAILED", failed), dismiss, {}},
        {"clip, open",
         withCategory("DICTATION_FAILED", {{"clipURL", "/d/clip.caf"s}}),
         "OPEN_CLIP",
         {"reveal /d/clip.caf"}},
        {"clip clicked",
         withCategory("DICTATION_FAILED", {{"clipURL", "/d/clip.caf"s}}),
         click,
         {"reveal /d/clip.caf"}},
        {"clip without its path", withCategory("DICTATION_FAILED", {{"clipURL", 3.0}}), "OPEN_CLIP", {}},
        {"my transcripts without paths", withCategory("MY_TRANSCRIPTS_READY"), "OPEN", {}},
        {"unknown category", withCategory("SOMETHING_ELSE", failed), "RETRY", {}},
    };
    for (const auto& c : cases) {
        // Names the row in any failure reported from answer() or the comparison.
        SCOPED_TRACE(c.name);
        answer(c.content, c.action);
        EXPECT_EQ(take(), c.effects);
    }
}

TEST_F(BannerResponsesTest, RetryOnAGivenUpBannerWithdrawsItAndTheJobsBanner) {
    const std::string baseName = "2023-11-15_01-13-20";
    // The job id is computed from the base name, so the test can tell in advance which job the
    // retry will name.
    const auto job = RecordingIdentity::clientJobIDForBaseName(baseName);
    const std::string ownID = "transcription-failed-" + baseName;
    // One recording can have banners under two identifiers, one from its base name and one from
    // its job. A retry has to clear both, or a stale failure would stay on screen.
    const std::string jobID = "transcription-failed-" + job.toString();
    manager->notifyRecordingGaveUp({baseName, now(), "/r/mic.caf", "/r/system.caf", 5, std::nullopt, true},
                                   {});
    ASSERT_TRUE(manager->isLive(ownID));
    const auto banner = last();

    answer(banner, "RETRY", ownID);
    ASSERT_EQ(take().size(), 1u);
    EXPECT_FALSE(manager->isLive(ownID));
    EXPECT_FALSE(center.delivered.contains(ownID));
    std::vector<std::string> withdrawn;
    // Collects the identifiers in the order they were logged: the job's banner first, then the
    // answered one. Both must give the retry as their reason.
    for (const auto& event : log.events("notifyWithdrawn")) {
        EXPECT_EQ(event.context->at("reason"), "retryRequested");
        withdrawn.push_back(event.context->at("id"));
    }
    EXPECT_EQ(withdrawn, (std::vector<std::string>{jobID, ownID}));

    // A processing-failed banner is named after the job: withdrawn once.
    center.removeLog.clear();
    manager->notifyTranscriptionFailed(now(), "сбой", job, "/r/mic.caf", "/r/system.caf", 3);
    answer(last(), "RETRY", jobID);
    // Here the answered banner and the job's banner are the same, so no other identifier may
    // appear among the removals.
    EXPECT_EQ(center.removeLog, (std::vector<std::string>{jobID, jobID}));
}

TEST_F(BannerResponsesTest, RetryOnAGivenUpRecordingWithoutASystemTrackProcessesTheMicrophoneAlone) {
    const std::string baseName = "2023-11-15_01-13-20";
    const auto job = RecordingIdentity::clientJobIDForBaseName(baseName);
    const std::string ownID = "transcription-failed-" + baseName;
    // No system track is given, yet the retry must still run and not fall back to revealing the
    // file.
    manager->notifyRecordingGaveUp(
        {baseName, now(), "/r/" + baseName + "_mic.caf", std::nullopt, 3, "сбой", true}, {});
    ASSERT_TRUE(manager->isLive(ownID));

    answer(last(), "RETRY", ownID);
    const auto effects = take();
    ASSERT_EQ(effects.size(), 1u);
    // The system path is the one derived from the microphone's name. The comparison stops before
    // the start time and duration, which this test does not pin down.
    const std::string retried =
        "retry " + job.toString() + " /r/" + baseName + "_mic.caf /r/" + baseName + "_system.caf ";
    EXPECT_EQ(effects[0].substr(0, retried.size()), retried);
    EXPECT_FALSE(manager->isLive(ownID));
}

TEST_F(BannerResponsesTest, MyTranscriptsAreShownOnlyForTheClosedInstance) {
    // Surrounding spaces, tabs and newlines are ignored, and so is case. The letters are Cyrillic,
    // so folding ASCII case alone would not be enough.
    const std::optional<std::string> modes[] = {"закрытый", "  ЗАКРЫТЫЙ \n", "Закрытый\t"};
    for (const auto& mode : modes) {
        center.addLog.clear();
        // The three rounds share one topic, so each has to begin after the window opened by the
        // banner before it.
        scheduler.advance(601s); // past the topic's window
        manager->notifyMyTranscriptsReady({{1, "Планёрка", "/t/Расшифровки/1.md"}}, mode);
        EXPECT_EQ(center.addLog.size(), 1u) << *mode;
    }
    center.addLog.clear();
    // Moves past the window once more; otherwise the refusals below could be due to timing and not
    // to the mode.
    scheduler.advance(601s);
    // The whole word has to match: a suffix such as "-2" is enough for a refusal, as is having no
    // mode.
    const std::optional<std::string> refused[] = {std::nullopt, "открытый", "закрытый-2", ""};
    for (const auto& mode : refused)
        manager->notifyMyTranscriptsReady({{2, "Разбор", "/t/Расшифровки/2.md"}}, mode);
    EXPECT_TRUE(center.addLog.empty());
    // A refused transcript left in the list would be counted in the next banner that is shown.
    EXPECT_TRUE(manager->unshownTranscripts().empty()) << "nothing remembered either";
}

TEST_F(BannerResponsesTest, OneOrSeveralTranscriptsMakeTheirBanner) {
    auto one = NotificationManager::myTranscriptsContent({{1, "Планёрка", "/t/Расшифровки/1.md"}});
    EXPECT_EQ(one.title, "Расшифровка готова");
    EXPECT_EQ(one.body, "«Планёрка»\n→ Нажмите, чтобы открыть");
    // A single transcript carries both targets, the folder being the file's parent, so a click
    // still has somewhere to go once the file is gone.
    EXPECT_EQ(one.userInfo,
              (NotificationUserInfo{{"fileURL", "/t/Расшифровки/1.md"s}, {"folderURL", "/t/Расшифровки"s}}));
    EXPECT_EQ(one.categoryIdentifier, "MY_TRANSCRIPTS_READY");
    EXPECT_EQ(one.sound, NotificationSound::none);
    EXPECT_EQ(one.interruptionLevel, InterruptionLevel::active);

    std::vector<Ready> many;
    // 21 is chosen for Russian plurals: numbers ending in 1, other than those ending in 11, take
    // the singular, hence "21 расшифровка", while 2 and 3 take "расшифровки" in the tests below.
    for (int i = 1; i <= 21; ++i)
        many.push_back({i, "Встреча " + std::to_string(i), "/t/Расшифровки/" + std::to_string(i) + ".md"});
    auto several = NotificationManager::myTranscriptsContent(many);
    EXPECT_EQ(several.title, "Готово 21 расшифровка");
    EXPECT_EQ(several.body, "Последняя: «Встреча 21»\n→ Нажмите, чтобы открыть папку «Расшифровки»");
    // With several transcripts there is no file entry, so a click leads to the folder. The body
    // names the last one in the list.
    EXPECT_EQ(several.userInfo, (NotificationUserInfo{{"folderURL", "/t/Расшифровки"s}}));

    // An empty list has no last transcript to name, so the result must be blank content.
    auto none = NotificationManager::myTranscriptsContent({});
    EXPECT_EQ(none.title, "");
    EXPECT_TRUE(none.userInfo.empty());
}

TEST_F(BannerResponsesTest, TranscriptsHeldBackWhileBusyAreAnnouncedTogether) {
    const std::optional<std::string> closed = "закрытый";
    // While this is set, banners are held back and their transcripts are kept in the unshown list.
    busy = true;
    manager->notifyMyTranscriptsReady({{5, "Пять", "/t/Р/5.md"}}, closed);
    // Transcript 5 arrives again together with 6. Entries are matched, not simply appended, so the
    // list holds two and not three.
    manager->notifyMyTranscriptsReady({{5, "Пять", "/t/Р/5.md"}, {6, "Шесть", "/t/Р/6.md"}}, closed);
    EXPECT_TRUE(center.addLog.empty());
    EXPECT_EQ(manager->deferredIdentifiers(), std::vector<std::string>{"my-transcripts-ready"});
    EXPECT_EQ(manager->unshownTranscripts().size(), 2u) << "5 announced twice is kept once";

    busy = false;
    // The new transcript joins those waiting: 5 and 6 plus 7 make the three in the title, and the
    // newest gives its name to the body.
    manager->notifyMyTranscriptsReady({{7, "Семь", "/t/Р/7.md"}}, closed);
    ASSERT_EQ(center.addLog.size(), 1u);
    EXPECT_EQ(last().title, "Готово 3 расшифровки");
    // The quoted folder name is fixed wording; the actual folder in this test is /t/Р, as the next
    // check shows.
    EXPECT_EQ(last().body, "Последняя: «Семь»\n→ Нажмите, чтобы открыть папку «Расшифровки»");
    EXPECT_EQ(last().userInfo, (NotificationUserInfo{{"folderURL", "/t/Р"s}}));
    EXPECT_TRUE(manager->deferredIdentifiers().empty()) << "the held-back banner is dropped";
    EXPECT_TRUE(manager->unshownTranscripts().empty());
    // If the held-back banner had survived, this flush would announce the same transcripts a
    // second time.
    manager->flushDeferred(now());
    EXPECT_EQ(center.addLog.size(), 1u);
}

TEST_F(BannerResponsesTest, AFlushedTranscriptsBannerNamesEverythingNotYetAnnounced) {
    const std::optional<std::string> closed = "закрытый";
    // Starts the launch period, whose budget the pairing banner then spends. The order matters:
    // the pairing banner has to come before the transcripts for the second one to be refused.
    manager->noteLaunchStarted(now());
    manager->notifyRequiresPairing(); // uses up the launch budget
    busy = true;
    manager->notifyMyTranscriptsReady({{5, "Пять", "/t/Р/5.md"}}, closed);
    busy = false;
    // Refused by the launch budget: waits in the list while the held-back banner still names only 5.
    manager->notifyMyTranscriptsReady({{6, "Шесть", "/t/Р/6.md"}}, closed);
    // The one banner so far is the pairing request; neither transcript has been shown.
    ASSERT_EQ(center.addLog.size(), 1u);

    // The flush must build its text from the current list and not from the content stored when the
    // banner was held back. That content knew of 5 alone, while the list now has 5 and 6, hence
    // the 2 in the title.
    manager->flushDeferred(now());
    ASSERT_EQ(center.addLog.size(), 2u);
    EXPECT_EQ(center.addLog.back().identifier, "my-transcripts-ready");
    EXPECT_EQ(last().title, "Готово 2 расшифровки");
    EXPECT_TRUE(manager->unshownTranscripts().empty());
}

TEST_F(BannerResponsesTest, ATranscriptsClickOpensTheFileOrElseItsFolder) {
    // A real file is needed, because the choice between file and folder depends on whether the
    // file still exists.
    TempFolder folder;
    const auto file = folder.path() / "1.md";
    std::ofstream(file) << "# Планёрка\n";
    const NotificationUserInfo single = {{"fileURL", file.string()}, {"folderURL", folder.path().string()}};
    std::vector<std::string> opened;
    // These two stand in for the workspace and record which way was taken, so the choice can be
    // checked apart from the opening itself.
    auto open = [&](const std::filesystem::path& p) { opened.push_back("file " + p.string()); };
    auto openFolder = [&](const std::filesystem::path& p) { opened.push_back("folder " + p.string()); };

    manager->performMyTranscriptsAction(single, open, openFolder);
    manager->performMyTranscriptsAction({{"folderURL", "/t/Р"s}}, open, openFolder);
    // A folder entry of the wrong type must not get in the way of a usable file entry.
    manager->performMyTranscriptsAction({{"fileURL", file.string()}, {"folderURL", 1.0}}, open, openFolder);
    manager->performMyTranscriptsAction({}, open, openFolder);
    // Four calls leave three entries: the file, the folder when no file is given, the file again,
    // and nothing for the empty payload.
    EXPECT_EQ(opened,
              (std::vector<std::string>{"file " + file.string(), "folder /t/Р", "file " + file.string()}));

    // The workspace by default: the file with its application, revealed when none opens it; a deleted
    // file leads to its folder.
    const auto fileURL = FileURL::encode(file);
    const auto folderURL = FileURL::encode(folder.path(), true);
    auto banner = withCategory("MY_TRANSCRIPTS_READY", single);
    answer(banner, "OPEN");
    // Simulates a file that no application opens; the click must then reveal it and not end
    // without effect.
    fileHasApplication = false;
    answer(banner, click);
    answer(banner, dismiss);
    // The banner still carries the old path, as it would if the user deleted the transcript before
    // clicking.
    std::filesystem::remove(file);
    answer(banner, click);
    // Four answers give three effects, since the dismissal adds none: open the file, reveal it,
    // then open the folder.
    EXPECT_EQ(take(),
              (std::vector<std::string>{"open " + fileURL, "reveal " + file.string(), "open " + folderURL}));
}

} // namespace
} // namespace velnor::notiftest

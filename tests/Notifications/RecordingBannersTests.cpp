/*
 * Checks the banners that follow a recording from the call prompt through start, pause, sleep and
 * stop to delivery or failed processing. A table compares the texts and presentation of each
 * banner on a fresh manager, and the remaining tests look at state that outlives one call: the key
 * of the current prompt, throttle times kept in the defaults, the launch budget and the failure
 * texts passed to a callback. Some calls take the time as an argument and others rely on the
 * fixture's mock clock, so a test has to move the one that its call uses.
 */
#include "Notifications/Fixtures/NotificationManagerFixture.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace velnor::notiftest {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Outcome = NotificationPosting::RecordingSendOutcome;

// Several rows share an identifier and a topic, such as the two start failures and the two orphan
// counts. Each case therefore starts from empty defaults and a new manager, so that a row is never
// held back by the one before it.
TEST_F(NotificationManagerTest, EveryBannerHasItsIdentifierTopicTextsAndPresentation) {
    // Rows that pin a choice: 1610612736 bytes divided by 1024 three times gives the "1.5 ГБ" in
    // both disk texts, and the flag alone decides between the critical and the warning banner. A
    // single orphan has a sentence of its own, while five use the form with a number. The stop for
    // sleep gets the prompt's category and the invitation to continue only if the call still goes
    // on.
    const BannerCase cases[] = {
        {"call prompt", [](auto& m) { m.notifySpontaneousCall("Zoom", "42"); }, "prompt", "prompt", "Velnor",
         "Обнаружен звонок: Zoom\n→ Нажмите для записи", active, standard, "MEETING_PROMPT"},
        {"recording started", [](auto& m) { m.notifyRecordingStarted("Google Meet"); }, "recording-started",
         "recording-started", "Velnor", "Запись начата: Google Meet", std::nullopt, standard},
        {"start failed with a reason",
         [&](auto& m) { m.notifyRecordingFailed("Zoom", "нет доступа", false, now()); }, "recording-failed",
         "recording-failed", "Velnor", "Не удалось начать запись «Zoom»: нет доступа.", std::nullopt,
         standard},
        {"start failed without a reason",
         [&](auto& m) { m.notifyRecordingFailed("Zoom", std::nullopt, true, now()); }, "recording-failed",
         "recording-failed", "Velnor", "Не удалось начать запись: Zoom. Проверьте разрешения и привязку.",
         std::nullopt, standard},
        {"stop failed", [](auto& m) { m.notifyRecordingStopFailed("Запись уже остановлена"); },
         "recording-stop-failed", "recording-stop-failed", "Velnor — запись не остановлена",
         "Запись уже остановлена", std::nullopt, standard},
        {"stopped after the call", [](auto& m) { m.notifyRecordingStoppedAfterCall(); },
         "recording-stopped-call-ended", "recording-stopped-call-ended", "Velnor — запись остановлена",
         "Звонок завершён. Записанное сохранено и будет обработано.", passive, silent},
        {"call ended, recording continues", [](auto& m) { m.notifyCallEndedRecordingContinues(); },
         "call-ended-recording-continues", "call-ended-recording-continues", "Velnor — звонок завершён",
         "Запись, начатую вручную, я не останавливаю. Остановите её из меню Velnor, когда закончите.", active,
         silent},
        {"still paused", [](auto& m) { m.notifyRecordingStillPaused(); }, "pause-reminder", "pause-reminder",
         "Velnor — запись на паузе",
         "Запись стоит на паузе уже 15 минут, и сейчас ничего не пишется. Продолжите её или остановите.",
         active, silent},
        {"stopped for sleep, call goes on", [](auto& m) { m.notifyRecordingStoppedForSleep(true); },
         "recording-stopped-sleep", "recording-stopped-sleep", "Velnor — запись остановлена",
         "Mac уходил в сон, запись остановилась, а звонок ещё идёт. Записанное сохранено и будет "
         "обработано.\n→ "
         "Нажмите, чтобы продолжить запись",
         timeSensitive, standard, "MEETING_PROMPT"},
        {"stopped for sleep", [](auto& m) { m.notifyRecordingStoppedForSleep(false); },
         "recording-stopped-sleep", "recording-stopped-sleep", "Velnor — запись остановлена",
         "Mac уходил в сон. Записанное сохранено и будет обработано.", timeSensitive, standard},
        {"resumed after sleep", [](auto& m) { m.notifyRecordingResumedAfterSleep("Zoom"); },
         "recording-resumed-sleep", "recording-resumed-sleep", "Velnor — запись продолжена",
         "Mac уходил в сон, прежняя запись остановилась. Звонок идёт — начата новая запись: Zoom.",
         std::nullopt, standard},
        {"one orphan", [](auto& m) { m.notifyOrphanRecordingsRecovered(1); }, "orphan-recordings-recovered",
         "orphan", "Velnor", "Найдена незавершённая запись — обрабатывается автоматически.", passive, silent},
        {"five orphans", [](auto& m) { m.notifyOrphanRecordingsRecovered(5); }, "orphan-recordings-recovered",
         "orphan", "Velnor", "Найдено незавершённых записей: 5 — обрабатываются автоматически.", passive,
         silent},
        {"disk critical", [](auto& m) { m.notifyLowDiskSpace(1610612736, true); }, "disk-space-critical",
         "disk-space-critical", "Velnor — мало места на диске",
         "Осталось 1.5 ГБ — запись остановлена, чтобы не потерять уже записанное.", timeSensitive, standard},
        {"disk warning", [](auto& m) { m.notifyLowDiskSpace(1610612736, false); }, "disk-space-warning",
         "disk-space-warning", "Velnor", "Мало места: осталось 1.5 ГБ — запись может оборваться.", active,
         standard},
        {"system audio suspected", [](auto& m) { m.notifySystemAudioSuspected(); }, "system-audio-suspected",
         "system-audio-suspected", "Velnor — похоже, системный звук не пишется",
         "Собеседников может не быть в записи. Проверьте Системные настройки → Конфиденциальность и "
         "безопасность → "
         "Запись системного звука. Микрофон пишется как обычно.",
         std::nullopt, standard},
        {"capture stopped", [](auto& m) { m.notifyCaptureStopped("Устройство отключено"); },
         "capture-stopped", "capture-stopped", "Velnor — запись остановлена",
         "Устройство отключено. Записанное сохранено и будет обработано.", timeSensitive, standard},
        {"microphone switched", [&](auto& m) { m.notifyMicrophoneSwitched("AirPods", now()); },
         "mic-switched", "mic-switched", "Velnor — микрофон переключён", "Запись продолжается с «AirPods».",
         std::nullopt, silent},
        {"microphone silent", [](auto& m) { m.notifyMicrophoneNotResponding(); }, "mic-not-responding",
         "mic-not-responding", "Velnor — микрофон не отвечает",
         "Ваш голос сейчас не записывается. Проверьте, что микрофон подключён и выбран в Системных "
         "настройках → "
         "Звук → Вход. Запись собеседников продолжается.",
         timeSensitive, standard},
        {"pairing", [](auto& m) { m.notifyRequiresPairing(); }, "requires-pairing", "pairing",
         "Velnor — требуется привязка",
         "Сервер не принимает это устройство. Нажмите, чтобы открыть привязку через 6-значный код.", active,
         standard, "REQUIRES_PAIRING"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Wiped before the manager is built, so the new manager can't see throttle times stored by
        // the previous case.
        defaults.removePersistentDomain();
        center.addLog.clear();
        manager = makeManager();
        c.post(*manager);
        // Ends the test on a mismatch; the lines below read the last entry and would be undefined
        // on an empty log.
        ASSERT_EQ(center.addLog.size(), 1u);
        expectBanner(c, center.addLog.back());
        // The throttle keeps the topic the gate used.
        EXPECT_EQ(defaults.dateForKey("notif.throttle.topic." + c.topic), now());
        // Live banners are looked up by identifier, while the throttle key above is built from the
        // topic. The two differ for some rows, such as "requires-pairing" with the topic
        // "pairing".
        EXPECT_TRUE(manager->isLive(c.identifier));
    }
}

// The prompt's user info has to hold everything needed to act on an answer, and the current prompt
// key has to describe the banner that is on screen.
TEST_F(NotificationManagerTest, ThePromptCarriesTheCallForItsAnswer) {
    EXPECT_TRUE(manager->notifySpontaneousCall("Zoom", "meet-42"));
    // The key is the call's identity with the prefix "call:", so it depends on the identity and
    // not on the title.
    EXPECT_EQ(manager->currentPromptKey(), "call:meet-42");
    EXPECT_EQ(last().userInfo,
              (NotificationUserInfo{
                  {"kind", "spontaneousCall"s}, {"meetingTitle", "Zoom"s}, {"callIdentity", "meet-42"s}}));

    EXPECT_TRUE(manager->notifySpontaneousCall("", std::nullopt));
    // A prompt without an identity is still shown, but it clears the key left by the previous
    // prompt. Its user info leaves out `callIdentity` altogether, while the empty title stays in
    // as an empty string.
    EXPECT_FALSE(manager->currentPromptKey());
    EXPECT_EQ(last().userInfo, (NotificationUserInfo{{"kind", "spontaneousCall"s}, {"meetingTitle", ""s}}));

    // While recording, the prompt is refused and the key of the shown one stays.
    manager->notifySpontaneousCall("Zoom", "meet-42");
    recording = true;
    // Refused because a recording is running. If the key were set before that decision, it would
    // name "teams-1" while the banner on screen still offered "meet-42".
    EXPECT_FALSE(manager->notifySpontaneousCall("Teams", "teams-1"));
    EXPECT_EQ(manager->currentPromptKey(), "call:meet-42");

    // The offer after sleep passes while recording and answers like the prompt.
    busy = true;
    // Posted with both `busy` and `recording` set, the second of which has just stopped an
    // ordinary prompt.
    manager->notifyRecordingStoppedForSleep(true);
    EXPECT_EQ(center.addLog.back().identifier, "recording-stopped-sleep");
    EXPECT_EQ(last().userInfo,
              (NotificationUserInfo{{"kind", "spontaneousCall"s}, {"meetingTitle", "звонок"s}}));
    // Reads the posted user info back into a context, so writing and parsing are checked against
    // each other. The offer after sleep knows no call title or identity, hence the general word
    // "звонок" and no identity.
    EXPECT_EQ(NotificationManager::promptContext(last()),
              (NotificationManager::Context{NotificationManager::Context::Kind::spontaneousCall, "звонок",
                                            std::nullopt}));
}

// Automatic failures are limited per reason to one in 600 s, while a failure of a start the user
// asked for is shown even inside that window.
TEST_F(NotificationManagerTest, AutomaticStartFailuresAreAnnouncedOncePerTenMinutesEach) {
    struct Step {
        Duration at;
        const char* reason;
        bool userInitiated;
        bool shown;
    };
    // At 300 s the first reason is still held back, at 301 s another reason has its own window,
    // and at 302 s the user's own attempt gets through. The automatic failure at 303 s is refused
    // again. The last step is 902 s after the first banner and exactly 600 s after the user's, so
    // it passes whichever of the two the window is counted from.
    const Step steps[] = {
        {0s, "нет доступа", false, true},    {300s, "нет доступа", false, false},
        {301s, "другая", false, true},       {302s, "нет доступа", true, true},
        {303s, "нет доступа", false, false}, {902s, "нет доступа", false, true},
    };
    // Taken once, because the steps are offsets from it; the mock clock itself stays still and the
    // time reaches the manager as an argument.
    const Date start = now();
    for (const auto& step : steps) {
        SCOPED_TRACE(std::to_string(step.at.count()));
        // The log grows over the whole table, so each step is judged by the difference and not by
        // the total.
        auto before = center.addLog.size();
        manager->notifyRecordingFailed("Zoom", std::string(step.reason), step.userInitiated,
                                       start + std::chrono::duration_cast<std::chrono::seconds>(step.at));
        EXPECT_EQ(center.addLog.size() - before, step.shown ? 1u : 0u);
    }
    // The two entries are the steps at 300 s and 303 s.
    EXPECT_EQ(topicsOf("notifySuppressedThrottle"), (std::vector<std::string>(2, "recording-failed")));
    // The title is part of the key along with the reason, so the same reason for another title is
    // stored separately.
    EXPECT_TRUE(defaults.dateForKey("notif.throttle.custom.recording-failed|Zoom|нет доступа"));
}

// The window covers microphone switches as a whole: "USB" is refused after 30 s although the
// earlier banner named "AirPods". At exactly 60 s it has passed, so the limit itself is already
// outside the window.
TEST_F(NotificationManagerTest, OneMicrophoneSwitchBannerPerMinute) {
    const Date start = now();
    EXPECT_TRUE(manager->notifyMicrophoneSwitched("AirPods", start));
    EXPECT_FALSE(manager->notifyMicrophoneSwitched("USB", start + 30s));
    EXPECT_TRUE(manager->notifyMicrophoneSwitched("USB", start + 60s));
    EXPECT_EQ(center.addLog.size(), 2u);
    // Holds the time of the second shown banner, from which the next minute is counted.
    EXPECT_EQ(defaults.dateForKey("notif.throttle.custom.mic-switched-60s"), start + 60s);
}

// Sets up each obstacle that stops other banners, a spent launch budget, a busy user and a running
// recording, and expects the capture stop to get past them all.
TEST_F(NotificationManagerTest, EveryCaptureStopIsAnnouncedAndReachesTheMenu) {
    std::vector<std::string> failures;
    manager->onFailureRecorded.set([&](const std::string& text) { failures.push_back(text); });
    manager->noteLaunchStarted(now());
    // Spends the launch budget, which is why "requires-pairing" heads the list of added banners
    // below.
    manager->notifyRequiresPairing();
    busy = recording = true;
    // A repeated reason is shown too: a stopped recording must never go unannounced.
    for (const char* reason : {"A", "A", "B"}) {
        manager->notifyCaptureStopped(reason);
        scheduler.advance(1s);
    }
    EXPECT_EQ(added(), (std::vector<std::string>{"requires-pairing", "capture-stopped", "capture-stopped",
                                                 "capture-stopped"}));
    // The callback gets a text for each stop, repeats included, with its own prefix in front of
    // the bare reason.
    EXPECT_EQ(failures, (std::vector<std::string>{"Запись остановлена: A", "Запись остановлена: A",
                                                  "Запись остановлена: B"}));
    // Only the latest reason is kept under this key, so "B" has overwritten "A".
    EXPECT_EQ(defaults.stringForKey("notif.throttle.lastcause.capture-stopped"), "B");
    // Resuming forgets the last cause and the time stored for it, so a later stop starts with no
    // record of this one.
    manager->noteRecordingResumed();
    EXPECT_FALSE(defaults.object("notif.throttle.lastcause.capture-stopped"));
    EXPECT_FALSE(defaults.object("notif.throttle.cause.capture-stopped|B"));
}

// Zero and negative counts return before the throttle is consulted. The empty suppression log
// shows this: a banner held back by the throttle would have left an entry there.
TEST_F(NotificationManagerTest, NoOrphansNoBanner) {
    manager->notifyOrphanRecordingsRecovered(0);
    manager->notifyOrphanRecordingsRecovered(-3);
    EXPECT_TRUE(center.addLog.empty());
    EXPECT_TRUE(log.events("notifySuppressedThrottle").empty());
}

// The banner about the ended call takes the budget first, so the pairing banner is refused. The
// refusal is logged under the topic "pairing", not under the identifier "requires-pairing".
TEST_F(NotificationManagerTest, ThePairingBannerWaitsForTheLaunchBudget) {
    manager->noteLaunchStarted(now());
    manager->notifyRecordingStoppedAfterCall();
    manager->notifyRequiresPairing();
    EXPECT_EQ(added(), std::vector<std::string>{"recording-stopped-call-ended"});
    EXPECT_EQ(topicsOf("notifySuppressedLaunchBudget"), std::vector<std::string>{"pairing"});
}

// Reports three outcomes for one job in turn. They share the identifier "recording-" plus the job
// id, so each banner takes the place of the one before and the user sees just the latest state.
TEST_F(NotificationManagerTest, DeliveryResultsShareTheJobsIdentifier) {
    const auto job = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    const auto started = referenceDate() + 800'000'000s; // 2026-05-09 06:13 UTC, 09:13 in Moscow
    const auto recordingID = "recording-" + job.toString();
    std::vector<std::string> failures;
    manager->onFailureRecorded.set([&](const std::string& text) { failures.push_back(text); });

    manager->notifyRecordingResult(job, started, Outcome::queuedForRetry());
    EXPECT_EQ(last().title, "Velnor — не отправлено");
    EXPECT_EQ(last().body, "Запись 09:13 не отправлена — отправим, когда появится связь.");
    // A delivery result also clears the failed-processing banner of the same job. The log shows
    // its identifier twice after this single call, so a change in how banners are removed has to
    // be reflected here.
    EXPECT_EQ(center.removeLog, std::vector<std::string>(2, "transcription-failed-" + job.toString()));

    manager->notifyRecordingResult(job, started, Outcome::sent());
    EXPECT_EQ(last().title, "Velnor");
    EXPECT_EQ(last().body, "Запись 09:13 отправлена на сервер");
    // Two banners have been added by now but one is delivered, which shows the replacement at
    // work.
    EXPECT_EQ(center.delivered.size(), 1u);
    EXPECT_TRUE(center.delivered.contains(recordingID));

    manager->notifyRecordingResult(job, started, Outcome::notDelivered("сервер отклонил запись"));
    EXPECT_EQ(last().title, NotificationPosting::notDeliveredTitle);
    // The ID shown to the user is the first eight characters of the job's UUID, up to the first
    // hyphen.
    EXPECT_EQ(last().body, "Запись 09:13 не отправлена: сервер отклонил запись. ID: E621E1F8.");
    EXPECT_EQ(last().interruptionLevel, InterruptionLevel::timeSensitive);
    // Just one entry after three results: waiting for a connection and being sent are not
    // failures. The recorded text has its own wording, "не доставлена", and leaves out the ID.
    EXPECT_EQ(failures, std::vector<std::string>{"Запись 09:13 не доставлена: сервер отклонил запись"});
    EXPECT_EQ(added(), std::vector<std::string>(3, recordingID));
}

// A retry works from the user info alone, so the job id, start time, both audio paths and the
// duration must all survive the trip. The system audio path is passed as a filesystem path but
// stored as a plain string, like the microphone's.
TEST_F(NotificationManagerTest, AFailedProcessingBannerCarriesWhatARetryNeeds) {
    const auto job = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    const auto started = referenceDate() + 800'000'000s;
    manager->notifyTranscriptionFailed(started, "модель не загрузилась", job, "/r/a.caf",
                                       std::filesystem::path("/r/b.caf"), 61.5);
    // The same identifier that a delivery result for this job removes; if the two were built
    // differently, an outdated failure banner would stay on screen.
    EXPECT_EQ(center.addLog.back().identifier, "transcription-failed-" + job.toString());
    EXPECT_EQ(last().title, "Velnor — обработка не удалась");
    EXPECT_EQ(last().body, "Запись 09:13 не расшифрована. Аудио сохранено. Причина: модель не загрузилась.");
    EXPECT_EQ(last().categoryIdentifier, "TRANSCRIPTION_FAILED");
    EXPECT_EQ(last().userInfo, (NotificationUserInfo{{"jobId", job.toString()},
                                                     {"createdAt", secondsSince1970(started)},
                                                     {"micURL", "/r/a.caf"s},
                                                     {"systemURL", "/r/b.caf"s},
                                                     {"duration", 61.5}}));

    // Needs no job or recording, just the reason, which is set into the middle of the text. It is
    // expected to make no sound, since the recording and transcript are described as kept on disk.
    manager->notifyQueueUnwritable("нет места");
    EXPECT_EQ(last().title, "Velnor — очередь отправки недоступна");
    EXPECT_EQ(last().body,
              "Не удалось сохранить очередь отправки: нет места. Запись и расшифровка сохранены на "
              "диске, отправим позже. Проверьте свободное место и права на папку данных Velnor.");
    EXPECT_EQ(last().sound, NotificationSound::none);
}

} // namespace
} // namespace velnor::notiftest

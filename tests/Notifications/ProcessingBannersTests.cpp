/*
 * Drives the notification manager through its calls for given-up recordings, dictation and
 * updates, and checks what arrives at a scripted notification centre. One table compares the full
 * content of each banner; the tests after it cover what a table can't show: completion callbacks,
 * repeat windows, button answers and the withdrawal of an older banner. The manager, the centre,
 * the log and the mock clock come from the fixture and are shared within a test, so each step
 * builds on what earlier steps posted, and time moves only through `scheduler.advance`.
 */
#include "Notifications/Fixtures/NotificationManagerFixture.hpp"
#include "Services/Storage/RecordingIdentity.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace velnor::notiftest {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using GaveUp = NotificationPosting::GaveUpRecording;
using Notice = NotificationPosting::DictationNotice;

// 2023-11-14 22:13:20 UTC: 01:13 in Moscow.
const Date startedAt = *dateFromSecondsSince1970(1'700'000'000);

// Shared by the "installed" and "rolled back" cases, which differ in title but must give the same
// instructions. The literals are joined into one string, so the breaks inside a word or before a
// space matter: a space dropped at a seam would show up as a failed body comparison.
const std::string permissionsText =
    "macOS сбросила разрешения: выдайте заново «Микрофон», «Запись системного звука» и «Универсальный "
    "доступ» (Системные настройки → Конфиденциальность и безопасность; в списке выключите и снова включите "
    "Velnor). Без них не запишутся голоса собеседников и не заработает диктовка.";

// Builds a given-up recording in which only the attempt count, the last failure and the retry flag
// vary. The base name spells `startedAt` in Moscow time, which is why the expected texts say 01:13
// and not 22:13.
GaveUp gaveUp(int attempts, std::optional<std::string> lastFailure, bool retryable) {
    return {"2023-11-15_01-13-20",
            startedAt,
            "/r/2023-11-15_01-13-20-mic.caf",
            "/r/2023-11-15_01-13-20-system.caf",
            attempts,
            std::move(lastFailure),
            retryable};
}

// All cases post through one manager in table order, and only `addLog` is cleared between them.
// Whatever an earlier case leaves in the manager is still there for the later ones, so a new case
// or a new order can be affected by a repeat window that an earlier row opened.
TEST_F(NotificationManagerTest, ProcessingDictationAndUpdateBannersHaveTheirIdentifiersTopicsAndTexts) {
    const std::string gaveUpID = "transcription-failed-2023-11-15_01-13-20";
    const std::string gaveUpTitle = "Velnor — не удалось обработать запись";
    // Several rows pin a choice of wording. After "после", 5 and 12 take "попыток" but 21 takes
    // "попытки". An empty last reason drops the whole "Последняя причина" sentence, just as a
    // missing one does. Update notes are trimmed, and notes of nothing but whitespace fall back to
    // the "Нажмите «Обновить»" text. A blocked version with no version to return to mentions no
    // permissions even though the flag is true, and expects no category.
    const BannerCase cases[] = {
        {"given up, with a last reason",
         [](auto& m) { m.notifyRecordingGaveUp(gaveUp(5, "сервер молчит", true), {}); }, gaveUpID, gaveUpID,
         gaveUpTitle,
         "Запись 01:13 не обработана после 5 попыток, автоматически больше не повторяю. Аудио сохранено в "
         "папке записей. Последняя причина: сервер молчит.",
         timeSensitive, standard, "TRANSCRIPTION_FAILED"},
        {"given up, empty last reason, not retryable",
         [](auto& m) { m.notifyRecordingGaveUp(gaveUp(12, "", false), {}); }, gaveUpID, gaveUpID, gaveUpTitle,
         "Запись 01:13 не обработана после 12 попыток, автоматически больше не повторяю. Аудио сохранено в "
         "папке записей.",
         timeSensitive, standard},
        {"given up after 21 attempts",
         [](auto& m) { m.notifyRecordingGaveUp(gaveUp(21, std::nullopt, false), {}); }, gaveUpID, gaveUpID,
         gaveUpTitle,
         "Запись 01:13 не обработана после 21 попытки, автоматически больше не повторяю. Аудио сохранено в "
         "папке записей.",
         timeSensitive, standard},
        {"dictation unavailable",
         [&](auto& m) { m.notifyDictationUnavailable("Нет доступа к микрофону", now()); },
         "dictation-unavailable", "dictation-unavailable", "Velnor — диктовка недоступна",
         "Нет доступа к микрофону.", std::nullopt, standard},
        {"password field", [&](auto& m) { m.notifyDictationNotice(Notice::passwordField, now()); },
         "dictation-notice-passwordField", "dictation-notice-passwordField", "Диктовка",
         "Поле пароля — текст не вставлен.", std::nullopt, silent},
        {"no speech", [&](auto& m) { m.notifyDictationNotice(Notice::noSpeech, now()); },
         "dictation-notice-noSpeech", "dictation-notice-noSpeech", "Диктовка",
         "Речь не распознана — проверьте микрофон.", std::nullopt, silent},
        {"clip not written", [&](auto& m) { m.notifyDictationNotice(Notice::clipWriteFailed, now()); },
         "dictation-notice-clipWriteFailed", "dictation-notice-clipWriteFailed", "Диктовка остановлена",
         "Не удалось записать звук на диск — проверьте свободное место. Что успели записать, распознаём.",
         std::nullopt, silent},
        {"clip not recognised", [](auto& m) { m.notifyDictationRecognitionFailed("/d/clips/clip-7.caf"); },
         "dictation-failed-clip-7.caf", "dictation-failed", "Velnor — диктовка",
         "Не распознано, клип сохранён.", std::nullopt, silent, "DICTATION_FAILED"},
        {"text in the clipboard", [](auto& m) { m.notifyDictationInClipboard(); }, "dictation-clipboard",
         "dictation-clipboard", "Диктовка в буфере",
         "Активное окно сменилось, пока шло распознавание. Текст скопирован — вставьте его через ⌘V.", active,
         silent},
        {"update", [](auto& m) { m.notifyUpdateAvailable("2.4", "  Исправлены ошибки.\n", false); }, "update",
         "update-available", "2.4 — обновление Velnor", "Исправлены ошибки.", active, standard,
         "UPDATE_AVAILABLE"},
        {"mandatory update without notes", [](auto& m) { m.notifyUpdateAvailable("2.5", " \n\t\n", true); },
         "update", "update-available", "2.5 — важное обновление Velnor",
         "Нажмите «Обновить», чтобы установить.", timeSensitive, standard, "UPDATE_AVAILABLE"},
        {"blocked, roll-back costs the permissions",
         [](auto& m) { m.notifyVersionBlocked("2.4", "2.3", true); }, "update", "update-blocked",
         "В версии 2.4 найдена ошибка",
         "Рекомендуем вернуться к 2.3. После отката разрешения «Микрофон», «Запись системного звука» и "
         "«Универсальный доступ» придётся выдать заново; перед откатом закройте Системные настройки (⌘Q).",
         timeSensitive, standard, "VERSION_BLOCKED"},
        {"blocked with a roll-back", [](auto& m) { m.notifyVersionBlocked("2.4", "2.3", false); }, "update",
         "update-blocked", "В версии 2.4 найдена ошибка", "Рекомендуем вернуться к 2.3.", timeSensitive,
         standard, "VERSION_BLOCKED"},
        {"blocked, nothing to go back to", [](auto& m) { m.notifyVersionBlocked("2.4", std::nullopt, true); },
         "update", "update-blocked", "В версии 2.4 найдена ошибка",
         "Рекомендуем дождаться исправления или обратиться к администратору.", timeSensitive, standard},
        {"installed, permissions reset", [](auto& m) { m.notifyUpdateInstalled("2.4", true); },
         "update-installed", "update-permissions", "Velnor обновлён до 2.4", permissionsText, active, silent},
        {"rolled back, permissions reset", [](auto& m) { m.notifyVersionRolledBack("2.3", true); },
         "update-installed", "update-permissions", "Velnor возвращён к версии 2.3", permissionsText, active,
         silent},
        {"rolled back", [](auto& m) { m.notifyVersionRolledBack("2.3", false); }, "update", "update-rollback",
         "Velnor возвращён к версии 2.3", "Если что-то не так — обратитесь к администратору.", passive,
         silent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing here lets the size check below prove that this case posted exactly one banner.
        center.addLog.clear();
        c.post(*manager);
        // Stops the test on a mismatch, because `back()` on an empty log would be undefined
        // behaviour.
        ASSERT_EQ(center.addLog.size(), 1u);
        expectBanner(c, center.addLog.back());
        // The topic is read from the log, which is not cleared between cases, so the newest entry
        // is the one to compare. It can differ from the identifier: the failed clip is posted as
        // "dictation-failed-clip-7.caf" under the topic "dictation-failed".
        EXPECT_EQ(topicsOf("notifyPosted").back(), c.topic);
    }
}

// The job id is derived from the base name, so the test can compute the same id from
// "2023-11-15_01-13-20" and compare. The duration is expected to be 0.0, since the record built
// here passes no length.
TEST_F(NotificationManagerTest, AGivenUpBannerCarriesTheDerivedJobOnlyWhenItCanBeRetried) {
    manager->notifyRecordingGaveUp(gaveUp(5, std::nullopt, true), {});
    EXPECT_EQ(last().userInfo,
              (NotificationUserInfo{
                  {"jobId", RecordingIdentity::clientJobIDForBaseName("2023-11-15_01-13-20").toString()},
                  {"createdAt", 1'700'000'000.0},
                  {"micURL", "/r/2023-11-15_01-13-20-mic.caf"s},
                  {"systemURL", "/r/2023-11-15_01-13-20-system.caf"s},
                  {"duration", 0.0}}));
    // Without a retry both the user info and the category must be empty, so the banner offers no
    // action that would lack the data to carry it out.
    manager->notifyRecordingGaveUp(gaveUp(5, std::nullopt, false), {});
    EXPECT_TRUE(last().userInfo.empty());
    EXPECT_EQ(last().categoryIdentifier, "");
}

// The callback reports whether the banner was really shown, and it must run once per call even
// when nothing is posted. Three outcomes are traced in order: accepted gives true, an error from
// the centre gives false, and a busy user gives false.
TEST_F(NotificationManagerTest, AGivenUpRecordingCountsAsToldOnlyOnceTheCentreShowedIt) {
    std::vector<bool> told;
    auto tell = [&](bool value) { told.push_back(value); };
    manager->notifyRecordingGaveUp(gaveUp(5, std::nullopt, true), tell);
    // The centre still logs a request that it then answers with this error, which is why two
    // entries are expected below for one successful banner.
    center.addError = Error("refused", "UNErrorDomain", 1);
    manager->notifyRecordingGaveUp(gaveUp(5, std::nullopt, true), tell);
    center.addError.reset();
    busy = true; // not held back: refused while the user is busy
    manager->notifyRecordingGaveUp(gaveUp(5, std::nullopt, true), tell);
    EXPECT_EQ(told, (std::vector<bool>{true, false, false}));
    // The third call never got as far as the centre, and the empty deferred list shows that it was
    // dropped and not kept for later.
    EXPECT_EQ(center.addLog.size(), 2u);
    EXPECT_TRUE(manager->deferredIdentifiers().empty());
}

// The limit is 240 characters as a reader sees them. Here that means 480 scalars or 720 UTF-8
// bytes; counting scalars would keep 120 letters, and counting bytes would keep 80. The exact
// comparison also shows that no ellipsis is added.
TEST_F(NotificationManagerTest, UpdateNotesAreCutAtWholeCharacters) {
    std::string notes;
    for (int i = 0; i < 500; ++i)
        notes += "e\u0301"; // a letter with a combining accent: one character, two scalars
    manager->notifyUpdateAvailable("3.0", notes, false);
    std::string expected;
    for (int i = 0; i < 240; ++i)
        expected += "e\u0301";
    EXPECT_EQ(last().body, expected);
}

TEST_F(NotificationManagerTest, DictationWindowsHoldBackRepeats) {
    // The gate refuses the first (launch budget used up), and its window still counts.
    manager->noteLaunchStarted(now());
    // Uses up the launch budget, so the dictation banner that follows is refused by the gate and
    // not by its own window.
    manager->notifyRequiresPairing();
    EXPECT_FALSE(manager->notifyDictationUnavailable("Нет доступа", now()));
    scheduler.advance(30s);
    EXPECT_FALSE(manager->notifyDictationUnavailable("Нет доступа", now())) << "inside its 600 s";
    // Now 601 s after the first attempt but only 571 s after the second. The banner passes, so the
    // window runs from the first attempt and a held-back repeat does not extend it.
    scheduler.advance(571s);
    EXPECT_TRUE(manager->notifyDictationUnavailable("Нет доступа", now()));

    EXPECT_TRUE(manager->notifyDictationNotice(Notice::passwordField, now()));
    scheduler.advance(20s);
    EXPECT_FALSE(manager->notifyDictationNotice(Notice::passwordField, now()));
    EXPECT_TRUE(manager->notifyDictationNotice(Notice::noSpeech, now())) << "each notice has its own window";
    // The password notice was shown 31 s ago and refused 11 s ago. It passes now, so here too the
    // refused repeat did not restart the window.
    scheduler.advance(11s);
    EXPECT_TRUE(manager->notifyDictationNotice(Notice::passwordField, now()));
    // The no-speech notice was shown 311 s ago, counting the 11 s above, and is still held back.
    // Its window is therefore much longer than that of the password notice; six more minutes make
    // 671 s, which is enough.
    scheduler.advance(5min);
    EXPECT_FALSE(manager->notifyDictationNotice(Notice::noSpeech, now())) << "5 minutes after the last";
    scheduler.advance(6min);
    EXPECT_TRUE(manager->notifyDictationNotice(Notice::noSpeech, now())) << "11 minutes after the last";
}

// Answers one offer in four ways, then checks how long "later" keeps the same version quiet.
TEST_F(NotificationManagerTest, UpdateLaterSnoozesTheOfferForADay) {
    int later = 0, updateNow = 0;
    manager->onUpdateLater.set([&] { ++later; });
    manager->onUpdateNow.set([&] { ++updateNow; });
    manager->notifyUpdateAvailable("2.4", "", false);
    auto offer = center.addLog.back();
    // Feeds the posted request back as a user's response, with an action identifier and a
    // completion that does nothing.
    auto answer = [&](std::string action) {
        manager->didReceive({{now(), offer}, std::move(action)}, [] {});
    };
    answer(std::string(NotificationResponse::defaultActionIdentifier));
    answer("UPDATE_NOW");
    // Dismissing must not count as either answer: `updateNow` stays at 2, from the plain tap and
    // the button.
    answer(std::string(NotificationResponse::dismissActionIdentifier));
    EXPECT_EQ(updateNow, 2);
    answer("UPDATE_LATER");
    EXPECT_EQ(later, 1);
    // One entry after four answers shows that only "UPDATE_LATER" started the snooze.
    EXPECT_EQ(topicsOf("notifySnoozed"), std::vector<std::string>{"update-available"});

    center.addLog.clear();
    // One minute short of a day the offer is still held back; two minutes later, at 24 h 1 min, it
    // is posted again.
    scheduler.advance(23h + 59min);
    manager->notifyUpdateAvailable("2.4", "", false);
    EXPECT_TRUE(center.addLog.empty());
    scheduler.advance(2min);
    manager->notifyUpdateAvailable("2.4", "", false);
    EXPECT_EQ(center.addLog.size(), 1u);
}

TEST_F(NotificationManagerTest, ThePermissionsNoteReplacesTheUpdateBanner) {
    // Returns true although no banner is added, so callers can't read true as proof that something
    // was shown.
    EXPECT_TRUE(manager->notifyUpdateInstalled("2.4", false));
    EXPECT_TRUE(center.addLog.empty()) << "nothing to tell";

    // Not live: nothing to withdraw, nothing logged.
    EXPECT_TRUE(manager->notifyUpdateInstalled("2.4", true));
    EXPECT_TRUE(log.events("notifyWithdrawn").empty());

    manager->notifyUpdateAvailable("2.5", "", false);
    ASSERT_TRUE(manager->isLive("update"));
    // The permissions note goes out as "update-installed" while the live offer is "update". With
    // different identifiers the centre would keep both, so the manager has to withdraw the offer
    // itself.
    EXPECT_TRUE(manager->notifyVersionRolledBack("2.4", true));
    EXPECT_FALSE(center.delivered.contains("update"));
    // Counts withdrawals since the start of the test, and guards the `[0]` access on the next
    // line.
    ASSERT_EQ(log.events("notifyWithdrawn").size(), 1u);
    EXPECT_EQ(log.events("notifyWithdrawn")[0].context->at("reason"), "replacedByPermissionsBanner");
    EXPECT_TRUE(center.delivered.contains("update-installed"));
}

// The last two digits are decisive first: 11 to 14 take "расшифровок". Otherwise the last digit
// chooses: 1 gives "расшифровка", 2 to 4 give "расшифровки", the rest "расшифровок". So 101 is
// singular in form while 111 is not, although both end in 1.
TEST_F(NotificationManagerTest, TranscriptsWordFollowsRussianPlurals) {
    const std::pair<int, const char*> cases[] = {
        {0, "расшифровок"},   {1, "расшифровка"},   {2, "расшифровки"},   {4, "расшифровки"},
        {5, "расшифровок"},   {11, "расшифровок"},  {12, "расшифровок"},  {14, "расшифровок"},
        {21, "расшифровка"},  {22, "расшифровки"},  {25, "расшифровок"},  {101, "расшифровка"},
        {104, "расшифровки"}, {111, "расшифровок"}, {112, "расшифровок"},
    };
    for (const auto& [count, word] : cases)
        EXPECT_EQ(NotificationManager::transcriptsWord(count), word) << count;
}

} // namespace
} // namespace velnor::notiftest

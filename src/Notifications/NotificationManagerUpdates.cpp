// The update banners: an update offered, a version blocked, installed or rolled back, the permissions
// note, the snooze.

#include "Notifications/NotificationManager.hpp"
#include "Notifications/NotificationManagerInternal.hpp"
#include "Support/Text.hpp"

#include <cstddef>

namespace velnor {

using namespace notification_manager;

namespace {

// Covers an update from the offer to the note after installing. The offer, the blocked version and
// the rollback share this identifier but have separate topics, so the gate judges them separately
// while one withdrawal reaches whichever is shown. The permissions note has its own identifier,
// because it withdraws the shared one and has to remain. Answers arrive through didReceive by
// category, and a postponed offer ends in the snooze at the bottom.
constexpr std::string_view updateID = "update";
// Used both for posting and for the snooze; with two different strings, "later" would not hold
// back the next offer.
constexpr std::string_view updateAvailableTopic = "update-available";
constexpr std::string_view permissionsText =
    "macOS сбросила разрешения: выдайте заново «Микрофон», «Запись системного звука» и «Универсальный "
    "доступ» (Системные настройки → Конфиденциальность и безопасность; в списке выключите и снова включите "
    "Velnor). Без них не запишутся голоса собеседников и не заработает диктовка.";
// Counted in user-perceived characters after trimming, so outer blanks do not use up the limit.
constexpr std::size_t updateNotesLength = 240;

} // namespace

void NotificationManager::notifyUpdateAvailable(const std::string& version, const std::string& notes,
                                                bool mandatory) {
    // Cut by user-perceived characters, so a letter is never split.
    auto body = text::graphemePrefix(text::trimmed(notes), updateNotesLength);
    // Notes made of blanks alone are empty after trimming and get this hint too.
    if (body.empty())
        body = "Нажмите «Обновить», чтобы установить.";
    // A mandatory update differs in title and urgency only; it passes through the same gate and
    // has the same answers.
    postNow(std::string(updateID), std::string(updateAvailableTopic),
            {version + (mandatory ? " — важное обновление Velnor" : " — обновление Velnor"), body,
             NotificationSound::standard,
             mandatory ? InterruptionLevel::timeSensitive : InterruptionLevel::active,
             std::string(updateAvailableCategory)},
            std::nullopt, false, clock_.now());
}

void NotificationManager::notifyVersionBlocked(const std::string& current,
                                               const std::optional<std::string>& rollbackTo,
                                               bool permissionsReset) {
    Banner banner{"В версии " + current + " найдена ошибка",
                  "Рекомендуем дождаться исправления или обратиться к администратору.",
                  NotificationSound::standard, InterruptionLevel::timeSensitive};
    // Only a known target makes a rollback possible. Without one the banner keeps its general
    // advice, gets no category, and permissionsReset has no effect.
    if (rollbackTo) {
        banner.body = "Рекомендуем вернуться к " + *rollbackTo + ".";
        if (permissionsReset)
            banner.body += " После отката разрешения «Микрофон», «Запись системного звука» и «Универсальный "
                           "доступ» придётся выдать заново; перед откатом закройте Системные настройки (⌘Q).";
        banner.category = versionBlockedCategory;
    }
    postNow(std::string(updateID), "update-blocked", banner, std::nullopt, false, clock_.now());
}

bool NotificationManager::notifyUpdateInstalled(const std::string& version, bool permissionsReset) {
    // Returns true without posting when permissions were kept, as there is nothing to tell.
    // Otherwise the result is that of the note, and false means the gate refused it.
    return !permissionsReset || postPermissionsNote("Velnor обновлён до " + version);
}

bool NotificationManager::notifyVersionRolledBack(const std::string& version, bool permissionsReset) {
    const auto title = "Velnor возвращён к версии " + version;
    // The permissions note replaces the plain rollback banner, with the rollback named in its
    // title, so the user gets one banner and not two.
    if (permissionsReset)
        return postPermissionsNote(title);
    return postNow(std::string(updateID), "update-rollback",
                   {title, "Если что-то не так — обратитесь к администратору.", NotificationSound::none,
                    InterruptionLevel::passive},
                   std::nullopt, false, clock_.now());
}

bool NotificationManager::postPermissionsNote(const std::string& title) {
    const std::string topic = "update-permissions";
    // Asked before the withdrawal below: a refused note must not remove the offer and leave
    // nothing in its place.
    if (!mayPost(topic, std::nullopt, clock_.now(), false))
        return false;
    Banner banner{title, std::string(permissionsText), NotificationSound::none, InterruptionLevel::active};
    // The note says more than an update offer still shown, and outlives it.
    withdraw(std::string(updateID), std::string(updateID), "replacedByPermissionsBanner", false);
    add("update-installed", topic, banner.content(), std::nullopt, true);
    return true;
}

void NotificationManager::snoozeUpdateBanner() {
    // Snoozes the topic before onUpdateLater runs, so an offer posted from that callback already
    // meets the snooze.
    throttle_.snooze(std::string(updateAvailableTopic), 24, clock_.now());
    logNotification("notifySnoozed", {{"topic", std::string(updateAvailableTopic)}});
    call(onUpdateLater);
}

} // namespace velnor

#include "Services/Housekeeping/AudioRetentionScheduler.hpp"

namespace velnor {

std::string AudioRetentionScheduler::migrationNotice(std::optional<Date> graceUntil, const TimeZone& zone) {
    std::string text = "Аудио старше 30 дней теперь удаляется — после того, "
                       "как расшифровка отправлена на сервер. Расшифровки остаются.";
    if (graceUntil)
        text += " Первая очистка — не раньше " + formatDate(*graceUntil, "d MMMM yyyy", zone, "ru_RU") + ".";
    text += " Изменить срок: Настройки → Хранение.";
    return text;
}

} // namespace velnor

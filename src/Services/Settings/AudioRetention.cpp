/*
 * Maps each audio retention choice to its stored text, Russian wording and day limit, and works
 * out which choice applies at launch. Reading a stored text searches the same table that writes
 * it, and both the explanation and the migration notice take their number of days from one
 * function. Resolution prefers a readable stored choice, then the older keep-audio flag, then the
 * 30-day default. Nothing here keeps state or writes settings; the result's flags tell the caller
 * what is left to do.
 */
#include "Services/Settings/AudioRetention.hpp"

#include "Support/Dates.hpp"

namespace velnor {

std::string_view toString(AudioRetention retention) {
    switch (retention) {
    case AudioRetention::days7:
        return "days7";
    case AudioRetention::days30:
        return "days30";
    case AudioRetention::days90:
        return "days90";
    case AudioRetention::forever:
        return "forever";
    case AudioRetention::deleteAfterProcessing:
        return "deleteAfterProcessing";
    }
    // Reached only by a value outside the enum, such as one made by a cast; the fallback is a text
    // that reads back.
    return "days30";
}

std::optional<AudioRetention> audioRetentionFromString(std::string_view text) {
    // A choice left out of allAudioRetentions would still be written by toString() but not be read
    // back here.
    for (AudioRetention retention : allAudioRetentions)
        if (toString(retention) == text)
            return retention;
    return std::nullopt;
}

std::string_view title(AudioRetention retention) {
    switch (retention) {
    case AudioRetention::days7:
        return "7 дней";
    case AudioRetention::days30:
        return "30 дней (по умолчанию)";
    case AudioRetention::days90:
        return "90 дней";
    case AudioRetention::forever:
        return "Всегда";
    case AudioRetention::deleteAfterProcessing:
        return "Не хранить после обработки";
    }
    return "";
}

// None covers two opposite choices, keeping audio forever and deleting it at once, so a caller
// that gets none must look at the choice itself, as explanation() does.
std::optional<int> days(AudioRetention retention) {
    switch (retention) {
    case AudioRetention::days7:
        return 7;
    case AudioRetention::days30:
        return 30;
    case AudioRetention::days90:
        return 90;
    case AudioRetention::forever:
    case AudioRetention::deleteAfterProcessing:
        return std::nullopt;
    }
    return std::nullopt;
}

std::string explanation(AudioRetention retention) {
    if (const auto limit = days(retention))
        return "Аудио встречи удаляется через " + std::to_string(*limit) +
               " дней после записи, но только когда расшифровка "
               "уже отправлена на сервер. Расшифровки не удаляются никогда. "
               "Очистка идёт при запуске Velnor и раз в сутки.";
    if (retention == AudioRetention::forever)
        return "Аудио не удаляется само. Расшифровки тоже остаются.";
    return "Аудио удаляется сразу после отправки расшифровки. Уже сохранённое аудио не трогается. "
           "Расшифровки остаются.";
}

std::string audioRetentionDateText(Date date, const TimeZone& zone) {
    return formatDate(date, "dd.MM.yy", zone, "ru_RU");
}

std::string audioRetentionMigrationNotice(std::optional<Date> graceUntil, const TimeZone& zone) {
    // The dereference relies on days() giving days30 a limit; without one it would be undefined
    // behaviour.
    std::string text = "Аудио старше " + std::to_string(*days(AudioRetention::days30)) +
                       " дней теперь удаляется — после того, как расшифровка отправлена на сервер. "
                       "Расшифровки остаются.";
    if (graceUntil)
        text += " Первая очистка — не раньше " + audioRetentionDateText(*graceUntil, zone) + ".";
    text += " Изменить срок: Настройки → Хранение.";
    return text;
}

bool keepsAudioAfterProcessing(AudioRetention retention) {
    return retention != AudioRetention::deleteAfterProcessing;
}

AudioRetentionResolution resolveAudioRetention(std::optional<std::string_view> stored,
                                               std::optional<bool> legacyKeepAudio, bool installLooksUsed) {
    // An unreadable text such as "days14" does not end the search: it falls through and is treated
    // like a missing one.
    if (stored)
        if (auto retention = audioRetentionFromString(*stored))
            return {*retention, false, false};
    // An empty optional equals neither false nor true, so an absent flag passes both tests and
    // reaches the last return.
    if (legacyKeepAudio == false)
        return {AudioRetention::deleteAfterProcessing, true, false};
    if (legacyKeepAudio == true)
        return {AudioRetention::days30, true, true};
    return {AudioRetention::days30, true, installLooksUsed};
}

} // namespace velnor

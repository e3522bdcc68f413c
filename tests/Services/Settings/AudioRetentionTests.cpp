/*
 * Fixes the choices for how long meeting audio is kept, along with the texts that explain them.
 * Each choice has a stored name that reads back to it, a day limit where one applies, and a flag
 * for whether audio outlives processing. A second part checks the notice about the first clean-up,
 * whose date depends on the user's time zone.
 */
#include "Services/Settings/AudioRetention.hpp"
#include "Support/Dates.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

TEST(AudioRetentionTest, ChoicesTitlesLimitsAndExplanations) {
    struct Row {
        AudioRetention retention;
        const char* raw;
        const char* title;
        // Empty for both "forever" and "deleteAfterProcessing", which mean opposite things. The
        // day limit alone cannot tell them apart; keepsAudio does.
        std::optional<int> days;
        bool keepsAudio;
    };
    const Row rows[] = {
        {AudioRetention::days7, "days7", "7 дней", 7, true},
        {AudioRetention::days30, "days30", "30 дней (по умолчанию)", 30, true},
        {AudioRetention::days90, "days90", "90 дней", 90, true},
        {AudioRetention::forever, "forever", "Всегда", std::nullopt, true},
        {AudioRetention::deleteAfterProcessing, "deleteAfterProcessing", "Не хранить после обработки",
         std::nullopt, false},
    };
    // Rows are matched to allAudioRetentions by index, so the table has to follow the order of
    // that list.
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        EXPECT_EQ(allAudioRetentions[i], row.retention);
        EXPECT_EQ(id(row.retention), row.raw);
        EXPECT_EQ(audioRetentionFromString(row.raw), row.retention);
        EXPECT_EQ(title(row.retention), row.title);
        EXPECT_EQ(days(row.retention), row.days);
        EXPECT_EQ(keepsAudioAfterProcessing(row.retention), row.keepsAudio);
    }
    // Stored names match exactly: other case, a trailing space or empty text gives no choice, and
    // the caller has to decide what to use.
    for (const char* other : {"Days30", "monthly", "", "days30 "})
        EXPECT_EQ(audioRetentionFromString(other), std::nullopt) << other;

    EXPECT_EQ(
        explanation(AudioRetention::days30),
        "Аудио встречи удаляется через 30 дней после записи, но только когда расшифровка уже отправлена на "
        "сервер. Расшифровки не удаляются никогда. Очистка идёт при запуске Velnor и раз в сутки.");
    EXPECT_EQ(explanation(AudioRetention::forever), "Аудио не удаляется само. Расшифровки тоже остаются.");
    EXPECT_EQ(
        explanation(AudioRetention::deleteAfterProcessing),
        "Аудио удаляется сразу после отправки расшифровки. Уже сохранённое аудио не трогается. Расшифровки "
        "остаются.");
}

TEST(AudioRetentionTest, TheNoticeNamesTheFirstCleanUpInTheUsersZone) {
    const auto moscow = *TimeZone::named("Europe/Moscow");
    // 21:30 UTC on 11 March is already 12 March in Moscow.
    const Date grace = *parseIso8601("2025-03-11T21:30:00Z");
    // Noon UTC is 15:00 in Moscow, so the day does not shift. The format is fixed as day, month
    // and two-digit year.
    EXPECT_EQ(audioRetentionDateText(*parseIso8601("2025-03-05T12:00:00Z"), moscow), "05.03.25");
    EXPECT_EQ(
        audioRetentionMigrationNotice(grace, moscow),
        "Аудио старше 30 дней теперь удаляется — после того, как расшифровка отправлена на сервер. "
        "Расшифровки остаются. Первая очистка — не раньше 12.03.25. Изменить срок: Настройки → Хранение.");
    // Without a date the sentence about the first clean-up disappears entirely, leaving no gap or
    // placeholder.
    EXPECT_EQ(audioRetentionMigrationNotice(std::nullopt, moscow),
              "Аудио старше 30 дней теперь удаляется — после того, как расшифровка отправлена на сервер. "
              "Расшифровки остаются. Изменить срок: Настройки → Хранение.");
}

} // namespace
} // namespace velnor

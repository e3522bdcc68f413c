/*
 * Pins the fixed facts about each permission kind, the short texts built from missing kinds, and
 * the flags remembered per kind. The raw names tie these together: they convert to and from the
 * enum and also end the defaults keys of the history. Marking writes a flag under such a key,
 * reading accepts only a true boolean there, and forgetting removes both flags of a kind. The
 * texts depend only on the count or list passed in.
 */
#include "Permissions/PermissionHistory.hpp"
#include "Permissions/PermissionKind.hpp"
#include "Permissions/PermissionsSummary.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using Kind = PermissionKind;
using Requirement = PermissionRequirement;

TEST(PermissionKindTest, EachKindHasItsRawValuePaneServicesAndRequirements) {
    struct Row {
        Kind kind;
        const char* raw;
        const char* title;
        SystemSettingsPane pane;
        std::vector<TCCService> services;
        Requirement withDictation;
        Requirement withoutDictation;
        const char* requiredLabel;
    };
    // Accessibility is the one row whose requirement depends on dictation: required with it,
    // optional without it, and its required label names that reason. Notifications have no TCC
    // service, so the list is empty.
    const Row rows[] = {
        {Kind::microphone,
         "microphone",
         "Микрофон",
         SystemSettingsPane::microphone,
         {TCCService::microphone},
         Requirement::required,
         Requirement::required,
         "обязательно"},
        {Kind::systemAudio,
         "systemAudio",
         "Запись системного звука",
         SystemSettingsPane::systemAudio,
         {TCCService::audioCapture},
         Requirement::required,
         Requirement::required,
         "обязательно"},
        {Kind::accessibility,
         "accessibility",
         "Универсальный доступ",
         SystemSettingsPane::accessibility,
         {TCCService::accessibility},
         Requirement::required,
         Requirement::optional,
         "обязательно: диктовка включена"},
        {Kind::automation,
         "automation",
         "Автоматизация браузеров",
         SystemSettingsPane::automation,
         {TCCService::appleEvents},
         Requirement::optional,
         Requirement::optional,
         "обязательно"},
        {Kind::notifications,
         "notifications",
         "Уведомления",
         SystemSettingsPane::notifications,
         {},
         Requirement::recommended,
         Requirement::recommended,
         "обязательно"},
    };
    // Stops the test on a mismatch, because the loop uses one index for both lists.
    ASSERT_EQ(std::size(rows), allPermissionKinds.size());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        EXPECT_EQ(allPermissionKinds[i], row.kind) << "the order of every list";
        EXPECT_EQ(toString(row.kind), row.raw);
        EXPECT_EQ(permissionKindFromString(row.raw), row.kind);
        EXPECT_EQ(title(row.kind), row.title);
        EXPECT_EQ(pane(row.kind), row.pane) << row.raw;
        EXPECT_EQ(tccServices(row.kind), row.services) << row.raw;
        EXPECT_EQ(requirement(row.kind, true), row.withDictation) << row.raw;
        EXPECT_EQ(requirement(row.kind, false), row.withoutDictation) << row.raw;
        // The label follows from the requirement passed in, not from the kind's own one, so even
        // automation, which is optional in both modes, has a required label to check.
        EXPECT_EQ(label(Requirement::required, row.kind), row.requiredLabel);
        EXPECT_EQ(label(Requirement::recommended, row.kind), "рекомендуется");
        EXPECT_EQ(label(Requirement::optional, row.kind), "по желанию");
    }
    // Raw values match exactly: a capital letter, an empty string, a trailing space or a lowercase
    // "a" in systemAudio gives no kind.
    for (const char* other : {"Microphone", "", "microphone ", "systemaudio"})
        EXPECT_EQ(permissionKindFromString(other), std::nullopt) << other;
    EXPECT_EQ(title(PermissionAction::request), "Разрешить");
    EXPECT_EQ(title(PermissionAction::check), "Проверить");
    EXPECT_EQ(title(PermissionAction::openSettings), "Открыть настройки");
}

TEST(PermissionsSummaryTest, TheMenuTitleCountsAndTheIncompleteLineNamesWhatWillNotWork) {
    // A count of zero or less gives no title at all, so the menu needs no check of its own.
    EXPECT_EQ(PermissionsSummary::menuTitle(0), std::nullopt);
    EXPECT_EQ(PermissionsSummary::menuTitle(-2), std::nullopt);
    EXPECT_EQ(PermissionsSummary::menuTitle(1),
              std::optional<std::string>("⚠️ Разрешения: не выдано 1"));

    struct Case {
        std::vector<Kind> missing;
        std::optional<std::string> line;
    };
    // Names keep the order of the input: system audio stays ahead of the microphone although the
    // full list has them the other way round. Microphone and system audio together add the note on
    // incomplete recordings once, accessibility adds the one on dictation, and both notes are
    // joined by a comma. Automation and notifications add none.
    const Case cases[] = {
        {{}, std::nullopt},
        {{Kind::notifications}, "Не выдано: Уведомления"},
        {{Kind::automation}, "Не выдано: Автоматизация браузеров"},
        {{Kind::systemAudio, Kind::microphone},
         "Не выдано: Запись системного звука, Микрофон — записи будут неполными"},
        {{Kind::microphone, Kind::accessibility},
         "Не выдано: Микрофон, Универсальный доступ — записи будут неполными, диктовка не заработает"},
        {{Kind::accessibility}, "Не выдано: Универсальный доступ — диктовка не заработает"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PermissionsSummary::incompleteLine(c.missing), c.line) << c.missing.size();
}

TEST(PermissionHistoryTest, FlagsAreKeptPerKindReadStrictlyAndForgottenTogether) {
    UserDefaults defaults("permission-history-tests", std::make_shared<InMemoryDefaultsStore>());
    PermissionHistory history(defaults);
    history.forget(Kind::microphone); // never marked: harmless
    EXPECT_FALSE(history.wasGranted(Kind::microphone));

    // The two flags live under separate keys, and marking accessibility must leave the microphone
    // unmarked.
    history.markGranted(Kind::accessibility);
    history.markRequested(Kind::accessibility);
    EXPECT_EQ(defaults.object("permissions.everGranted.accessibility"), DefaultsValue(true));
    EXPECT_EQ(defaults.object("permissions.requested.accessibility"), DefaultsValue(true));
    EXPECT_FALSE(history.wasGranted(Kind::microphone));

    // A value of another type is no flag, and marking replaces it.
    defaults.set("permissions.everGranted.microphone", std::int64_t{1});
    defaults.set("permissions.requested.microphone", std::string("YES"));
    // The integer 1 and the string YES would pass a lenient boolean conversion; here both read as
    // not set.
    EXPECT_FALSE(history.wasGranted(Kind::microphone));
    EXPECT_FALSE(history.wasRequested(Kind::microphone));
    history.markGranted(Kind::microphone);
    EXPECT_EQ(defaults.object("permissions.everGranted.microphone"), DefaultsValue(true));

    // Forgetting removes the keys instead of storing false, and it touches only the kind given, so
    // the microphone flag marked above survives.
    history.forget(Kind::accessibility);
    EXPECT_EQ(defaults.object("permissions.everGranted.accessibility"), std::nullopt);
    EXPECT_EQ(defaults.object("permissions.requested.accessibility"), std::nullopt);
    EXPECT_TRUE(history.wasGranted(Kind::microphone));
}

} // namespace
} // namespace velnor

/*
 * Checks the texts that the storage part of the menu shows: which reason for being busy is named
 * first, and how a notice and a fallback reason become two menu items. The rules are tested as
 * plain function calls, with tables that pair an input with the expected text. The last test goes
 * through the delegate instead, handing it a notice and a fallback reason and reading back the
 * items it then holds.
 */
#include "App/AppDelegate.hpp"
#include "Support/Fixtures/TestApp.hpp"
#include "Support/Text.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using StorageHooks::BusyState;
using StorageHooks::MenuItem;
using StorageHooks::Notice;

TEST(StorageHooks, BusyReasonTakesTheFirstThatApplies) {
    EXPECT_EQ(StorageHooks::busyReason({}), std::nullopt);

    // Each flag alone, and then with every later flag set too: the earlier one always wins.
    struct Case {
        bool BusyState::*flag;
        const char* reason;
    };
    // The row order is itself the expected priority, so a new flag belongs at its own rank, not
    // simply at the end. In the last row the inner loop adds nothing and both checks see the same
    // state.
    const Case order[] = {
        {&BusyState::recording, "идёт запись встречи"},
        {&BusyState::startingRecording, "запись встречи запускается"},
        {&BusyState::stoppingRecording, "запись встречи останавливается"},
        {&BusyState::processingJobs, "идёт обработка записей"},
        {&BusyState::deliveringQueues, "отправляются записи на сервер"},
        {&BusyState::retentionRunning, "идёт очистка старого аудио"},
    };
    for (std::size_t i = 0; i < std::size(order); ++i) {
        SCOPED_TRACE(order[i].reason);
        BusyState alone;
        alone.*order[i].flag = true;
        EXPECT_EQ(StorageHooks::busyReason(alone), order[i].reason);

        BusyState withLater = alone;
        for (std::size_t j = i + 1; j < std::size(order); ++j)
            withLater.*order[j].flag = true;
        EXPECT_EQ(StorageHooks::busyReason(withLater), order[i].reason);
    }
}

std::string repeat(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

TEST(StorageHooks, NoticeTitleRules) {
    // "й" written as и + combining breve is one character of two scalars; an emoji flag is one
    // character of two scalars as well.
    const std::string decomposed = "и\u0306";
    const std::string flag = "\U0001F1F7\U0001F1FA";
    struct Case {
        const char* name;
        Notice notice;
        std::string title;
    };
    // The limit is 70 characters as a reader sees them. 71 decomposed letters are 142 scalars and
    // 284 bytes, yet lose just one character, while 70 flags, 560 bytes, are left alone. A CR LF
    // pair gives one space, not two.
    const Case cases[] = {
        {"plain result", {"Папка записей: ~/Записи.", false}, "Папка записей: ~/Записи."},
        {"problem gets the sign", {"Не удалось перенести записи", true}, "⚠ Не удалось перенести записи"},
        {"line breaks become spaces", {"a\nb\r\nc\rd\u2028e", false}, "a b c d e"},
        {"70 characters stay whole", {repeat("я", 70), false}, repeat("я", 70)},
        {"71 characters are cut", {repeat("я", 71), false}, repeat("я", 70) + "…"},
        {"the sign is not counted", {repeat("x", 80), true}, "⚠ " + repeat("x", 70) + "…"},
        {"characters, not bytes or scalars", {repeat(decomposed, 71), false}, repeat(decomposed, 70) + "…"},
        {"emoji are one character", {repeat(flag, 70), false}, repeat(flag, 70)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto items = StorageHooks::menuItems(c.notice, std::nullopt);
        // The third field keeps the notice as it came in, with its line breaks, full length and no
        // sign; only the title is shaped.
        EXPECT_EQ(items.notice, (MenuItem{true, c.title, c.notice.text}));
        EXPECT_FALSE(items.fallback.visible);
    }
}

TEST(StorageHooks, FallbackItemAndHiddenItems) {
    auto items = StorageHooks::menuItems(std::nullopt, "нет доступа к папке");
    EXPECT_FALSE(items.notice.visible);
    EXPECT_EQ(items.fallback, (MenuItem{true, "⚠ Папка записей недоступна — запись идёт в папку по умолчанию",
                                        "нет доступа к папке"}));

    EXPECT_EQ(StorageHooks::menuItems(std::nullopt, std::nullopt), StorageHooks::MenuItems{});
}

TEST(StorageHooks, DelegateShowsTheLatestItems) {
    TestApp app;
    Executor::RunningScope onMain(&app.mainQueue);
    AppDelegate& delegate = app.environment.makeDelegate();

    delegate.refreshStorageMenuItems(Notice{"Готово", false}, "резерв");
    EXPECT_EQ(delegate.storageMenuItems().notice.title, "Готово");
    EXPECT_TRUE(delegate.storageMenuItems().fallback.visible);

    // Both arguments replace what was there, so an empty refresh hides the two items shown before.
    delegate.refreshStorageMenuItems(std::nullopt, std::nullopt);
    EXPECT_EQ(delegate.storageMenuItems(), StorageHooks::MenuItems{});
}

} // namespace
} // namespace velnor

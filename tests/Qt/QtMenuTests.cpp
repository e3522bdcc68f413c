/*
 * These tests check that Qt menus and the status item mirror the platform-neutral Menu and
 * StatusItem models. The model is changed through its setters, and the Qt actions are then read
 * back, mostly at once and without running the scheduler. Choosing a row goes the other way: Qt's
 * trigger only queues the row's action on the manual scheduler, so nothing is counted until
 * runUntilIdle. Hidden rows keep their QAction, which is why the tests can address rows by a fixed
 * position.
 */
#include "Platform/Menu.hpp"
#include "Platform/Qt/QtImages.hpp"
#include "Platform/Qt/QtMenu.hpp"
#include "Platform/Qt/QtPasteboard.hpp"
#include "Platform/Qt/QtStatusItem.hpp"
#include "Platform/StatusItem.hpp"
#include "Qt/Fixtures/QtTestApp.hpp"
#include "Support/ManualScheduler.hpp"
#include "Views/MenuBarIcon.hpp"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QToolButton>
#include <QWidget>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace velnor {
namespace {

using testing::qtTestApp;
using testing::saveRender;

// The rows of the status menu that show the most kinds of row: an inert status line, hidden warnings,
// key hints with two modifiers, a hidden submenu, separators.
struct StatusMenu {
    // The rows that tests change later are kept as members. Their actions capture this and count
    // into chosen, so a StatusMenu must stay where it was built for as long as its rows can run.
    std::shared_ptr<Menu> menu = std::make_shared<Menu>();
    std::shared_ptr<MenuItem> statusLine = MenuItem::make("Velnor");
    std::shared_ptr<MenuItem> lastFailure =
        MenuItem::make("", [this](MenuItem&) { ++chosen["lastFailure"]; });
    std::shared_ptr<MenuItem> record = MenuItem::make(
        "Начать запись", [this](MenuItem&) { ++chosen["record"]; }, KeyEquivalent{"r", true, true});
    std::shared_ptr<MenuItem> pause = MenuItem::make(
        "Пауза", [this](MenuItem&) { ++chosen["pause"]; }, KeyEquivalent{"p", true, true});
    std::shared_ptr<MenuItem> history = MenuItem::make("История диктовок");
    std::map<std::string, int> chosen;
    int opened = 0;

    StatusMenu() {
        lastFailure->setHidden(true);
        pause->setHidden(true);
        history->setSubmenu(std::make_shared<Menu>());
        history->setHidden(true);
        // The order fixes the positions used below: 0 status line, 1 last failure, 2 separator, 3
        // record, 4 pause, 5 history, 6 separator, 7 settings, 8 quit. Inserting a row shifts the
        // indexes 4 and 5 and the expected row counts.
        for (const auto& item :
             {statusLine, lastFailure, MenuItem::separator(), record, pause, history, MenuItem::separator(),
              MenuItem::make(
                  "Настройки...", [this](MenuItem&) { ++chosen["settings"]; }, KeyEquivalent{","}),
              MenuItem::make(
                  "Выход", [this](MenuItem&) { ++chosen["quit"]; }, KeyEquivalent{"q"})})
            menu->addItem(item);
        menu->setOnWillOpen([this] { ++opened; });
    }
};

// One visible row as the user meets it; the defaulted comparison lets whole lists be compared in
// one expectation.
struct Shown {
    QString text;
    bool enabled;
    QKeySequence key;
    bool operator==(const Shown&) const = default;
};

// Skips hidden actions and writes a separator as a dash, so the expected lists read like the menu
// on screen.
std::vector<Shown> visibleRows(QMenu* menu) {
    std::vector<Shown> rows;
    for (auto* action : menu->actions())
        if (action->isVisible())
            rows.push_back({action->isSeparator() ? QStringLiteral("—") : action->text(), action->isEnabled(),
                            action->shortcut()});
    return rows;
}

class QtMenuTest : public ::testing::Test {
protected:
    void SetUp() override { qtTestApp(); }

    // Work posted here runs only when a test asks for it, which makes the moment between a click
    // and its effect observable.
    ManualScheduler main;
    StatusMenu model;
};

TEST_F(QtMenuTest, RowsShowTitlesKeysVisibilityAndEnabledState) {
    QtMenu menu(model.menu, main);
    const QKeySequence none;
    // The status line has no action and so is disabled. A key given alone, as for settings,
    // becomes Ctrl with that key, while the record row with both flags set gets Meta and Ctrl.
    const std::vector<Shown> idle = {
        {"Velnor", false, none},
        {"—", true, none},
        {"Начать запись", true, QKeySequence(Qt::META | Qt::CTRL | Qt::Key_R)},
        {"—", true, none},
        {"Настройки...", true, QKeySequence(Qt::CTRL | Qt::Key_Comma)},
        {"Выход", true, QKeySequence(Qt::CTRL | Qt::Key_Q)},
    };
    EXPECT_EQ(visibleRows(menu.widget()), idle);
    // The menu has not been popped up, so it is given its size by hand before it is grabbed.
    menu.widget()->adjustSize();
    saveRender(menu.widget()->grab().toImage(), "qtmenu-idle");

    // A paused recording: the rows change in place.
    model.statusLine->setTitle("Запись 75:03 · пауза · в очереди (3)");
    model.record->setTitle("Остановить запись");
    model.pause->setTitle("Продолжить запись");
    model.pause->setHidden(false);
    // Qt reads a single & in an action's text as the mark of a shortcut letter, so the row is
    // expected to carry && for the one in this title.
    model.lastFailure->setTitle("⚠ Последний сбой: нет звука & микрофона — Показать");
    model.lastFailure->setHidden(false);
    const std::vector<Shown> paused = {
        {"Запись 75:03 · пауза · в очереди (3)", false, none},
        {"⚠ Последний сбой: нет звука && микрофона — Показать", true, none},
        {"—", true, none},
        {"Остановить запись", true, QKeySequence(Qt::META | Qt::CTRL | Qt::Key_R)},
        {"Продолжить запись", true, QKeySequence(Qt::META | Qt::CTRL | Qt::Key_P)},
        {"—", true, none},
        {"Настройки...", true, QKeySequence(Qt::CTRL | Qt::Key_Comma)},
        {"Выход", true, QKeySequence(Qt::CTRL | Qt::Key_Q)},
    };
    EXPECT_EQ(visibleRows(menu.widget()), paused);
    // Titles and the number of visible rows have changed since the last picture, so the size is
    // worked out again.
    menu.widget()->adjustSize();
    const QImage picture = menu.widget()->grab().toImage();
    saveRender(picture, "qtmenu-paused");
    EXPECT_GT(picture.width(), 200);
    EXPECT_GT(picture.height(), 100);

    // A status line with an action can be clicked.
    model.statusLine->setAction([](MenuItem&) {});
    // The scheduler is not run in this test, so the row has to become enabled as soon as the
    // action is set.
    EXPECT_TRUE(menu.widget()->actions()[0]->isEnabled());
}

TEST_F(QtMenuTest, ChosenRowsRunOnTheMainExecutorAndOpeningRunsTheHook) {
    QtMenu menu(model.menu, main);
    auto actions = menu.widget()->actions();
    actions.back()->trigger();
    // Not during Qt's click, but as the main executor's next work.
    EXPECT_EQ(model.chosen["quit"], 0);
    main.runUntilIdle();
    EXPECT_EQ(model.chosen["quit"], 1);

    // A hidden row cannot be chosen even if Qt delivered it.
    actions[4]->trigger();
    main.runUntilIdle();
    EXPECT_EQ(model.chosen["pause"], 0);

    // popup returns at once, unlike exec, so the opening can be counted on the next line; closing
    // in between makes the second popup a new opening.
    menu.widget()->popup(QPoint(0, 0));
    EXPECT_EQ(model.opened, 1);
    menu.widget()->close();
    menu.widget()->popup(QPoint(0, 0));
    EXPECT_EQ(model.opened, 2);
    menu.widget()->close();
}

TEST_F(QtMenuTest, SubmenusAreRebuiltWhenTheirRowsChange) {
    QtMenu menu(model.menu, main);
    std::vector<std::string> copied;
    QtPasteboard pasteboard;
    // The QtMenu already exists while this submenu is still empty, so the rows added below have to
    // reach Qt as changes.
    auto submenu = model.history->submenu();
    const std::string longText = "Созвон переносится на четверг, после обеда, у Марии";
    for (const std::string& text : {longText, std::string("Привет")}) {
        auto item = MenuItem::make(text, [&](MenuItem& self) {
            pasteboard.clearContents();
            // Copies the represented text and not the title, so the clipboard gets the full text
            // whatever the row displays.
            pasteboard.setString(*self.representedText());
        });
        item->setRepresentedText(text);
        item->setToolTip("Скопировать в буфер");
        submenu->addItem(item);
    }
    model.history->setHidden(false);

    QAction* historyRow = menu.widget()->actions()[5];
    EXPECT_TRUE(historyRow->isVisible());
    // Stops the test before the null submenu would be dereferenced on the next line.
    ASSERT_NE(historyRow->menu(), nullptr);
    auto rows = historyRow->menu()->actions();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[1]->text(), QStringLiteral("Привет"));
    EXPECT_EQ(rows[1]->toolTip(), QStringLiteral("Скопировать в буфер"));

    rows[0]->trigger();
    main.runUntilIdle();
    EXPECT_EQ(pasteboard.string(), longText);
    pasteboard.clearContents();
    // A cleared pasteboard reads as no value, which is different from an empty string.
    EXPECT_EQ(pasteboard.string(), std::nullopt);

    submenu->removeAllItems();
    // The submenu is asked for again through its row instead of reusing rows, which was copied
    // before the change.
    EXPECT_TRUE(historyRow->menu()->actions().isEmpty());
    model.menu->removeItem(model.history);
    // Nine rows less the history row; the hidden ones still count.
    EXPECT_EQ(menu.widget()->actions().size(), 8);
}

TEST_F(QtMenuTest, WithoutATrayTheStatusItemIsAWindowWithTheSameMenu) {
    StatusItem item;
    item.setMenu(model.menu);
    item.setImage(MenuBarIcon::idle(MenuBarIcon::statusBarSize));
    item.setToolTip("Velnor");
    // Built after the menu, picture and tooltip were set, so it must pick up existing values; the
    // changes further down test that it also follows later ones.
    QtStatusItem shown(item, main);
    // The offscreen platform has no tray.
    ASSERT_FALSE(shown.usesTray());
    ASSERT_NE(shown.window(), nullptr);
    EXPECT_TRUE(shown.window()->isVisible());
    EXPECT_EQ(shown.button()->menu(), shown.menu());
    // Both sides count hidden rows and separators, so this holds although fewer rows are visible.
    EXPECT_EQ(shown.menu()->actions().size(), model.menu->items().size());
    EXPECT_EQ(shown.button()->toolTip(), QStringLiteral("Velnor"));

    // Reads the button's icon anew on each call, so the same lambda serves before and after the
    // picture changes.
    auto iconPixels = [&] { return shown.button()->icon().pixmap(QSize(18, 18)).toImage(); };
    // Images in different pixel formats do not compare equal, so the expected picture is first
    // converted to the icon's format.
    EXPECT_EQ(iconPixels(), velnor::QtImages::render(item.image()).convertToFormat(iconPixels().format()));

    item.setImage(MenuBarIcon::error(MenuBarIcon::statusBarSize));
    item.setBadge(MenuBarIcon::errorBadge(MenuBarIcon::statusBarSize));
    item.setToolTip("Velnor — требуется привязка");
    EXPECT_EQ(shown.button()->toolTip(), QStringLiteral("Velnor — требуется привязка"));
    const QImage badged = iconPixels();
    // The middle of the badge: a dot 6 wide, set 1 in from the right edge of an 18 wide icon,
    // spans 11 to 17 across and 1 to 7 down, so its centre is 14, 4.
    const QColor corner = badged.pixelColor(14, 4);
    EXPECT_GT(corner.red(), 200);
    EXPECT_LT(corner.green(), 110);
    saveRender(shown.window()->grab().toImage(), "status-window-error");

    auto other = std::make_shared<Menu>();
    other->addItem(MenuItem::make("Выход", [](MenuItem&) {}));
    item.setMenu(other);
    // A new model may bring a new QMenu, so the button must point to whichever one the status item
    // now holds; the single row shows that the old nine were replaced, not added to.
    EXPECT_EQ(shown.button()->menu(), shown.menu());
    EXPECT_EQ(shown.menu()->actions().size(), 1);
}

} // namespace
} // namespace velnor

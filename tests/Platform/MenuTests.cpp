/*
 * Checks the menu model through its observers: items, the menus that list them, and the status
 * item with its picture, badge, tooltip and menu. Several tests attach a counter with observe(),
 * call setters and compare the count, so a setter that repeats the current value has to stay
 * silent. The subscription is held in a local, because dropping it ends the notifications.
 */
#include "Platform/Menu.hpp"
#include "Platform/StatusItem.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace velnor {
namespace {

TEST(MenuItem, ChangesNotifyOnlyWhenSomethingChanged) {
    auto item = MenuItem::make(
        "Начать запись", [](MenuItem&) {}, KeyEquivalent{"r", true, true});
    int changes = 0;
    auto subscription = item->observe([&] { ++changes; });

    // These four calls repeat what make() was given or the starting state (shown, enabled), so the
    // counter stays at 0.
    item->setTitle("Начать запись");
    item->setHidden(false);
    item->setEnabled(true);
    item->setKeyEquivalent(KeyEquivalent{"r", true, true});
    EXPECT_EQ(changes, 0);

    // Six setters, each changing one value, give exactly six notifications.
    item->setTitle("Остановить запись");
    item->setHidden(true);
    item->setEnabled(false);
    item->setState(MenuItem::State::on);
    item->setToolTip("Скопировать в буфер");
    item->setKeyEquivalent(std::nullopt);
    EXPECT_EQ(changes, 6);

    subscription.reset();
    item->setTitle("Пауза");
    EXPECT_EQ(changes, 6);
}

TEST(MenuItem, OnlyAnEnabledShownItemWithAnActionPerforms) {
    int performed = 0;
    auto item = MenuItem::make("Выход", [&](MenuItem&) { ++performed; });
    item->perform();
    EXPECT_EQ(performed, 1);

    // First disabled, then enabled but hidden: each condition has to block perform() by itself.
    item->setEnabled(false);
    item->perform();
    item->setEnabled(true);
    item->setHidden(true);
    item->perform();
    EXPECT_EQ(performed, 1);

    // Without an action a row is inert and shown disabled, as the status line is.
    auto line = MenuItem::make("Velnor");
    EXPECT_FALSE(line->isEnabled());
    int changes = 0;
    auto subscription = line->observe([&] { ++changes; });
    line->setAction([&](MenuItem&) { ++performed; });
    EXPECT_TRUE(line->isEnabled());
    // Setting the action also turns the row enabled, yet observers hear of it once.
    EXPECT_EQ(changes, 1);
    line->perform();
    EXPECT_EQ(performed, 2);

    // A row with a submenu opens it, so it counts as enabled.
    auto history = MenuItem::make("История диктовок");
    history->setSubmenu(std::make_shared<Menu>());
    EXPECT_TRUE(history->isEnabled());
}

TEST(MenuItem, AnActionMayDropTheLastReferenceToItsItem) {
    auto menu = std::make_shared<Menu>();
    std::string seen;
    // The menu is captured by reference; a shared_ptr copy here would make menu, item and action
    // own each other.
    menu->addItem(MenuItem::make("текст", [&](MenuItem& self) {
        seen = self.representedText().value_or("");
        menu->removeAllItems();
        seen += "!";
    }));
    menu->items()[0]->setRepresentedText("полный текст");
    std::weak_ptr<MenuItem> weak = menu->items()[0];
    // The pointer from lock() lasts until this statement ends, so the item is released after
    // perform() returns.
    weak.lock()->perform();
    EXPECT_EQ(seen, "полный текст!");
    EXPECT_TRUE(weak.expired());
}

TEST(Menu, StructureChangesNotifyAndWillOpenRunsEachTime) {
    Menu menu;
    int structure = 0;
    int opened = 0;
    auto subscription = menu.observe([&] { ++structure; });
    menu.setOnWillOpen([&] { ++opened; });

    auto quit = MenuItem::make("Выход", [](MenuItem&) {});
    quit->setIdentifier("quit");
    menu.addItem(quit);
    menu.insertItem(MenuItem::separator(), 0);
    // Two insertions at 0 after "quit" leave the order Velnor, separator, quit.
    menu.insertItem(MenuItem::make("Velnor"), 0);
    EXPECT_EQ(structure, 3);
    ASSERT_EQ(menu.items().size(), 3u);
    EXPECT_TRUE(menu.items()[1]->isSeparator());
    EXPECT_EQ(menu.itemWithIdentifier("quit"), quit);
    EXPECT_EQ(menu.itemWithIdentifier("none"), nullptr);

    // An item's own change is not a change of the list.
    quit->setTitle("Выйти");
    EXPECT_EQ(structure, 3);

    menu.removeItem(quit);
    // Removing an item that is no longer listed changes nothing, so the count goes from 3 to 4,
    // not 5.
    menu.removeItem(quit);
    EXPECT_EQ(structure, 4);
    menu.removeAllItems();
    menu.removeAllItems();
    EXPECT_EQ(structure, 5);

    menu.willOpen();
    menu.willOpen();
    EXPECT_EQ(opened, 2);
}

TEST(StatusItem, FollowsPictureBadgeTooltipAndMenu) {
    StatusItem item;
    ASSERT_NE(item.menu(), nullptr);
    int changes = 0;
    auto subscription = item.observe([&] { ++changes; });

    VectorImage image{.width = 18, .height = 18, .isTemplate = true};
    item.setImage(image);
    item.setImage(image);
    item.setToolTip("Velnor");
    item.setToolTip("Velnor");
    item.setBadge(StatusBadge{.frame = {11, 1, 6, 6}});
    item.setBadge(StatusBadge{.frame = {11, 1, 6, 6}});
    item.setBadge(std::nullopt);
    // Image, tooltip and badge count once each despite being set twice; clearing the badge is the
    // fourth change.
    EXPECT_EQ(changes, 4);

    item.setMenu(nullptr); // never left without a menu
    EXPECT_NE(item.menu(), nullptr);
    EXPECT_EQ(changes, 5);
}

} // namespace
} // namespace velnor

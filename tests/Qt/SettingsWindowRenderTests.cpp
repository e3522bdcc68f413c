// The assembled settings window drawn by the Qt view host under the offscreen platform: one picture of
// each tab in the build folder (qt-renders/settings-window-*.png), each checked for what a user sees.

#include "Platform/Sim/SimulatedGlobalHotKeys.hpp"
#include "Qt/Fixtures/RenderedContent.hpp"
#include "Services/Shortcuts/HotKeyManager.hpp"
#include "Support/Fixtures/SettingsRig.hpp"
#include "Support/Fixtures/StorageControllerFixture.hpp"
#include "Views/Fixtures/GeneralTabRig.hpp"
#include "Views/SettingsView.hpp"
#include "Views/ShortcutsSection.hpp"

#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QWidget>
#include <gtest/gtest.h>

namespace velnor {
namespace {

// The names used below but not declared here, such as scheduler, controller and keys, come from
// the two bases. Bases are built before members, so the member initialisers may rely on them.
class SettingsWindowRender : public StorageControllerFixture, public testing::GeneralTabRig {
protected:
    // Runs after all members exist, the view included. The token is stored by a task that needs
    // the scheduler, so it is run until idle here and the tests start with the token in place.
    SettingsWindowRender() {
        for (const auto action : {ShortcutAction::record, ShortcutAction::pause})
            manager.registerShortcut(action, rig.settings.shortcut(action), [] {});
        auto stored = spawn(scheduler, rig.settings.storeDeviceToken("device-token"));
        scheduler.runUntilIdle();
    }

    // Draws the window's content on `tab` at the window's size and saves it.
    QWidget* draw(const std::string& tab) {
        // The tab is chosen before body() is called, because the content is built for the tab
        // selected at that moment.
        view.select(tab);
        const auto drawn =
            testing::renderContent(host, scheduler, view.body(), static_cast<int>(SettingsView::width),
                                   static_cast<int>(SettingsView::height), "settings-window-" + tab);
        // Both sides are exact: the picture has to have the window's own size however long the
        // page is, which is what makes the scrolling check further down meaningful.
        EXPECT_EQ(drawn.image.width(), 560) << tab;
        EXPECT_EQ(drawn.image.height(), 480) << tab;
        return drawn.widget;
    }
    // What the chosen tab's page shows.
    static QString shown(QWidget* widget) {
        // Limited to the current page, so that a text on another tab cannot satisfy a check.
        // Without a tab widget the whole content is searched.
        auto* tabs = widget->findChild<QTabWidget*>();
        return testing::shownTexts(tabs ? tabs->currentWidget() : widget);
    }

    QApplication& app = ::velnor::testing::qtTestApp();
    Executor::RunningScope mainScope{&scheduler};
    ::velnor::testing::SettingsRig rig{scheduler};
    sim::SimulatedGlobalHotKeys hotKeys{scheduler};
    HotKeyManager manager{hotKeys, scheduler};
    ShortcutsSection shortcuts{{scheduler, rig.settings, manager, keys, symbolicHotKeys, keyboard, ownPid,
                                [this](bool on) { manager.setSuspended(on); }}};
    Published<ServerReachability> reachability{ServerReachability::requiresPairing};
    // Ends in 09:03:07 and is shown in UTC, so the connection tab has to print exactly that time
    // whatever the zone of the machine.
    Published<std::optional<Date>> lastPolledAt{
        Date(std::chrono::sys_days(std::chrono::year(2026) / 12 / 18)) + std::chrono::hours(9) +
        std::chrono::minutes(3) + std::chrono::seconds(7)};
    // Keeps views of the two published values above, so they have to be declared before it. The
    // connection tab's callbacks are left empty: the test selects tabs, draws and scrolls, but
    // presses none of that tab's buttons.
    SettingsView view{{
        .mainQueue = scheduler,
        .settings = rig.settings,
        .initialTab = "general",
        .general = dependencies(scheduler, rig.settings, controller, rig.client),
        .shortcutsSection = &shortcuts,
        .modelAvailable = [] { return false; },
        .fetchPublicConfig = {},
        .connection = {.mainQueue = scheduler,
                       .settings = rig.settings,
                       .reachability = PublishedView(reachability),
                       .lastPolledAt = PublishedView(lastPolledAt),
                       .checkHealth = {},
                       .runAlert = {},
                       .startPairing = {},
                       .zone = TimeZone::utc(),
                       .diagnostics = {scheduler, rig.settings, {}, {}, {}}},
    }};
    // Last in the class, so the widgets are destroyed before the view and the models they show.
    std::optional<QtViewHost> host;
};

TEST_F(SettingsWindowRender, EachTabOfTheWindow) {
    QWidget* general = draw("general");
    auto* tabs = general->findChild<QTabWidget*>();
    ASSERT_TRUE(tabs);
    ASSERT_EQ(tabs->count(), 4);
    // endsWith() leaves room for something drawn in front of the title, such as a symbol.
    EXPECT_TRUE(tabs->tabText(0).endsWith("Общие"));
    EXPECT_TRUE(tabs->tabText(1).endsWith("Запись"));
    EXPECT_TRUE(tabs->tabText(2).endsWith("Модель"));
    EXPECT_TRUE(tabs->tabText(3).endsWith("Подключение"));
    EXPECT_EQ(tabs->currentIndex(), 0);
    for (const char* expected : {"Пользователь", "Аудио", "Диктовка", "О программе", "3.1.4 (сборка 159)"})
        EXPECT_TRUE(shown(general).contains(QString::fromUtf8(expected))) << expected;

    QWidget* recording = draw("recording");
    EXPECT_EQ(recording->findChild<QTabWidget*>()->currentIndex(), 1);
    EXPECT_TRUE(shown(recording).contains("Сочетания клавиш"));

    QWidget* model = draw("model");
    // Follows from modelAvailable returning false in the fixture.
    EXPECT_TRUE(shown(model).contains("Файлы GigaAM не найдены в этой сборке"));
    EXPECT_TRUE(shown(model).contains("Распознавание встреч и диктовки"));

    QWidget* connection = draw("connection");
    const QString texts = shown(connection);
    for (const char* expected :
         {"Сервер", "Требуется привязка", "Открыть мастер настройки", "Последний опрос: 09:03:07",
          "Привязка устройства", "Отвязать", "Отчёты о сбоях и ошибках", "Скачать диагностику"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(expected))) << expected;

    // Taller than the window, the form scrolls: its last lines are reached, not cut.
    auto* page = qobject_cast<QScrollArea*>(connection->findChild<QTabWidget*>()->currentWidget());
    // The cast gives null if the page is not a scroll area, and everything below depends on
    // scrolling.
    ASSERT_TRUE(page);
    // A maximum above 0 means that the content is taller than the visible part.
    EXPECT_GT(page->verticalScrollBar()->maximum(), 0);
    EXPECT_TRUE(page->verticalScrollBar()->isVisible());
    // Two lines of the form that must be reachable by scrolling. The ids are string views, which
    // need not end in a null character, so the length is passed along.
    for (const std::string_view id : {ConnectionTab::Ids::hint, DiagnosticsSection::Ids::exportArchive}) {
        auto* line =
            page->findChild<QWidget*>(QString::fromUtf8(id.data(), static_cast<qsizetype>(id.size())));
        ASSERT_TRUE(line) << id;
        page->ensureWidgetVisible(line);
        const QRect seen(line->mapTo(page->viewport(), QPoint(0, 0)), line->size());
        EXPECT_TRUE(page->viewport()->rect().contains(seen)) << id;
    }
    // Grabbed directly from the widget, because the loop above has scrolled the page and the
    // picture is meant to show that position.
    const QImage end = connection->grab().toImage();
    ::velnor::testing::saveRender(end, "settings-window-connection-end");
}

} // namespace
} // namespace velnor

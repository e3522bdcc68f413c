// The assembled settings window drawn by the Qt view host under the offscreen platform: one picture of
// each tab in the build folder (qt-renders/settings-window-*.png), each checked for what a user sees.

#include "Platform/Qt/QtViewHost.hpp"
#include "Platform/Sim/ScriptedLocalKeyEvents.hpp"
#include "Platform/Sim/SimulatedGlobalHotKeys.hpp"
#include "Platform/Sim/SimulatedKeyboard.hpp"
#include "Qt/Fixtures/QtTestApp.hpp"
#include "Services/Shortcuts/HotKeyManager.hpp"
#include "Support/Fixtures/SettingsRig.hpp"
#include "Views/SettingsView.hpp"
#include "Views/ShortcutsSection.hpp"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QTabWidget>
#include <QWidget>
#include <gtest/gtest.h>

namespace velnor {
namespace {

class SettingsWindowRender : public ::testing::Test {
protected:
    SettingsWindowRender() {
        for (const auto action : {ShortcutAction::record, ShortcutAction::pause})
            manager.registerShortcut(action, rig.settings.shortcut(action), [] {});
        auto stored = spawn(scheduler, rig.settings.storeDeviceToken("device-token"));
        scheduler.runUntilIdle();
    }

    // Draws the window's content on `tab` at the window's size and saves it.
    QWidget* draw(const std::string& tab) {
        view.select(tab);
        host.emplace(scheduler);
        host->setContent(view.body());
        QWidget* widget = host->widget();
        widget->setFixedSize(static_cast<int>(SettingsView::width), static_cast<int>(SettingsView::height));
        widget->show();
        const QImage image = widget->grab().toImage();
        ::velnor::testing::saveRender(image, "settings-window-" + tab);
        EXPECT_EQ(image.width(), 560) << tab;
        EXPECT_EQ(image.height(), 480) << tab;
        return widget;
    }
    static QString shown(QWidget* widget) {
        QStringList all;
        auto* tabs = widget->findChild<QTabWidget*>();
        QWidget* page = tabs ? tabs->currentWidget() : widget;
        for (auto* label : page->findChildren<QLabel*>())
            all << label->text();
        for (auto* button : page->findChildren<QAbstractButton*>())
            all << button->text();
        for (auto* box : page->findChildren<QGroupBox*>())
            all << box->title();
        return all.join("\n");
    }

    QApplication& app = ::velnor::testing::qtTestApp();
    ManualScheduler scheduler;
    Executor::RunningScope onMain{&scheduler};
    ::velnor::testing::SettingsRig rig{scheduler};
    sim::SimulatedGlobalHotKeys hotKeys{scheduler};
    HotKeyManager manager{hotKeys, scheduler};
    sim::ScriptedLocalKeyEvents keys;
    sim::SimulatedKeyboard keyboard{1};
    UserDefaults symbolic{"com.apple.symbolichotkeys", std::make_shared<InMemoryDefaultsStore>()};
    ShortcutsSection shortcuts{{scheduler, rig.settings, manager, keys, symbolic, keyboard, 1,
                                [this](bool on) { manager.setSuspended(on); }}};
    Published<ServerReachability> reachability{ServerReachability::requiresPairing};
    Published<std::optional<Date>> lastPolledAt{
        Date(std::chrono::sys_days(std::chrono::year(2026) / 12 / 18)) + std::chrono::hours(9) +
        std::chrono::minutes(3) + std::chrono::seconds(7)};
    SettingsView view{{
        .mainQueue = scheduler,
        .settings = rig.settings,
        .initialTab = "general",
        .general = {},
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
    std::optional<QtViewHost> host;
};

TEST_F(SettingsWindowRender, EachTabOfTheWindow) {
    QWidget* general = draw("general");
    auto* tabs = general->findChild<QTabWidget*>();
    ASSERT_TRUE(tabs);
    ASSERT_EQ(tabs->count(), 4);
    EXPECT_TRUE(tabs->tabText(0).endsWith("Общие"));
    EXPECT_TRUE(tabs->tabText(1).endsWith("Запись"));
    EXPECT_TRUE(tabs->tabText(2).endsWith("Модель"));
    EXPECT_TRUE(tabs->tabText(3).endsWith("Подключение"));
    EXPECT_EQ(tabs->currentIndex(), 0);

    QWidget* recording = draw("recording");
    EXPECT_EQ(recording->findChild<QTabWidget*>()->currentIndex(), 1);
    EXPECT_TRUE(shown(recording).contains("Сочетания клавиш"));

    QWidget* model = draw("model");
    EXPECT_TRUE(shown(model).contains("Файлы GigaAM не найдены в этой сборке"));
    EXPECT_TRUE(shown(model).contains("Распознавание встреч и диктовки"));

    QWidget* connection = draw("connection");
    const QString texts = shown(connection);
    for (const char* expected :
         {"Сервер", "Требуется привязка", "Открыть мастер настройки", "Последний опрос: 09:03:07",
          "Привязка устройства", "Отвязать", "Отчёты о сбоях и ошибках", "Скачать диагностику"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(expected))) << expected;
}

} // namespace
} // namespace velnor

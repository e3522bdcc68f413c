// The recording tab with its shortcuts section, the launch-at-login section and the updates section,
// drawn by the Qt view host under the offscreen platform in their states; one picture each in the build
// folder (qt-renders/settings-*.png), each checked for the texts and controls a user sees.

#include "Platform/Qt/QtViewHost.hpp"
#include "Platform/Sim/ScriptedLocalKeyEvents.hpp"
#include "Platform/Sim/SimulatedGlobalHotKeys.hpp"
#include "Platform/Sim/SimulatedKeyboard.hpp"
#include "Platform/Sim/SimulatedLoginItemService.hpp"
#include "Qt/Fixtures/RenderedContent.hpp"
#include "Services/Settings/LaunchAtLogin.hpp"
#include "Services/Shortcuts/HotKeyManager.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/SettingsRig.hpp"
#include "Support/NotificationCenter.hpp"
#include "Updates/UpdateController.hpp"
#include "Views/LaunchAtLoginSection.hpp"
#include "Views/RecordingTab.hpp"
#include "Views/ShortcutsSection.hpp"
#include "Views/UpdatesSection.hpp"

#include <QAbstractButton>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <gtest/gtest.h>

namespace velnor {
namespace {

using Action = ShortcutAction;
// For events sent through the local key source, which take ModifierFlag. The simulated global hot
// keys take ShortcutModifier, so this constant does not fit there.
constexpr std::uint64_t kControlCommand = ModifierFlag::control | ModifierFlag::command;

// Holds the models behind the sections and one host that draws them. The tests move a model to its
// next state and call draw() again, checking each picture before the next is drawn. Members are
// built in the order they are declared, and later ones keep references to earlier ones, so the
// order must not be changed lightly.
class SettingsSectionsRender : public ::testing::Test {
protected:
    // Registers both shortcuts as the settings hold them, with actions that do nothing: the tests
    // look at what the section shows about a press, not at a recording being started.
    SettingsSectionsRender() {
        for (const auto action : {Action::record, Action::pause})
            manager.registerShortcut(action, rig.settings.shortcut(action), [] {});
    }

    // Draws `content` 560 points wide and saves it as qt-renders/settings-<name>.png.
    QWidget* draw(const std::string& name, const ViewNode& content) {
        // No height is given, so the content decides it. That is why the width is checked exactly
        // and the height only against a lower bound.
        const auto drawn =
            testing::renderContent(host, scheduler, content, 560, std::nullopt, "settings-" + name);
        // EXPECT and not ASSERT, because gtest's ASSERT macros can only be used in functions that
        // return void.
        EXPECT_EQ(drawn.image.width(), 560) << name;
        EXPECT_GT(drawn.image.height(), 60) << name;
        return drawn.widget;
    }
    static bool shows(QWidget* widget, const std::string& text) { return testing::showsText(widget, text); }
    // Finds a shortcut's field by its id, since its text changes with the state. Returns null when
    // the field is not drawn.
    QPushButton* field(QWidget* widget, Action action) {
        return widget->findChild<QPushButton*>(QString::fromStdString(ShortcutsSection::Ids::field(action)));
    }

    // Before any widget is made.
    QApplication& app = ::velnor::testing::qtTestApp();
    ManualScheduler scheduler;
    // Placed right after the scheduler so that the scope is already open while the members below
    // are built, and still open while they are destroyed in reverse order.
    Executor::RunningScope onMain{&scheduler};
    ::velnor::testing::SettingsRig rig{scheduler};
    sim::SimulatedGlobalHotKeys hotKeys{scheduler};
    HotKeyManager manager{hotKeys, scheduler};
    sim::ScriptedLocalKeyEvents keys;
    sim::SimulatedKeyboard keyboard{1};
    // Carries the name of the macOS domain for system shortcuts but is backed by memory, so the
    // result does not depend on the shortcuts set on the machine that runs the test.
    UserDefaults symbolic{"com.apple.symbolichotkeys", std::make_shared<InMemoryDefaultsStore>()};
    // The last argument lets the section suspend and resume the global hot keys without knowing
    // the manager behind them.
    ShortcutsSection shortcuts{{scheduler, rig.settings, manager, keys, symbolic, keyboard, 1,
                                [this](bool on) { manager.setSuspended(on); }}};
    RecordingTab tab{rig.settings, &shortcuts};
    // Declared last and so destroyed first: the widgets go before the models their callbacks refer
    // to.
    std::optional<QtViewHost> host;
};

// One run through the life of a shortcut: idle, capturing, checking, results, and a check during a
// meeting. Each state builds on the one before, so the blocks cannot be reordered.
TEST_F(SettingsSectionsRender, TheRecordingTabInItsStates) {
    QWidget* idle = draw("recording-idle", tab.body());
    EXPECT_TRUE(shows(idle, "Сочетания клавиш"));
    EXPECT_TRUE(shows(idle, "Авто-старт при звонке"));
    EXPECT_TRUE(shows(idle, "Яндекс.Телемост"));
    ASSERT_TRUE(field(idle, Action::record));
    EXPECT_EQ(field(idle, Action::record)->text(), "⌃⌘R");
    EXPECT_GE(field(idle, Action::record)->width(), 110);
    EXPECT_TRUE(field(idle, Action::record)->styleSheet().contains("border: 1px"));

    shortcuts.start(Action::record);
    // Only one modifier is held, so the combination is refused with a hint and the capture goes
    // on, as the prompt still in the field shows.
    keys.press(15, ModifierFlag::command);
    QWidget* capturing = draw("recording-capturing", tab.body());
    EXPECT_EQ(field(capturing, Action::record)->text(), "Нажмите сочетание…");
    // The thicker border, 2px against 1px when idle, marks the field that is capturing; the other
    // field is disabled meanwhile.
    EXPECT_TRUE(field(capturing, Action::record)->styleSheet().contains("border: 2px"));
    EXPECT_FALSE(field(capturing, Action::pause)->isEnabled());
    EXPECT_TRUE(shows(capturing, "Нужно минимум два модификатора"));

    // Two modifiers are enough, so this press ends the capture. From here on the record shortcut
    // is shown as ⌃⌘K.
    keys.press(40, kControlCommand);
    shortcuts.startCheck();
    // A global press with key 35, not the 40 just captured. The section therefore counts one press
    // that arrived while the record field goes on asking for ⌃⌘K.
    ASSERT_TRUE(hotKeys.press(35, ShortcutModifier::control | ShortcutModifier::command));
    // Lets work queued by the press finish before the drawing reads the counts.
    scheduler.runUntilIdle();
    QWidget* checking = draw("recording-checking", tab.body());
    EXPECT_EQ(field(checking, Action::record)->text(), "Нажмите ⌃⌘K");
    EXPECT_TRUE(shows(checking, "Закончить проверку"));
    EXPECT_TRUE(shows(checking, "Доходит до Velnor — нажато 1 раз."));

    // The check ends without ⌃⌘K having been pressed, which is what the first expected text
    // reports.
    shortcuts.endCheck();
    rig.settings.callDetectionAccessibilityMissing().set(true);
    rig.settings.callDetectionAutomationDenied().set(true);
    QWidget* results = draw("recording-results-warnings", tab.body());
    EXPECT_TRUE(shows(results, "Нажатие ⌃⌘K не пришло."));
    EXPECT_TRUE(shows(results, "Детекция звонков"));
    EXPECT_TRUE(shows(results, "Нет доступа к управлению браузером"));

    // During a meeting recording the same shortcut would stop it, so the check has to word its
    // prompt differently.
    manager.setMeetingRecording(true);
    shortcuts.startCheck();
    QWidget* busy = draw("recording-busy", tab.body());
    EXPECT_TRUE(shows(busy, "сейчас ⌃⌘K должно её останавливать."));
}

TEST_F(SettingsSectionsRender, TheLaunchSectionInItsStates) {
    // Shared with the model, so the test can go on scripting the service's answers after the model
    // has been built.
    auto service = std::make_shared<sim::SimulatedLoginItemService>();
    LaunchAtLogin model{service};
    NotificationCenter center;
    LaunchAtLoginSection section{model, center};
    // Paired with disappear() at the end of the test; the drawings are made between the two.
    section.appear();

    QWidget* off = draw("launch-off", section.body());
    EXPECT_TRUE(shows(off, "Запускать Velnor при входе в систему"));
    EXPECT_TRUE(shows(off, "Velnor должен работать, чтобы заметить звонок и начать запись."));

    // Set before the switch is turned on, because the answer is needed during that call. The usual
    // explanation then gives way to the button that opens the system's login items.
    service->setRegisterAsksApproval(true);
    model.setEnabled(true);
    QWidget* approval = draw("launch-approval", section.body());
    EXPECT_TRUE(shows(approval, "Открыть «Объекты входа»"));
    EXPECT_FALSE(shows(approval, "Velnor должен работать"));

    // Arms a failure for the next call, here the one made by turning the switch off. The line
    // shown joins the section's own prefix with the text of this error.
    service->failNext({"NSCocoaErrorDomain", 516, "в папке автозапуска уже есть чужой файл."});
    model.setEnabled(false);
    QWidget* failed = draw("launch-error", section.body());
    EXPECT_TRUE(shows(failed, "Не удалось выключить автозапуск: в папке автозапуска уже есть чужой файл."));
    section.disappear();
}

TEST_F(SettingsSectionsRender, TheUpdatesSectionInItsStates) {
    TempFolder temp;
    UserDefaults defaults{"updates-render", std::make_shared<InMemoryDefaultsStore>()};
    UpdateController::Dependencies deps;
    deps.mainQueue = &scheduler;
    // The same folder receives the files of the previous version further down, so the controller
    // and the test must agree on "updates".
    deps.paths = UpdatePaths{temp.path() / "updates"};
    deps.defaults = defaults;
    deps.current = AppVersionInfo{"1.4.0", 6};
    deps.runningIsAdHoc = [] { return true; };
    UpdateController controller{std::move(deps)};
    UpdatesSection section{controller, scheduler};

    QWidget* fresh = draw("updates-unchecked", section.body());
    EXPECT_TRUE(shows(fresh, "Обновления ещё не проверялись"));
    EXPECT_TRUE(shows(fresh, "Проверить"));
    auto* autoCheck =
        fresh->findChild<QCheckBox*>(QString::fromStdString(std::string(UpdatesSection::Ids::autoCheck)));
    ASSERT_TRUE(autoCheck);
    EXPECT_EQ(autoCheck->text(), "Проверять обновления автоматически");
    // The defaults store is empty, so this is the value used when nothing has been saved.
    EXPECT_TRUE(autoCheck->isChecked());
    autoCheck->click();
    // The controller is read only after the scheduler has run whatever the click queued.
    scheduler.runUntilIdle();
    EXPECT_FALSE(controller.autoCheckEnabled().get());

    const UpdateOffer offer{AppVersionInfo{"1.5.0", 7}, *Url::parse("https://velnor.example.com/v.zip"),
                            std::string(64, 'a'), "Запись не прерывается при смене микрофона.", false};
    // The state is written straight into the controller's published values, so the section can be
    // drawn in the middle of a download without one being started.
    controller.assessment().set(
        UpdateAssessment{UpdateStatus::available(offer), false, RollbackOption::none()});
    controller.phase().set(UpdateController::Phase::downloading());
    QWidget* downloading = draw("updates-downloading", section.body());
    EXPECT_TRUE(shows(downloading, "Что нового в 1.5.0"));
    EXPECT_TRUE(shows(downloading, "Запись не прерывается при смене микрофона."));
    EXPECT_TRUE(shows(downloading, "Перед обновлением закройте Системные настройки"));
    EXPECT_TRUE(shows(downloading, "Скачиваем обновление…"));
    auto* install = downloading->findChild<QAbstractButton*>(
        QString::fromStdString(std::string(UpdatesSection::Ids::install)));
    ASSERT_TRUE(install);
    EXPECT_EQ(install->text(), "Скачиваем…");
    EXPECT_FALSE(install->isEnabled());
    // The switch turned off above is still off in a new drawing, so the section reads the stored
    // choice and not the default.
    EXPECT_FALSE(downloading->findChild<QCheckBox*>()->isChecked());

    // Puts a previous version on disk that agrees with the rollback offered below: version 1.3.0,
    // build 5.
    put(temp.path() / "updates" / "previous" / "Velnor.app" / "Contents" / "Info.json", "{}");
    put(temp.path() / "updates" / "previous" / "previous.json", R"({"version":"1.3.0","build":5})");
    // The second value was false in the assessment above; with true the section warns that the
    // running version has been withdrawn.
    controller.assessment().set(
        UpdateAssessment{UpdateStatus::upToDate(), true, RollbackOption::local(AppVersionInfo{"1.3.0", 5})});
    // The key has to match the offered rollback exactly: its kind, then the version with the build
    // in brackets, so 1.3.0 and 5 give "local|1.3.0 (5)".
    controller.rollbackVerdicts().set({{"local|1.3.0 (5)", UpdateSigningVerdict::resetsPermissions}});
    controller.phase().set(UpdateController::Phase::failed("Не удалось заменить программу"));
    controller.message().set("Не удалось заменить программу");
    QWidget* blocked = draw("updates-blocked", section.body());
    EXPECT_TRUE(shows(blocked, "Эта версия отозвана — рекомендуем откатить"));
    auto* status =
        blocked->findChild<QLabel*>(QString::fromStdString(std::string(UpdatesSection::Ids::status)));
    ASSERT_TRUE(status);
    // alignment() is a set of flags that may also hold a vertical part, so the right-hand bit is
    // tested by itself and not by equality.
    EXPECT_TRUE(status->alignment() & Qt::AlignRight) << "a wrapped status line keeps to the trailing edge";
    EXPECT_TRUE(shows(blocked, "Откатить на 1.3.0"));
    EXPECT_TRUE(shows(blocked, "Перед откатом закройте Системные настройки"));
    EXPECT_TRUE(shows(blocked, "Не удалось заменить программу"));
}

} // namespace
} // namespace velnor

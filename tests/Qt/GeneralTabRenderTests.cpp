// The general settings tab drawn by the Qt view host under the offscreen platform in its main states;
// one picture each in the build folder (qt-renders/general-*.png), each checked for what a user sees.

#include "Platform/Qt/QtViewHost.hpp"
#include "Platform/Sim/ScriptedDialogs.hpp"
#include "Platform/Sim/ScriptedLocalKeyEvents.hpp"
#include "Platform/Sim/SimulatedKeyboard.hpp"
#include "Platform/Sim/SimulatedLoginItemService.hpp"
#include "Qt/Fixtures/QtTestApp.hpp"
#include "Services/Settings/LaunchAtLogin.hpp"
#include "Support/Fixtures/SettingsRig.hpp"
#include "Support/Fixtures/StorageControllerFixture.hpp"
#include "Support/NotificationCenter.hpp"
#include "Views/GeneralTab.hpp"
#include "Views/KeyRecordingPause.hpp"
#include "Views/SupportRequestBox.hpp"

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QWidget>
#include <gtest/gtest.h>

namespace velnor {
namespace {

using State = DictationController::State;

class GeneralTabRender : public StorageControllerFixture {
protected:
    GeneralTabRender() {
        onMain([&] { tab.appear(); });
    }
    ~GeneralTabRender() override {
        onMain([&] { tab.disappear(); });
    }

    // Draws the tab 560 points wide and saves it as qt-renders/general-<name>.png.
    QWidget* draw(const std::string& name) {
        scheduler.runUntilIdle();
        host.emplace(scheduler);
        host->setContent(onMain([&] { return tab.body(); }));
        QWidget* widget = host->widget();
        widget->setFixedWidth(560);
        widget->setFixedHeight(widget->heightForWidth(560) > 0 ? widget->heightForWidth(560)
                                                               : widget->sizeHint().height());
        const QImage image = widget->grab().toImage();
        ::velnor::testing::saveRender(image, "general-" + name);
        EXPECT_EQ(image.width(), 560) << name;
        EXPECT_GT(image.height(), 600) << name;
        return widget;
    }
    static bool shows(QWidget* widget, const std::string& text) {
        QStringList all;
        for (auto* label : widget->findChildren<QLabel*>())
            all << label->text();
        for (auto* button : widget->findChildren<QAbstractButton*>())
            all << button->text();
        for (auto* box : widget->findChildren<QGroupBox*>())
            all << box->title();
        for (auto* combo : widget->findChildren<QComboBox*>())
            all << combo->currentText();
        for (auto* editor : widget->findChildren<QPlainTextEdit*>())
            all << editor->toPlainText();
        return all.join("\n").contains(QString::fromStdString(text));
    }

    QApplication& app = ::velnor::testing::qtTestApp();
    Executor::RunningScope mainScope{&scheduler};
    ::velnor::testing::SettingsRig rig{scheduler};
    NotificationCenter center;
    LaunchAtLogin launchAtLogin{std::make_shared<sim::SimulatedLoginItemService>()};
    sim::ScriptedDialogs dialogs;
    sim::ScriptedLocalKeyEvents keys;
    sim::SimulatedKeyboard keyboard{1};
    UserDefaults symbolic{"com.apple.symbolichotkeys", std::make_shared<InMemoryDefaultsStore>()};
    UserDefaults hiToolbox{"com.apple.HIToolbox", std::make_shared<InMemoryDefaultsStore>()};
    bool accessibilityGranted = true;
    Published<bool> serverAsr{false};
    Published<State> dictationState{State::off};
    KeyRecordingPause pause{[](bool) {}};
    GeneralTab tab{
        {.mainQueue = scheduler,
         .settings = rig.settings,
         .notifications = center,
         .launchAtLogin = launchAtLogin,
         .storage = controller,
         .dialogs = dialogs,
         .serverClient = rig.client,
         .serverAsrEnabled = PublishedView<bool>(serverAsr),
         .dictationState = PublishedView<State>(dictationState),
         .microphones = {{"usb-1", "USB Mic"}, {"headset", "Гарнитура"}},
         .appVersion = "3.1.4 (сборка 159)",
         .timeZone = TimeZone::utc(),
         .dictation = {.mainQueue = scheduler,
                       .settings = rig.settings,
                       .keyEvents = keys,
                       .symbolicHotKeys = symbolic,
                       .hiToolbox = hiToolbox,
                       .keyboardWatchers = keyboard,
                       .ownProcessId = 1,
                       .permissions = {.accessibility = [this](bool) { return accessibilityGranted; },
                                       .microphoneStatus = [] { return CaptureAuthorization::authorized; },
                                       .requestMicrophone = [](auto) {}},
                       .probeHotkey = [] { return answer(); },
                       .keyRecording = pause}}};
    std::optional<QtViewHost> host;

private:
    static Task<DictationController::HotkeyProbeResult> answer() {
        co_return DictationController::HotkeyProbeResult::received;
    }
};

TEST_F(GeneralTabRender, TheTabInItsMainStates) {
    onMain([&] { rig.settings.dictationEnabled().set(false); });
    QWidget* off = draw("dictation-off");
    for (const char* text : {"Пользователь", "Аудио", "Разрешения…", "Хранение", "Поддержка", "О программе",
                             "3.1.4 (сборка 159)", "Включите диктовку, чтобы проверить.", "Русский"})
        EXPECT_TRUE(shows(off, text)) << text;

    onMain([&] { rig.settings.dictationEnabled().set(true); });
    dictationState.set(State::idle);
    onMain([&] { tab.dictation().runProbe(); });
    QWidget* on = draw("dictation-on");
    EXPECT_TRUE(shows(on, "Клавиша доходит до Velnor."));
    EXPECT_FALSE(shows(on, "Диктовка включена, но"));

    accessibilityGranted = false;
    dictationState.set(State::off);
    QWidget* warning = draw("dictation-warning");
    EXPECT_TRUE(shows(warning, "Диктовка включена, но не работает: нет разрешения «Универсальный доступ»."));
    EXPECT_TRUE(shows(warning, "Открыть «Универсальный доступ»"));

    onMain([&] {
        rig.settings.audioRetentionNoticePending().set(true);
        rig.settings.selectedMicrophone().set("gone-mic");
    });
    QWidget* notice = draw("notice-and-missing-microphone");
    EXPECT_TRUE(shows(notice, "Понятно"));
    EXPECT_TRUE(shows(notice, std::string(GeneralTab::missingMicrophoneText)));

    onMain([&] {
        tab.support().setText("Не пишется звук с микрофона.");
        tab.support().sendTicket();
    });
    scheduler.runUntilIdle();
    ASSERT_TRUE(tab.support().status());
    QWidget* failed = draw("support-error");
    EXPECT_TRUE(shows(failed, *tab.support().status()));
    EXPECT_TRUE(tab.support().status()->starts_with("Ошибка: ")) << *tab.support().status();
    EXPECT_TRUE(shows(failed, "Не пишется звук с микрофона."));
}

} // namespace
} // namespace velnor

// The general settings tab drawn by the Qt view host under the offscreen platform in its main states;
// one picture each in the build folder (qt-renders/general-*.png), each checked for what a user sees.

#include "Qt/Fixtures/RenderedContent.hpp"
#include "Support/Fixtures/SettingsRig.hpp"
#include "Support/Fixtures/StorageControllerFixture.hpp"
#include "Views/Fixtures/GeneralTabRig.hpp"
#include "Views/GeneralTab.hpp"
#include "Views/SupportRequestBox.hpp"

#include <QWidget>
#include <gtest/gtest.h>
#include <memory>

namespace velnor {
namespace {

using State = DictationController::State;
using testing::showsText;

// The fixture builds one GeneralTab over fake settings and a manual scheduler, and the single test
// walks that tab through its states in sequence. Each step changes settings, permissions or
// dictationState, then draw settles the scheduler, takes the tab's body and hands back the widget
// in which the texts are looked up. State carries over between steps: dictation stays switched on
// after the second one and accessibility stays refused after the third, so moving a step changes
// what the later pictures show.
class GeneralTabRender : public StorageControllerFixture, public testing::GeneralTabRig {
protected:
    GeneralTabRender()
        : GeneralTabRig(State::off) {
        // The probe answers without waiting for a real key press, so the test can expect the text
        // that says the key arrives.
        probe = [] { return answer(); };
        onMain([&] {
            tab = std::make_unique<GeneralTab>(dependencies(scheduler, rig.settings, controller, rig.client));
            tab->appear();
        });
    }
    ~GeneralTabRender() override {
        // This runs in the destructor body, while tab, rig and host are still alive; the members
        // are destroyed only afterwards, in reverse order of declaration.
        onMain([&] { tab->disappear(); });
    }

    // Draws the tab 560 points wide and saves it as qt-renders/general-<name>.png.
    QWidget* draw(const std::string& name) {
        // Work left over from a settings change or a probe finishes first, so that body() is taken
        // from a settled tab.
        scheduler.runUntilIdle();
        const auto drawn = testing::renderContent(host, scheduler, onMain([&] { return tab->body(); }), 560,
                                                  std::nullopt, "general-" + name);
        EXPECT_EQ(drawn.image.width(), 560) << name;
        EXPECT_GT(drawn.image.height(), 600) << name;
        return drawn.widget;
    }
    static bool shows(QWidget* widget, const std::string& text) { return showsText(widget, text); }

    // Declared first so that the QApplication exists before the other members of this class and
    // before any drawing.
    QApplication& app = ::velnor::testing::qtTestApp();
    Executor::RunningScope mainScope{&scheduler};
    ::velnor::testing::SettingsRig rig{scheduler};
    std::unique_ptr<GeneralTab> tab;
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
    // The answer comes through a coroutine; the draw that follows runs the scheduler until idle
    // before the text is looked for.
    onMain([&] { tab->dictation().runProbe(); });
    QWidget* on = draw("dictation-on");
    EXPECT_TRUE(shows(on, "Клавиша доходит до Velnor."));
    EXPECT_FALSE(shows(on, "Диктовка включена, но"));

    accessibilityGranted = false;
    // The setting is still on from the step before, and the mismatch between wanted and actually
    // off is what brings up the warning.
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
        tab->support().setText("Не пишется звук с микрофона.");
        tab->support().sendTicket();
    });
    scheduler.runUntilIdle();
    // Stops the test here if no status was set, because the lines below dereference it.
    ASSERT_TRUE(tab->support().status());
    QWidget* failed = draw("support-error");
    EXPECT_TRUE(shows(failed, *tab->support().status()));
    EXPECT_TRUE(tab->support().status()->starts_with("Ошибка: ")) << *tab->support().status();
    // A failed ticket must leave the user's text in the box.
    EXPECT_TRUE(shows(failed, "Не пишется звук с микрофона."));
}

} // namespace
} // namespace velnor

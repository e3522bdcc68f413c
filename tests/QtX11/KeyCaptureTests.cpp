// Real key presses (XTest) into a shown shortcut field on a private X server: the local key monitor
// over Qt translates them and the section records the combination.

#include "Platform/Fixtures/XServer.hpp"
#include "Platform/Qt/QtLocalKeyEvents.hpp"
#include "Platform/Qt/QtWindowHost.hpp"
#include "Platform/ShellWindow.hpp"
#include "Platform/Sim/SimulatedGlobalHotKeys.hpp"
#include "Platform/Sim/SimulatedKeyboard.hpp"
#include "QtX11/Fixtures/QtX11TestApp.hpp"
#include "Services/Shortcuts/HotKeyManager.hpp"
#include "Support/Fixtures/SettingsRig.hpp"
#include "Views/DictationSettingsSection.hpp"
#include "Views/KeyRecordingPause.hpp"
#include "Views/ShortcutsSection.hpp"

#define XK_MISCELLANY
#define XK_LATIN1
#include <QPushButton>
#include <QWidget>
#include <QWindow>
#include <X11/keysym.h>
#include <gtest/gtest.h>

namespace velnor {
namespace {

using Action = ShortcutAction;

// A settings window shown through the Qt host; pump() runs the main queue and redraws between Qt's
// events until `done` holds.
struct ShownWindow {
    // The widget lookup comes last, after show(), a drained queue and one redraw. The pointer may
    // stay null, and exposed() turns that into a failed assertion before a test uses it.
    ShownWindow(ManualScheduler& scheduler, ShellWindow& window)
        : scheduler(scheduler)
        , windows(scheduler) {
        window.show();
        scheduler.runUntilIdle();
        windows.redrawNow();
        widget = windows.widgetOf(window);
    }
    // Work that Qt's event handlers post to the manual scheduler does not run by itself, so each
    // poll drains the queue, redraws, and only then asks `done`. A condition therefore sees the
    // state after the redraw. The result is false when processEventsUntil runs out of time.
    bool pump(const std::function<bool()>& done) {
        return testing::processEventsUntil([&] {
            scheduler.runUntilIdle();
            windows.redrawNow();
            return done();
        });
    }
    // A null widget gives false at once. Visibility alone is not enough, since Qt sets it before
    // the server has exposed the window; windowHandle() is tested first because a widget has none
    // until its native window is created.
    bool exposed() {
        return widget && pump([&] {
                   return widget->isVisible() && widget->windowHandle() &&
                          widget->windowHandle()->isExposed();
               });
    }

    // Held by reference, so the scheduler has to outlive this struct; both tests declare it before
    // the host.
    ManualScheduler& scheduler;
    QtWindowHost windows;
    QWidget* widget = nullptr;
};

// Only the keys go through the X server; the click that starts the recording is made inside Qt.
// The test needs the field recording and the window focused before the first key is sent.
TEST(KeyCapture, RealPressesIntoAShownFieldRecordAControlCommandCombination) {
    testing::qtX11TestApp();
    ManualScheduler scheduler;
    Executor::RunningScope onMain{&scheduler};
    testing::SettingsRig rig{scheduler};
    sim::SimulatedGlobalHotKeys hotKeys{scheduler};
    HotKeyManager manager{hotKeys, scheduler};
    QtLocalKeyEvents keys;
    sim::SimulatedKeyboard keyboard{1};
    UserDefaults symbolic{"com.apple.symbolichotkeys", std::make_shared<InMemoryDefaultsStore>()};
    // Keeps every call of the callback in order, so the end of the test can tell one recording
    // from several.
    std::vector<bool> keyRecording;
    ShortcutsSection section{{scheduler, rig.settings, manager, keys, symbolic, keyboard, 1,
                              [&](bool on) { keyRecording.push_back(on); }}};
    ShellWindow window("Настройки Velnor", {560, 400});
    window.setContent([&] { return section.body(); });
    auto redraws = section.revision().observe([&](std::uint64_t) { window.contentChanged(); });
    ShownWindow host{scheduler, window};
    ASSERT_TRUE(host.exposed());
    QWidget* shown = host.widget;
    const auto pump = [&](const std::function<bool()>& done) { return host.pump(done); };

    // The user clicks the record field and the window has the keyboard.
    auto* field =
        shown->findChild<QPushButton*>(QString::fromStdString(ShortcutsSection::Ids::field(Action::record)));
    // findChild() goes by Qt object name and returns null without a match; stopping here keeps
    // click() off a null pointer.
    ASSERT_TRUE(field);
    field->click();
    ASSERT_TRUE(pump([&] { return section.recording() == Action::record; }));
    XClient desktop(testing::qtX11Display());
    // Under the xcb platform winId() is the X window id, so a second client can give this window
    // the focus.
    desktop.focus(static_cast<xcb_window_t>(shown->winId()));
    // The focus change reaches Qt as an event. Keys typed before it has been handled could miss
    // the window.
    ASSERT_TRUE(pump([&] { return shown->isActiveWindow(); }));

    // ⌘K alone first: refused, the capture goes on; then ⌃⌘K.
    desktop.type({desktop.keycode(XK_Super_L), desktop.keycode(XK_k)});
    // The message is the sign that the refused combination has been handled; without this wait the
    // next keys could mix with it.
    ASSERT_TRUE(pump([&] { return section.message().has_value(); }));
    EXPECT_EQ(section.recording(), Action::record);
    desktop.type({desktop.keycode(XK_Control_L), desktop.keycode(XK_Super_L), desktop.keycode(XK_k)});
    // An empty optional means the capture has ended. If it does not end, the failure prints the
    // last refusal text.
    ASSERT_TRUE(pump([&] { return !section.recording(); }))
        << section.message().value_or(std::pair{Action::record, std::string()}).second;
    // Super is stored as command, Control as control, and the key with k as key code 40.
    EXPECT_EQ(rig.settings.recordShortcut().get(),
              (AppShortcut{40, ShortcutModifier::control | ShortcutModifier::command}));
    // One true and one false: the refused combination neither ended the recording nor started a
    // second one.
    EXPECT_EQ(keyRecording, (std::vector<bool>{true, false}));
    // This is the button found before all the redraws, so a redraw has to update the widget in
    // place for the pointer to stay valid.
    ASSERT_TRUE(pump([&] { return field->text() == "⌃⌘K"; }));
    window.close();
}

TEST(KeyCapture, RealPressOfRightOptionAloneBecomesTheDictationKey) {
    testing::qtX11TestApp();
    ManualScheduler scheduler;
    Executor::RunningScope onMain{&scheduler};
    testing::SettingsRig rig{scheduler};
    // Starts from another key, so right Option at the end can only come from the recording.
    rig.settings.dictationHotkey().set(DictationHotkey::rightCommand());
    QtLocalKeyEvents keys;
    sim::SimulatedKeyboard keyboard{1};
    UserDefaults symbolic{"com.apple.symbolichotkeys", std::make_shared<InMemoryDefaultsStore>()};
    UserDefaults hiToolbox{"com.apple.HIToolbox", std::make_shared<InMemoryDefaultsStore>()};
    std::vector<bool> paused;
    KeyRecordingPause pause{[&](bool on) { paused.push_back(on); }};
    DictationSettingsSection section{
        {.mainQueue = scheduler,
         .settings = rig.settings,
         .keyEvents = keys,
         .symbolicHotKeys = symbolic,
         .hiToolbox = hiToolbox,
         .keyboardWatchers = keyboard,
         .ownProcessId = 1,
         .permissions = {.accessibility = [](bool) { return true; },
                         .microphoneStatus = [] { return CaptureAuthorization::authorized; },
                         .requestMicrophone = [](auto) {}},
         .keyRecording = pause}};
    ShellWindow window("Настройки Velnor", {560, 700});
    window.setContent([&] { return section.body(); });
    auto redraws = section.revision().observe([&](std::uint64_t) { window.contentChanged(); });
    ShownWindow host{scheduler, window};
    ASSERT_TRUE(host.exposed());
    QWidget* shown = host.widget;
    const auto pump = [&](const std::function<bool()>& done) { return host.pump(done); };

    auto* field = shown->findChild<QPushButton*>(
        QString::fromStdString(std::string(DictationSettingsSection::Ids::keyField)));
    ASSERT_TRUE(field);
    field->click();
    ASSERT_TRUE(pump([&] { return section.recordingKey(); }));
    XClient desktop(testing::qtX11Display());
    desktop.focus(static_cast<xcb_window_t>(shown->winId()));
    ASSERT_TRUE(pump([&] { return shown->isActiveWindow(); }));

    // A letter first: refused, the capture goes on; then right Option pressed and released alone.
    desktop.type({desktop.keycode(XK_k)});
    // Waits for the refusal, so that the letter is dealt with before right Option goes down. A
    // modifier counts only when it is pressed alone.
    ASSERT_TRUE(pump([&] { return section.recordMessage().has_value(); }));
    EXPECT_TRUE(section.recordingKey());
    desktop.type({desktop.keycode(XK_Alt_R)});
    ASSERT_TRUE(pump([&] { return !section.recordingKey(); })) << section.recordMessage().value_or("");
    EXPECT_EQ(rig.settings.dictationHotkey().get(), DictationHotkey::rightOption());
    // The refusal left by the letter has to be gone once a key is accepted.
    EXPECT_EQ(section.recordMessage(), std::nullopt);
    // The pause is switched on and off once over both attempts, the refused one included.
    EXPECT_EQ(paused, (std::vector<bool>{true, false}));
    window.close();
}

} // namespace
} // namespace velnor

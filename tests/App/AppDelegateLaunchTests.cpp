/*
 * Launches the delegate of a simulated application and reads back what the launch left behind: the
 * edit menu and the two providers held by the notification manager. The activity notes are then
 * switched in steps, and after each step isUserBusy or the providers are asked again, so one
 * launch covers both.
 */
#include "App/AppDelegate.hpp"
#include "Notifications/NotificationManager.hpp"
#include "Support/Fixtures/TestApp.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

TEST(AppDelegateLaunch, InstallsTheEditMenuAndTheBusyProviders) {
    TestApp app;
    Executor::RunningScope onMain(&app.mainQueue);
    NotificationManager& notifications = app.environment.notifications();
    {
        AppDelegate& delegate = app.environment.makeDelegate();
        delegate.applicationDidFinishLaunching();

        ASSERT_TRUE(delegate.mainMenu());
        EXPECT_EQ(delegate.mainMenu()->title, "Правка");
        std::vector<std::string> titles;
        for (const auto& entry : delegate.mainMenu()->entries)
            titles.push_back(entry.separator ? "-" : entry.title + " " + entry.action + " " + entry.key);
        EXPECT_EQ(titles, (std::vector<std::string>{"Отменить undo: z", "Повторить redo: z", "-",
                                                    "Вырезать cut: x", "Копировать copy: c",
                                                    "Вставить paste: v", "Выделить всё selectAll: a"}));
        // Undo and redo share the key z, so the modifiers are what tells the two shortcuts apart.
        EXPECT_EQ(delegate.mainMenu()->entries[1].modifiers, MenuEntry::Modifier::commandShift);

        // Busy: a recording (paused too), a detected call, a dictation clip; the quiet period only the
        // first two, the recording flag only the first.
        const auto quiet = notifications.isQuietPeriod.get();
        const auto recording = notifications.isRecordingActive.get();
        // Both are dereferenced below, so the test stops here if the launch left one unset.
        ASSERT_TRUE(quiet && recording);
        EXPECT_FALSE(delegate.isUserBusy());
        delegate.noteDictating(true);
        EXPECT_TRUE(delegate.isUserBusy());
        EXPECT_FALSE((*quiet)());
        delegate.noteDictating(false);
        delegate.noteCallActive(true);
        EXPECT_TRUE(delegate.isUserBusy());
        EXPECT_TRUE((*quiet)());
        EXPECT_FALSE((*recording)());
        // The call noted above is still active, so this step isolates only the recording
        // provider's change from false to true.
        delegate.noteRecordingActive(true);
        EXPECT_TRUE((*recording)());
    }
}

} // namespace
} // namespace velnor

/*
 * These tests run the main queue on Qt's event loop and check that its work goes on inside the
 * nested loops of alerts, menus and folder panels. The usual pattern is to post one piece of work
 * that first queues a helper and then opens something blocking; the helper can then run only in
 * the nested loop, where it clicks, closes or stops. Once the blocking call returns, the outer
 * work records the answer and stops the queue, which lets the loop return to the test. Without
 * that stop, only the 30 second guard would end the wait.
 */
#include "Platform/Menu.hpp"
#include "Platform/Qt/QtDialogs.hpp"
#include "Platform/Qt/QtMainLoop.hpp"
#include "Platform/Qt/QtMenu.hpp"
#include "Qt/Fixtures/QtTestApp.hpp"
#include "Support/MainQueue.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using testing::qtTestApp;

class QtMainLoopTest : public ::testing::Test {
protected:
    void SetUp() override { qtTestApp(); }

    // Runs Qt's loop as the main queue's until the queue is stopped. A test that goes wrong would wait
    // for ever; the guard ends it with a failure instead.
    void runLoop() {
        QTimer guard;
        guard.setSingleShot(true);
        // The connection belongs to the local guard, so it goes away when runLoop returns and
        // cannot stop the queue later.
        QObject::connect(&guard, &QTimer::timeout, [this] {
            ADD_FAILURE() << "the main queue was not stopped";
            queue.stop();
        });
        guard.start(30s);
        loop.exec();
        EXPECT_TRUE(loop.stopped());
    }

    // Gives null both when no modal widget is open and when the open one is not a message box.
    QMessageBox* openAlert() const { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); }

    // Finds the button by its exact text; if none matches, nothing is clicked and the alert stays
    // open.
    static void click(QMessageBox* box, const QString& title) {
        for (auto* button : box->buttons())
            if (button->text() == title)
                button->click();
    }

    // The queue is declared before the loop that is built on it, so it is also destroyed after the
    // loop.
    MainQueue queue;
    QtMainLoop loop{queue};
    QtDialogs dialogs;
};

TEST_F(QtMainLoopTest, WorkFromOtherThreadsRunsOnTheMainThreadInOrder) {
    const auto mainThread = std::this_thread::get_id();
    std::vector<int> ran;
    bool allOnMain = true;
    std::thread poster([&] {
        for (int i = 0; i < 200; ++i) {
            // The counter is captured by value because the posting thread goes on changing it; the
            // rest is captured by reference, and ran and allOnMain are meant to be touched only on
            // the main thread.
            queue.post([&, i] {
                ran.push_back(i);
                allOnMain = allOnMain && std::this_thread::get_id() == mainThread && queue.isCurrent();
            });
        }
        // Posted last from the same thread, so the stop is expected behind all 200 numbers; if it
        // overtook them, ran would come up short.
        queue.postAfter(0s, [&] { queue.stop(); });
    });
    runLoop();
    poster.join();
    ASSERT_EQ(ran.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
    EXPECT_TRUE(allOnMain);
}

TEST_F(QtMainLoopTest, AnAlertAnswersTheWorkThatAwaitsItWhileOtherWorkGoesOn) {
    // -2 is neither a button index nor the -1 of an alert that was ended by a stop, so an answer
    // never written would show.
    int answer = -2;
    bool sawAlert = false;
    Dialogs::Alert alert{.message = "Перенести существующие записи в новую папку?",
                         .informativeText = "Новая папка: ~/Записи",
                         .style = Dialogs::AlertStyle::warning,
                         .buttons = {"Перенести", "Оставить на месте", "Отмена"}};
    queue.post([&] {
        // Posted from another thread while this work waits in the alert: it can only run in the
        // alert's own loop.
        std::thread([&] {
            queue.post([&] {
                auto* box = openAlert();
                sawAlert = box != nullptr && box->text() == QString::fromUtf8(alert.message.c_str());
                if (box)
                    click(box, QStringLiteral("Оставить на месте"));
            });
        }).join();
        // Blocks until the alert is answered. The helper thread was joined before this, so its
        // click is already queued when the alert opens.
        answer = dialogs.runAlert(alert);
        queue.stop();
    });
    runLoop();
    EXPECT_TRUE(sawAlert);
    // Answers are button positions counted from 0: of the three buttons, \"Оставить на месте\" is
    // the second, hence 1.
    EXPECT_EQ(answer, 1);
}

TEST_F(QtMainLoopTest, StopEndsAnOpenAlertAndTheLoop) {
    int answer = -2;
    queue.post([&] {
        // Queued while this work still holds the main thread, so the stop comes up only once
        // runAlert is running its own loop.
        queue.post([&] { queue.stop(); });
        answer = dialogs.runAlert({.message = "Последний сбой", .buttons = {"Понятно"}});
    });
    runLoop();
    EXPECT_EQ(answer, -1);
}

TEST_F(QtMainLoopTest, WhenQtQuitsByItselfTheLoopGoesOnUntilTheQueueStops) {
    std::vector<std::string> steps;
    queue.post([&] { QCoreApplication::quit(); });
    QTimer guard;
    guard.setSingleShot(true);
    // Unlike in runLoop, the guard adds no failure of its own; if it has to fire, the missing
    // steps fail the comparison below.
    QObject::connect(&guard, &QTimer::timeout, [this] { queue.stop(); });
    guard.start(30s);
    loop.exec([&] {
        steps.push_back("quit asked");
        // The application's own quit: its last work still runs on this loop.
        queue.post([&] {
            steps.push_back("will terminate");
            queue.stop();
        });
    });
    EXPECT_EQ(steps, (std::vector<std::string>{"quit asked", "will terminate"}));
    EXPECT_TRUE(loop.stopped());
}

TEST_F(QtMainLoopTest, AnOpenMenuFollowsItsModelAsTheQueueRuns) {
    auto model = std::make_shared<Menu>();
    auto statusLine = MenuItem::make("Запись 00:00");
    model->addItem(statusLine);
    QtMenu menu(model, queue);
    QString shownWhileOpen;
    queue.post([&] {
        queue.post([&] {
            // The running-time line ticks while the menu is open.
            statusLine->setTitle("Запись 00:01");
            // Left empty if the menu was not open at this moment, so the test fails rather than
            // accepting a title read from a closed menu.
            shownWhileOpen = menu.widget()->isVisible() ? menu.widget()->actions()[0]->text() : QString();
            menu.widget()->close();
        });
        // Blocks until the work queued above closes the menu; only then is the queue stopped.
        menu.widget()->exec(QPoint(10, 10));
        queue.stop();
    });
    runLoop();
    EXPECT_EQ(shownWhileOpen, QStringLiteral("Запись 00:01"));
}

TEST_F(QtMainLoopTest, TheFolderPanelReturnsTheChosenFolderOrNothing) {
    const auto start = std::filesystem::temp_directory_path();
    // Both start with a value, so an empty cancelled proves that chooseFolder returned nothing
    // rather than that it was never reached.
    std::optional<std::filesystem::path> chosen = std::filesystem::path("unchanged");
    std::optional<std::filesystem::path> cancelled = std::filesystem::path("unchanged");
    Dialogs::FolderRequest request{.title = "Папка записей",
                                   .message =
                                       "Выберите папку для аудио и расшифровок встреч. Можно создать новую.",
                                   .prompt = "Выбрать",
                                   .startFolder = start};
    auto answer = [](bool accept) {
        return [accept] {
            auto* panel = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!panel)
                return;
            // Through QDialog, where these are public; the panel's own accept() picks the folder.
            QDialog* dialog = panel;
            if (accept)
                dialog->accept();
            else
                dialog->reject();
        };
    };
    queue.post([&] {
        // Each answer is queued just before the panel it is meant for, since chooseFolder blocks
        // and nothing could be posted from here after it opens.
        queue.post(answer(true));
        chosen = dialogs.chooseFolder(request);
        queue.post(answer(false));
        cancelled = dialogs.chooseFolder(request);
        queue.stop();
    });
    runLoop();
    ASSERT_TRUE(chosen.has_value());
    // Both paths are resolved first, so a temporary folder reached through a symbolic link still
    // compares equal.
    EXPECT_EQ(std::filesystem::weakly_canonical(*chosen), std::filesystem::weakly_canonical(start));
    EXPECT_FALSE(cancelled.has_value());
}

} // namespace
} // namespace velnor

#include "Platform/Qt/QtViewHost.hpp"
#include "Qt/Fixtures/QtTestApp.hpp"
#include "Support/ManualScheduler.hpp"
#include "Views/RecordingsFolderRowBody.hpp"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>
#include <gtest/gtest.h>
#include <string>

namespace velnor {
namespace {

using testing::qtTestApp;
using testing::saveRender;

QPushButton* buttonTitled(QWidget* root, const QString& title) {
    for (auto* button : root->findChildren<QPushButton*>())
        if (button->text() == title && button->isVisible())
            return button;
    return nullptr;
}

class QtViewHostTest : public ::testing::Test {
protected:
    void SetUp() override { qtTestApp(); }

    RecordingsFolderRow::Content content() const {
        RecordingsFolderRow::Content c;
        c.path = "~/Library/Application Support/Velnor/Recordings";
        c.pathTooltip = "/home/u/Library/Application Support/Velnor/Recordings";
        c.change = {"Изменить…", true};
        c.reveal = {"Показать в Finder", true};
        c.useDefault = {"По умолчанию", false};
        c.hint = RecordingsFolderRow::hintText;
        c.progress = RecordingsFolderRow::ProgressLine{"Переносим записи… 3 из 7", 0.4};
        c.notice = RecordingsFolderRow::NoticeLine{"⚠ Не удалось перенести 2 файла", true};
        return c;
    }

    ManualScheduler main;
};

TEST_F(QtViewHostTest, DrawsTheRecordingsFolderRowAndRunsItsButtons) {
    QtViewHost host(main);
    int acknowledged = 0;
    bool onMain = false;
    RecordingsFolderRowActions actions{.acknowledgeNotice = [&] {
        ++acknowledged;
        onMain = main.isCurrent();
    }};
    host.setContent(recordingsFolderRowBody(content(), actions));
    host.widget()->resize(560, 10);
    host.widget()->show();
    host.widget()->adjustSize();
    saveRender(host.widget()->grab().toImage(), "recordings-folder-row");

    QWidget* root = host.widget();
    ASSERT_NE(buttonTitled(root, "Изменить…"), nullptr);
    EXPECT_TRUE(buttonTitled(root, "Изменить…")->isEnabled());
    EXPECT_FALSE(buttonTitled(root, "По умолчанию")->isEnabled());
    bool sawHint = false;
    for (auto* label : root->findChildren<QLabel*>())
        sawHint = sawHint || label->text() == QString::fromUtf8(RecordingsFolderRow::hintText);
    EXPECT_TRUE(sawHint);
    auto bars = root->findChildren<QProgressBar*>();
    ASSERT_EQ(bars.size(), 1);
    EXPECT_EQ(bars[0]->value(), 400);

    buttonTitled(root, "Понятно")->click();
    EXPECT_EQ(acknowledged, 1);
    EXPECT_TRUE(onMain);
}

TEST_F(QtViewHostTest, AButtonMayRedrawTheViewThatHoldsIt) {
    QtViewHost host(main);
    auto shown = content();
    int redraws = 0;
    RecordingsFolderRowActions actions;
    actions.acknowledgeNotice = [&] {
        // The controller clears the notice, the row redraws, and the clicked button goes.
        ++redraws;
        shown.notice.reset();
        host.setContent(recordingsFolderRowBody(shown, actions));
    };
    host.setContent(recordingsFolderRowBody(shown, actions));
    host.widget()->show();
    buttonTitled(host.widget(), "Понятно")->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(redraws, 1);
    EXPECT_EQ(buttonTitled(host.widget(), "Понятно"), nullptr);
    EXPECT_NE(buttonTitled(host.widget(), "Изменить…"), nullptr);
}

} // namespace
} // namespace velnor

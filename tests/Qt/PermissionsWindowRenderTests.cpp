// The permissions window's content drawn by the Qt layer under the offscreen platform, saved as a
// picture in the test output, and the window the window host makes of it.

#include "Permissions/PermissionsModel.hpp"
#include "Permissions/PermissionsWindowController.hpp"
#include "Platform/Qt/QtViewHost.hpp"
#include "Platform/Qt/QtWindowHost.hpp"
#include "Qt/Fixtures/QtTestApp.hpp"
#include "Support/Fixtures/PermissionsRig.hpp"

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using Status = PermissionStatus;

QStringList labels(const QWidget* root) {
    QStringList texts;
    for (auto* label : root->findChildren<QLabel*>())
        if (label->isVisible())
            texts << label->text();
    return texts;
}

TEST(PermissionsWindowRender, DrawsItsFiveRowsAndRunsTheirButtons) {
    ::velnor::testing::qtTestApp();
    ::velnor::testing::PermissionsRig rig;
    rig.answer = ::velnor::testing::PermissionsRig::allGranted();
    rig.answer.microphone = Status::denied;
    rig.answer.systemAudio = Status::notChecked;
    rig.answer.browsers.push_back({"com.apple.Safari", "Safari", Status::notChecked});
    rig.answer.notifications = Status::denied;
    PermissionsWindowController controller(*rig.model, rig.scheduler);
    controller.show();
    rig.settle();

    QtViewHost host(rig.scheduler);
    host.setContent(controller.content());
    host.widget()->setFixedWidth(static_cast<int>(PermissionsWindowController::size.width));
    host.widget()->show();
    host.widget()->adjustSize();
    ::velnor::testing::saveRender(host.widget()->grab().toImage(), "permissions-window");

    QStringList texts;
    for (auto* label : host.widget()->findChildren<QLabel*>())
        texts << label->text();
    for (const PermissionKind kind : allPermissionKinds)
        EXPECT_TRUE(texts.contains(QString::fromStdString(std::string(title(kind))))) << toString(kind);
    EXPECT_TRUE(texts.contains("✗ не выдано"));
    EXPECT_TRUE(texts.contains("не проверено"));

    QPushButton* check = nullptr;
    for (auto* button : host.widget()->findChildren<QPushButton*>())
        if (button->text() == "Проверить")
            check = button;
    ASSERT_TRUE(check);
    check->click();
    rig.settle();
    EXPECT_EQ(rig.systemAudio.checks, 1);
}

// As a window on the desktop: its title and size, fixed, redrawn in place when a reading changes; its
// close button closes it and ends the readings, and shown again it is the same window.
TEST(PermissionsWindowRender, IsAWindowThatFollowsItsReadingsAndClosesByItsButton) {
    ::velnor::testing::qtTestApp();
    ::velnor::testing::PermissionsRig rig;
    rig.answer = ::velnor::testing::PermissionsRig::allGranted();
    rig.answer.microphone = Status::denied;
    PermissionsWindowController controller(*rig.model, rig.scheduler);
    QtWindowHost windows(rig.scheduler);
    controller.show();
    rig.settle();
    windows.redrawNow();
    QWidget* window = windows.widgetOf(*controller.window());
    ASSERT_TRUE(window);
    ::velnor::testing::saveRender(window->grab().toImage(), "permissions-window-drawn");
    EXPECT_EQ(window->windowTitle(), "Разрешения Velnor");
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->width(), 480);
    EXPECT_GE(window->height(), 520);
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    EXPECT_TRUE(window->windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_EQ(labels(window).count("✗ не выдано"), 1);
    QLabel* title = nullptr;
    for (auto* label : window->findChildren<QLabel*>())
        if (label->text() == QString::fromStdString(std::string(::velnor::title(PermissionKind::microphone))))
            title = label;
    ASSERT_TRUE(title);

    // The microphone allowed meanwhile: the next live reading redraws the same widgets.
    rig.answer.microphone = Status::granted;
    rig.scheduler.advance(1s);
    rig.settle();
    windows.redrawNow();
    EXPECT_EQ(labels(window).count("✗ не выдано"), 0);
    EXPECT_TRUE(window->findChildren<QLabel*>().contains(title));

    ASSERT_TRUE(rig.model->isLive());
    window->close();
    EXPECT_FALSE(controller.isVisible());
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(rig.model->isLive());
    controller.show();
    rig.settle();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(windows.widgetOf(*controller.window()), window);
}

} // namespace
} // namespace velnor

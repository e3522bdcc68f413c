// The permissions window's content drawn by the Qt layer under the offscreen platform, saved as a
// picture in the test output.

#include "Permissions/PermissionsWindowController.hpp"
#include "Platform/Qt/QtViewHost.hpp"
#include "Qt/Fixtures/QtTestApp.hpp"
#include "Support/Fixtures/PermissionsRig.hpp"

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <gtest/gtest.h>

namespace velnor {
namespace {

using Status = PermissionStatus;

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

} // namespace
} // namespace velnor

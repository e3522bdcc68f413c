/*
 * Drives the launch-at-login section through the view tree it builds, with a simulated login-item
 * service in place of the system's. The service holds the status, LaunchAtLogin sits between it
 * and the section, and body() is a snapshot, so a test builds it again to see the effect of an
 * action. The section picks up outside changes on appear() and, while it is on screen, on the
 * activation notification.
 */
#include "Platform/Sim/SimulatedLoginItemService.hpp"
#include "Services/Settings/LaunchAtLogin.hpp"
#include "Support/NotificationCenter.hpp"
#include "Views/LaunchAtLoginSection.hpp"

#include <algorithm>
#include <gtest/gtest.h>

namespace velnor {
namespace {

using Ids = LaunchAtLoginSection::Ids;
using Status = LoginItemStatus;

class LaunchAtLoginSectionTest : public ::testing::Test {
protected:
    std::shared_ptr<sim::SimulatedLoginItemService> service =
        std::make_shared<sim::SimulatedLoginItemService>();
    // Members are built in this order: the model takes the service, the section takes the model
    // and the center, and so the section is destroyed first.
    LaunchAtLogin model{service};
    NotificationCenter center;
    LaunchAtLoginSection section{model, center};
};

TEST_F(LaunchAtLoginSectionTest, TheSwitchFollowsTheStatusWithTheHintOrTheFootnote) {
    struct Case {
        Status status;
        bool on;
        bool hint;
    };
    for (const auto& c : {Case{Status::off, false, false}, Case{Status::unavailable, false, false},
                          Case{Status::enabled, true, false}, Case{Status::requiresApproval, true, true}}) {
        SCOPED_TRACE(toString(c.status));
        service->setStatus(c.status);
        section.appear();
        const auto body = section.body();
        EXPECT_EQ(body.label, "Запуск");
        EXPECT_EQ(findNode(body, Ids::toggle)->isOn, c.on);
        const auto texts = visibleTexts(body);
        const bool footnote =
            std::ranges::count(texts, "Velnor должен работать, чтобы заметить звонок и начать запись.");
        const bool hint =
            std::ranges::count(texts, "Разрешите в Системных настройках → Основные → Объекты входа");
        EXPECT_EQ(hint, c.hint);
        EXPECT_EQ(footnote, !c.hint);
        EXPECT_EQ(findNode(body, Ids::openSettings) != nullptr, c.hint);
        section.disappear();
    }
    // Relies on requiresApproval being the last case: the section keeps that state after
    // disappear(), so the button is still there to press.
    ASSERT_TRUE(pressNode(section.body(), Ids::openSettings));
    EXPECT_EQ(service->calls().back(), "openSystemSettings");
}

TEST_F(LaunchAtLoginSectionTest, ApprovalGivenElsewhereShowsOnActivation) {
    service->setRegisterAsksApproval(true);
    section.appear();
    ASSERT_TRUE(toggleNode(section.body(), Ids::toggle));
    EXPECT_TRUE(findNode(section.body(), Ids::openSettings));
    service->setStatus(Status::enabled); // allowed in the system's settings
    // Counting starts after setStatus, so the redraws seen here belong to the posted notification.
    std::uint64_t redraws = 0;
    auto counting = section.revision().observe([&](std::uint64_t) { ++redraws; });
    center.post(std::string(LaunchAtLoginSection::didBecomeActiveNotification));
    EXPECT_GT(redraws, 0u);
    EXPECT_FALSE(findNode(section.body(), Ids::openSettings));
    section.disappear();
    service->setStatus(Status::off);
    center.post(std::string(LaunchAtLoginSection::didBecomeActiveNotification));
    EXPECT_TRUE(findNode(section.body(), Ids::toggle)->isOn) << "no longer on screen: not read again";
}

TEST_F(LaunchAtLoginSectionTest, AFailedChangeShowsInRedAndTheSwitchSpringsBack) {
    section.appear();
    // The failure applies to one call: the second toggle below succeeds without further setup. The
    // domain and the code 516 stay out of the text shown.
    service->failNext({"NSCocoaErrorDomain", 516, "в папке автозапуска уже есть чужой файл."});
    ASSERT_TRUE(toggleNode(section.body(), Ids::toggle));
    const auto body = section.body();
    EXPECT_FALSE(findNode(body, Ids::toggle)->isOn);
    ASSERT_TRUE(findNode(body, Ids::error));
    EXPECT_EQ(findNode(body, Ids::error)->text,
              "Не удалось включить автозапуск: в папке автозапуска уже есть чужой файл.");
    EXPECT_EQ(findNode(body, Ids::error)->tint, ViewNode::Tint::red);
    ASSERT_TRUE(toggleNode(section.body(), Ids::toggle));
    EXPECT_FALSE(findNode(section.body(), Ids::error));
    EXPECT_TRUE(findNode(section.body(), Ids::toggle)->isOn);
}

} // namespace
} // namespace velnor

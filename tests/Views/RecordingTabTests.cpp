/*
 * Checks the recording tab's view tree against the settings behind it. The rig supplies settings
 * over a store the tests can open a second time, so a switch is followed from the toggled node to
 * the setting and on to the stored value. The tab's revision is observed to count redraws, and the
 * shortcuts section, given by pointer, appears in the tab only when there is one.
 */
#include "Platform/Sim/ScriptedLocalKeyEvents.hpp"
#include "Platform/Sim/SimulatedGlobalHotKeys.hpp"
#include "Platform/Sim/SimulatedKeyboard.hpp"
#include "Services/Shortcuts/HotKeyManager.hpp"
#include "Support/Fixtures/SettingsRig.hpp"
#include "Views/RecordingTab.hpp"
#include "Views/ShortcutsSection.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using Ids = RecordingTab::Ids;

// Looks at direct children only and skips those of other kinds, so the result is the order of the
// top-level sections.
std::vector<std::string> sectionHeaders(const ViewNode& body) {
    std::vector<std::string> headers;
    for (const auto& child : body.children)
        if (child.kind == ViewNode::Kind::section)
            headers.push_back(child.label);
    return headers;
}

class RecordingTabTest : public ::testing::Test {
protected:
    ManualScheduler scheduler;
    // Stands between the scheduler and the rig so that the scope is in force while the rig and the
    // tab are built, and ends only after both are destroyed.
    Executor::RunningScope onMain{&scheduler};
    testing::SettingsRig rig{scheduler};
    RecordingTab tab{rig.settings, nullptr};
};

TEST_F(RecordingTabTest, AFreshInstallationShowsTheDefaultsInOrder) {
    const auto body = tab.body();
    EXPECT_EQ(sectionHeaders(body), (std::vector<std::string>{"Автоматизация", "Отслеживаемые приложения"}));
    // The order counts: the first two rows belong to the automation section, and from index 2 on
    // each row must match the child at the same place in the section of watched apps.
    const std::vector<std::tuple<std::string_view, std::string, bool>> switches = {
        {Ids::autoRecord, "Авто-старт при звонке", false},
        {Ids::autoStop, "Авто-стоп при выходе из звонка", true},
        {Ids::watchZoom, "Zoom", true},
        {Ids::watchTelemost, "Яндекс.Телемост", true},
        {Ids::watchMeet, "Google Meet", true},
        {Ids::watchTeams, "Microsoft Teams", true},
        {Ids::watchDiscord, "Discord", false},
    };
    const auto& watched = body.children[1].children;
    // Keeps watched[i - 2] in range: the seven rows end at i = 6, which reads the fifth child.
    ASSERT_EQ(watched.size(), 5u);
    for (std::size_t i = 0; i < switches.size(); ++i) {
        const auto& [id, title, on] = switches[i];
        const ViewNode* node = findNode(body, id);
        ASSERT_TRUE(node) << id;
        EXPECT_EQ(node->text, title);
        EXPECT_EQ(node->isOn, on) << id;
        if (i >= 2) {
            EXPECT_EQ(watched[i - 2].id, id);
        }
    }
}

TEST_F(RecordingTabTest, SwitchesWriteTheirSettingsAtOnce) {
    std::uint64_t redraws = 0;
    auto counting = tab.revision().observe([&](std::uint64_t) { ++redraws; });
    // Each toggle works on a newly built body, so it starts from the current settings.
    ASSERT_TRUE(toggleNode(tab.body(), Ids::autoRecord));
    ASSERT_TRUE(toggleNode(tab.body(), Ids::watchDiscord));
    ASSERT_TRUE(toggleNode(tab.body(), Ids::watchZoom));
    EXPECT_TRUE(rig.settings.autoRecordEnabled().get());
    EXPECT_TRUE(rig.settings.watchDiscord().get());
    EXPECT_FALSE(rig.settings.watchZoom().get());
    // A second reader on the same store shows that the values were written through and not just
    // held by the settings object. Its name must be the one the rig writes under.
    const UserDefaults stored("settings-rig", rig.defaultsStore);
    EXPECT_EQ(stored.object("watchDiscord"), DefaultsValue(true));
    EXPECT_EQ(stored.object("watchZoom"), DefaultsValue(false));
    // One redraw for each of the three switches, with none doubled.
    EXPECT_EQ(redraws, 3u);
    EXPECT_TRUE(findNode(tab.body(), Ids::watchDiscord)->isOn);
}

TEST_F(RecordingTabTest, DetectionWarningsShowOnlyWhileTheirFlagsAreSet) {
    struct Case {
        bool accessibility;
        bool automation;
        std::vector<std::string> warnings;
    };
    const std::string a(RecordingTab::accessibilityWarning);
    const std::string b(RecordingTab::automationWarning);
    const std::vector<Case> cases = {
        {false, false, {}}, {true, false, {a}}, {false, true, {b}}, {true, true, {a, b}}};
    for (const auto& c : cases) {
        rig.settings.callDetectionAccessibilityMissing().set(c.accessibility);
        rig.settings.callDetectionAutomationDenied().set(c.automation);
        const auto body = tab.body();
        const ViewNode* section = findNode(body, Ids::detection);
        // The section must be absent, not empty, when neither flag is set.
        ASSERT_EQ(section != nullptr, !c.warnings.empty());
        if (!section)
            continue;
        EXPECT_EQ(body.children.front().label, "Детекция звонков");
        std::vector<std::string> shown;
        // Each warning is a line with the symbol first and the text second. With both flags set,
        // accessibility comes before automation.
        for (const auto& line : section->children) {
            EXPECT_EQ(line.children[0].symbol, "exclamationmark.triangle.fill");
            EXPECT_EQ(line.children[1].tint, ViewNode::Tint::orange);
            shown.push_back(line.children[1].text);
        }
        EXPECT_EQ(shown, c.warnings);
    }
}

TEST(RecordingTabShortcuts, TheShortcutsSectionComesFirstWhenAManagerIsGiven) {
    ManualScheduler scheduler;
    Executor::RunningScope onMain{&scheduler};
    testing::SettingsRig rig{scheduler};
    sim::SimulatedGlobalHotKeys hotKeys{scheduler};
    HotKeyManager manager{hotKeys, scheduler};
    sim::ScriptedLocalKeyEvents keys;
    sim::SimulatedKeyboard keyboard;
    UserDefaults symbolic{"com.apple.symbolichotkeys", std::make_shared<InMemoryDefaultsStore>()};
    // Declared before the tab, which holds its address, so it is destroyed after the tab.
    ShortcutsSection shortcuts{{scheduler, rig.settings, manager, keys, symbolic, keyboard, 1, {}}};
    RecordingTab tab{rig.settings, &shortcuts};
    EXPECT_EQ(sectionHeaders(tab.body()),
              (std::vector<std::string>{"Сочетания клавиш", "Автоматизация", "Отслеживаемые приложения"}));
    std::uint64_t redraws = 0;
    auto counting = tab.revision().observe([&](std::uint64_t) { ++redraws; });
    // The tab draws this section inside its own body, so a change in the section has to move the
    // tab's revision too.
    shortcuts.start(ShortcutAction::record);
    EXPECT_GT(redraws, 0u);
}

} // namespace
} // namespace velnor

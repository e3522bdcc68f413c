/*
 * Drives the settings view without a screen: builds it over test settings, reads the node tree
 * from body() and checks what its tabs show and store. Closures given to the view read the
 * fixture's fields, so a test changes a field and then draws or calls appear() again. The
 * configuration refresh starts with appear(), and its effect is checked in rig.settings after
 * scheduler.runUntilIdle(). The last test follows a key capture in the general tab through the
 * pause that it holds.
 */
#include "Support/Fixtures/SettingsRig.hpp"
#include "Support/Fixtures/StorageControllerFixture.hpp"
#include "Views/Fixtures/GeneralTabRig.hpp"
#include "Views/ModelTab.hpp"
#include "Views/SettingsView.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

class SettingsViewTest : public StorageControllerFixture, public testing::GeneralTabRig {
protected:
    // Every view made here shares rig.settings, so what one view stores is seen by the next. The
    // closures capture the fixture itself and read its fields when called, not when the view is
    // built.
    std::unique_ptr<SettingsView> make(std::string tab) {
        return std::make_unique<SettingsView>(SettingsView::Dependencies{
            .mainQueue = scheduler,
            .settings = rig.settings,
            .initialTab = std::move(tab),
            .general = GeneralTabRig::dependencies(scheduler, rig.settings, controller, rig.client),
            .shortcutsSection = nullptr,
            .modelAvailable = [this] { return modelAvailable; },
            .fetchPublicConfig = [this]() -> Task<PublicConfigWithServer> {
                // Counted before the throw, so a failed fetch raises the counter too.
                ++fetches;
                if (!answer)
                    throw Error("Сервер не отвечает", "NSURLErrorDomain", -1001);
                co_return *answer;
            },
            .connection = {.mainQueue = scheduler,
                           .settings = rig.settings,
                           .reachability = PublishedView(reachability),
                           .lastPolledAt = PublishedView(lastPolledAt),
                           .checkHealth = {},
                           .runAlert = {},
                           .startPairing = {},
                           .zone = std::nullopt,
                           .diagnostics = {scheduler, rig.settings, {}, {}, {}}},
        });
    }

    // Members are built in declaration order and destroyed in reverse, so this scope is in force
    // while the rig and the fields below it are created and torn down.
    Executor::RunningScope mainScope{&scheduler};
    testing::SettingsRig rig{scheduler};
    Published<ServerReachability> reachability{ServerReachability::network};
    Published<std::optional<Date>> lastPolledAt{std::nullopt};
    bool modelAvailable = true;
    // While this is empty the fetch throws; a test sets it before the refresh runs.
    std::optional<PublicConfigWithServer> answer;
    int fetches = 0;
};

TEST_F(SettingsViewTest, FourTabsInOrderAndTheFirstTabCountsOnlyWhenBuilt) {
    auto view = make("connection");
    ViewNode tabs = view->body();
    EXPECT_EQ(tabs.kind, ViewNode::Kind::tabs);
    EXPECT_EQ(tabs.width, 560);
    EXPECT_EQ(tabs.minHeight, 480);
    std::vector<std::tuple<std::string, std::string, std::string>> shown;
    // Comparing the collected list as a whole checks order and number of tabs along with their
    // texts.
    for (const ViewNode& page : tabs.children)
        shown.emplace_back(page.label, page.symbol, page.tag);
    EXPECT_EQ(shown, (std::vector<std::tuple<std::string, std::string, std::string>>{
                         {"Общие", "gear", "general"},
                         {"Запись", "mic", "recording"},
                         {"Модель", "cpu", "model"},
                         {"Подключение", "network", "connection"}}));
    EXPECT_EQ(tabs.selection, "connection");

    // The choice goes through the drawn tree, as a click would. The tree in tabs is a snapshot, so
    // body() is called again to see the new selection.
    ASSERT_TRUE(chooseIn(tabs, SettingsView::tabsId, "model"));
    EXPECT_EQ(view->body().selection, "model");
    // An unknown tag is handled in two ways: select() keeps the current tab, here "model", while a
    // view built with one starts on "general".
    view->select("nonsense");
    EXPECT_EQ(view->selectedTab(), "model");
    EXPECT_EQ(make("nonsense")->selectedTab(), "general");
}

TEST_F(SettingsViewTest, TheModelTabAsksAtEveryDrawing) {
    // One tab object is drawn twice with the flag flipped in between; an answer remembered at
    // construction would fail the second half.
    ModelTab tab([this] { return modelAvailable; });
    ViewNode drawn = tab.body();
    const ViewNode* status = findNode(drawn, ModelTab::statusId);
    EXPECT_EQ(status->text, "GigaAM v3 на месте (~310 МБ)");
    EXPECT_EQ(status->symbol, "checkmark.circle.fill");
    EXPECT_EQ(status->tint, ViewNode::Tint::secondary);
    modelAvailable = false;
    drawn = tab.body();
    // status points into the tree that the assignment to drawn has just replaced, so it has to be
    // looked up again.
    status = findNode(drawn, ModelTab::statusId);
    EXPECT_EQ(status->text, "Файлы GigaAM не найдены в этой сборке");
    EXPECT_EQ(status->symbol, "exclamationmark.triangle.fill");
    EXPECT_EQ(status->tint, ViewNode::Tint::orange);
    EXPECT_EQ(drawn.children.front().label, "Распознавание встреч и диктовки");
}

TEST_F(SettingsViewTest, EachAppearanceRemembersThePublicConfigurationForTheAddressAsked) {
    auto view = make("general");
    // Building the view asks nothing; the first request belongs to appear().
    EXPECT_EQ(fetches, 0);
    // The spaces and line break around the bot link must be gone from the stored value. The
    // address ends in a slash here and has none in the last step below, yet both count as the
    // current server.
    answer = PublicConfigWithServer{.config = {.instanceMode = "cloud",
                                               .maxPairingEnabled = true,
                                               .maxBotLink = "  https://max.ru/velnor_bot\n"},
                                    .serverURL = "https://velnor.example.com/"};
    view->appear();
    scheduler.runUntilIdle();
    EXPECT_EQ(fetches, 1);
    EXPECT_EQ(rig.settings.pairingMethod().get(), PairingMethod::max);
    EXPECT_EQ(rig.settings.serverMaxBotLink(), "https://max.ru/velnor_bot");
    EXPECT_EQ(rig.settings.serverInstanceMode(), "cloud");
    EXPECT_EQ(findNode(view->body(), ConnectionTab::Ids::pairing)->label, "MAX");

    // A failure changes nothing.
    answer.reset();
    view->appear();
    scheduler.runUntilIdle();
    // The second appearance asked again, although an answer was already stored.
    EXPECT_EQ(fetches, 2);
    EXPECT_EQ(rig.settings.pairingMethod().get(), PairingMethod::max);
    EXPECT_EQ(rig.settings.serverInstanceMode(), "cloud");

    // An answer for another address leaves the current server's method alone.
    answer = PublicConfigWithServer{.config = {}, .serverURL = "https://other.example.com"};
    // The configuration is empty, so applying it would reset the method to adminCode, as the last
    // step shows. Staying at max proves that the address was compared first.
    view->appear();
    scheduler.runUntilIdle();
    EXPECT_EQ(rig.settings.pairingMethod().get(), PairingMethod::max);

    // An answer without the fields removes them.
    answer = PublicConfigWithServer{.config = {}, .serverURL = "https://velnor.example.com"};
    view->appear();
    scheduler.runUntilIdle();
    EXPECT_EQ(rig.settings.pairingMethod().get(), PairingMethod::adminCode);
    EXPECT_EQ(rig.settings.serverInstanceMode(), std::nullopt);
    EXPECT_EQ(findNode(view->body(), ConnectionTab::Ids::pairing)->label, "Привязка устройства");
}

TEST_F(SettingsViewTest, ARefreshEndingAfterTheViewIsGoneTouchesNothing) {
    auto view = make("general");
    answer = PublicConfigWithServer{.config = {.maxPairingEnabled = true},
                                    .serverURL = "https://velnor.example.com"};
    // The refresh is started, then the view is destroyed before the scheduler runs. The answer
    // enables MAX for the current address, so applying it would change the method from adminCode
    // to max.
    view->appear();
    view.reset();
    scheduler.runUntilIdle();
    EXPECT_EQ(rig.settings.pairingMethod().get(), PairingMethod::adminCode);
}

TEST_F(SettingsViewTest, TheGeneralTabIsTheFormOfEightSections) {
    auto view = make("general");
    // Kept in a local because general refers into this tree; a reference into a temporary body()
    // would dangle.
    const ViewNode tabs = view->body();
    const ViewNode& general = tabs.children.front();
    std::vector<std::string> sections;
    for (const ViewNode& child : general.children)
        sections.push_back(child.label);
    EXPECT_EQ(sections, (std::vector<std::string>{"Пользователь", "Запуск", "Аудио", "Разрешения", "Диктовка",
                                                  "Хранение", "Поддержка", "О программе"}));
    EXPECT_TRUE(findNode(general, GeneralTab::Ids::version));
}

// A capture of the dictation key holds the window's pause; the tab leaving the screen (another tab
// chosen, the window closed, the content gone) ends it and lifts the pause.
TEST_F(SettingsViewTest, AKeyCaptureEndsWhenTheGeneralTabLeavesTheScreen) {
    auto view = make("general");
    // The section belongs to the view, so this reference must not be used after view.reset(). That
    // is why the last phase checks the pause alone.
    DictationSettingsSection& dictation = view->generalTab().dictation();
    const auto capture = [&] {
        dictation.startRecording();
        EXPECT_TRUE(pause.paused());
        EXPECT_TRUE(dictation.keyMonitorInstalled());
    };
    // The view has to be on screen first: leaving the screen is what ends the capture in the steps
    // below.
    view->appear();
    scheduler.runUntilIdle();

    capture();
    view->select("model");
    EXPECT_FALSE(dictation.recordingKey());
    EXPECT_FALSE(pause.paused());

    view->select("general");
    capture();
    view->disappear();
    EXPECT_FALSE(dictation.recordingKey());
    EXPECT_FALSE(dictation.keyMonitorInstalled());
    EXPECT_FALSE(pause.paused());

    // Off screen a choice of tab makes nothing appear or disappear.
    view->select("connection");
    // Back on the general tab before the next appear(), so the third capture starts with that tab
    // on screen.
    view->select("general");
    view->appear();
    scheduler.runUntilIdle();
    capture();
    // No disappear() comes first here: destroying the view must lift the pause by itself.
    view.reset();
    EXPECT_FALSE(pause.paused());
    // Three captures give three pairs, ended in turn by another tab, by disappear() and by
    // destruction. The tab choices made off screen add no entry.
    EXPECT_EQ(pauses, (std::vector<bool>{true, false, true, false, true, false}));
}

} // namespace
} // namespace velnor

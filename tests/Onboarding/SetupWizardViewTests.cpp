// The setup wizard driven as a user drives it: its view's fields and buttons, found by id, against the
// loopback test server, on mock time (the 5 s approval pauses are the scheduler's). The real settings
// store, pairing flow and poll worker; a scripted permissions model.

#include "Onboarding/Fixtures/SetupWizardFixture.hpp"
#include "Permissions/PermissionsView.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "test-server/TestServer.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using Ids = SetupWizardView::Ids;
using Step = PairingFlow::Step;
using testserver::Answer;

// Operates the setup wizard through its rendered view: nodes are found by id, typed into and
// pressed, and the shown texts are read back, while pairing runs over real HTTP. open() shows the
// wizard over the real settings store; toCodeStep() and submit() carry it through name and code,
// and the tests then pump the scheduler until the flow's step changes. Approval pauses pass when a
// test advances the scheduler. Several tests also check what stops when the window closes, such as
// polling and live permission reading, and that setup stays incomplete until the last button is
// pressed.
constexpr Duration httpWait = 30s;

// Listening before the settings store is given its address.
struct StartedServer {
    StartedServer() { server.start(); }
    testserver::TestServer server;
};

// The base order matters: StartedServer is built first, so its address exists when
// SetupWizardFixture is given it. As a member of this class the server would be built after both
// bases.
class SetupWizardTest : protected StartedServer, public ::velnor::testing::SetupWizardFixture {
protected:
    SetupWizardTest()
        : SetupWizardFixture(server.baseURL().toString()) {
        client.configure(server.baseURL(), std::nullopt);
    }

    // Opens the wizard as the shell does.
    void open(std::optional<Step> startAt = std::nullopt, bool nameOnly = false) {
        // Counted before the window opens, so that toCodeStep() can wait for this wizard's two
        // fetches whatever earlier wizards made.
        fetchesBeforeOpen = configFetches();
        // Finishing counts and closes the window but leaves wizard alive, so a test can still ask
        // whether it is visible.
        openWizard(pairingSettings, startAt, nameOnly, [this] {
            ++completions;
            wizard->window().close();
        });
    }

    ViewNode screen() const { return wizard->window().content(); }
    PairingFlow& flow() const { return wizard->flow(); }
    Step::Kind step() const { return flow().step().get().kind; }
    bool shows(const std::string& text) const {
        const auto texts = visibleTexts(screen());
        return std::ranges::find(texts, text) != texts.end();
    }
    // A missing node reads as not enabled. shown has to stay in scope, as node points into that
    // copy of the tree.
    bool enabled(std::string_view id) const {
        const ViewNode shown = screen();
        const ViewNode* node = findNode(shown, id);
        return node && node->enabled;
    }
    bool press(std::string_view id) { return pressNode(screen(), id); }
    // Returns what the field shows after the edit, which can differ from the typed text when the
    // wizard filters it. EXPECT is used because ASSERT cannot stand in a function that returns a
    // value.
    std::string type(std::string_view id, const std::string& text) {
        std::string shown;
        EXPECT_TRUE(typeInto(screen(), id, text, &shown)) << id;
        return shown;
    }
    bool runUntil(const std::function<bool()>& done) { return scheduler.runUntil(done, httpWait); }
    bool runUntilStep(Step::Kind kind) {
        return runUntil([&] { return step() == kind; });
    }
    std::size_t configFetches() const { return server.requests("GET", "/api/v1/public-config").size(); }
    // The slash after pair keeps the pair request itself out of the count, leaving the requests
    // for its result.
    std::size_t pairResults() const {
        std::size_t count = 0;
        for (const auto& request : server.requests())
            count += request.path.starts_with("/api/v1/pair/");
        return count;
    }
    // Name given and the code step reached, with the configuration fetches settled.
    void toCodeStep(const std::string& name = "Анна") {
        type(Ids::nameField, name);
        ASSERT_TRUE(press(Ids::nameContinue));
        // The fetch on appearing and the one after the name.
        ASSERT_TRUE(runUntil([&] { return configFetches() == fetchesBeforeOpen + 2; }));
        scheduler.runUntilIdle();
    }
    void refreshConfig() {
        TaskHandle<void> handle = spawn(scheduler, flow().refreshPublicConfig());
        ASSERT_TRUE(runUntil([&] { return handle.isDone(); }));
        scheduler.runUntilIdle();
    }
    // Does not wait for the answer, so a test can act while the request is still running.
    void submit(const std::string& code) {
        type(Ids::codeField, code);
        ASSERT_TRUE(press(Ids::connect));
    }

    // Lets the flow work on the fixture's real settings, so the tests can check what was stored in
    // settings itself.
    SettingsManagerPairingSettings pairingSettings{settings};
    VelLogWriter velLog{VelLogWriter::Options{}, scheduler, scheduler.makeExecutor("com.velnor.app.vellog")};
    VelLog::ScopedWriter velLogInstalled{velLog};
    int completions = 0;
    std::size_t fetchesBeforeOpen = 0;
};

TEST_F(SetupWizardTest, AFreshInstallPairsAtOnceByCodeAndFinishes) {
    server.addPairingCode("482913", true);
    open();
    EXPECT_TRUE(wizard->isVisible());
    EXPECT_EQ(wizard->window().title(), "Настройка Velnor");
    EXPECT_TRUE(shows("Как вас зовут?"));
    EXPECT_TRUE(shows("Настройка Velnor"));
    ASSERT_TRUE(runUntil([&] { return configFetches() == 1; }));

    // Blank names keep the button off; line breaks count as a name.
    for (const std::string blank : {"", "   ", "\t\t", " \t "}) {
        type(Ids::nameField, blank);
        EXPECT_FALSE(enabled(Ids::nameContinue)) << '"' << blank << '"';
        EXPECT_FALSE(press(Ids::nameContinue));
    }
    type(Ids::nameField, "\n");
    EXPECT_TRUE(enabled(Ids::nameContinue));

    // The name is stored trimmed. The helper waits for two fetches since open(), of which the
    // first was already awaited above.
    toCodeStep(" \tАнна Петрова  ");
    EXPECT_EQ(settings.userName().get(), "Анна Петрова");
    EXPECT_EQ(step(), Step::Kind::enterCode);
    EXPECT_TRUE(shows("Введите код привязки"));

    // Letters change nothing; a pasted code keeps its first six digits.
    EXPECT_EQ(type(Ids::codeField, "abc"), "");
    EXPECT_EQ(type(Ids::codeField, "48291"), "48291");
    EXPECT_FALSE(enabled(Ids::connect));
    // The digits are 48291377 once the separators go; the first six remain and turn the button on,
    // which five did not.
    EXPECT_EQ(type(Ids::codeField, "48-29 13-77"), "482913");
    EXPECT_TRUE(enabled(Ids::connect));
    ASSERT_TRUE(press(Ids::connect));
    // Checked without running the scheduler: the press itself switches the screen, and with the
    // button gone the code cannot be sent twice from it.
    EXPECT_TRUE(shows("Подключаемся к серверу..."));
    EXPECT_EQ(findNode(screen(), Ids::connect), nullptr);

    ASSERT_TRUE(runUntilStep(Step::Kind::permissions));
    EXPECT_TRUE(std::ranges::count(store->calls, "save") >= 1);
    EXPECT_TRUE(settings.isPaired().get());
    scheduler.runUntilIdle();

    // All granted: the permissions step goes on with "Продолжить →", reading live meanwhile.
    ASSERT_NE(wizard->view().permissionsModel(), nullptr);
    EXPECT_TRUE(wizard->view().permissionsModel()->isLive());
    EXPECT_TRUE(shows("Без обязательных Velnor не сможет записывать встречи. Статус обновляется сам."));
    // The copy is kept in a variable because next points into it.
    const ViewNode permissionsScreen = screen();
    const ViewNode* next = findNode(permissionsScreen, PermissionsView::continueID);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->text, "Продолжить →");
    EXPECT_TRUE(next->isDefault);
    // Return works here because the button is the default one; leaving the step also ends the live
    // reading.
    ASSERT_TRUE(pressReturn(screen()));
    EXPECT_EQ(step(), Step::Kind::done);
    EXPECT_FALSE(wizard->view().permissionsModel()->isLive());
    scheduler.runUntilIdle();

    EXPECT_TRUE(shows("Velnor настроен!"));
    EXPECT_EQ(findNode(screen(), Ids::backToPermissions), nullptr);
    EXPECT_TRUE(shows("Начните запись сочетанием ⌃⌘R. Автозапись звонков можно включить в Настройках."));
    // Reaching the last step does not complete the setup; pressing its button does.
    EXPECT_FALSE(settings.setupCompleted().get());
    ASSERT_TRUE(press(Ids::start));
    EXPECT_TRUE(settings.setupCompleted().get());
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(wizard->isVisible());
}

TEST_F(SetupWizardTest, PairsAfterTheAdministratorsApprovalAndShowsWhatIsMissing) {
    server.addPairingCode("654321", false);
    answer.microphone = PermissionStatus::denied;
    open();
    toCodeStep();
    submit("654321");
    ASSERT_TRUE(runUntilStep(Step::Kind::waitingApproval));
    EXPECT_TRUE(shows("Ждём одобрения администратора"));
    EXPECT_TRUE(shows("Как только администратор одобрит заявку, приложение подключится автоматически."));
    ASSERT_NE(findNode(screen(), Ids::cancel), nullptr);
    // The tree from screen() is a temporary, so a pointer into it may be used just within the same
    // statement.
    EXPECT_EQ(findNode(screen(), Ids::cancel)->buttonStyle, ViewNode::ButtonStyle::plain);

    scheduler.advance(PairingFlow::approvalPollInterval);
    // The request alone would not do: one pending timer shows that its answer was processed and
    // the next pause has begun, so the following advance ends that pause.
    ASSERT_TRUE(runUntil([&] { return pairResults() >= 1 && scheduler.pendingTimers() == 1; }));
    EXPECT_EQ(step(), Step::Kind::waitingApproval);
    server.approvePairing("654321");
    scheduler.advance(PairingFlow::approvalPollInterval);
    ASSERT_TRUE(runUntilStep(Step::Kind::permissions));
    scheduler.runUntilIdle();

    // The microphone is missing: the step offers to skip, and the done step says what that costs.
    EXPECT_EQ(findNode(screen(), PermissionsView::continueID)->text, "Пропустить");
    // Skipping is an ordinary way on: the button differs in its text, and the missing permission
    // does not block the step.
    ASSERT_TRUE(press(PermissionsView::continueID));
    scheduler.runUntilIdle();
    EXPECT_TRUE(shows("Не выдано: Микрофон — записи будут неполными"));
    ASSERT_TRUE(press(Ids::backToPermissions));
    EXPECT_EQ(step(), Step::Kind::permissions);

    // Granted meanwhile: the live reading turns the button, and the done step has no warning.
    rig().answer.microphone = PermissionStatus::granted;
    scheduler.advance(1s);
    scheduler.runUntilIdle();
    EXPECT_EQ(findNode(screen(), PermissionsView::continueID)->text, "Продолжить →");
    ASSERT_TRUE(press(PermissionsView::continueID));
    scheduler.runUntilIdle();
    EXPECT_FALSE(shows("Не выдано: Микрофон — записи будут неполными"));
    ASSERT_TRUE(press(Ids::start));
    EXPECT_EQ(completions, 1);
}

TEST_F(SetupWizardTest, CancelAndRetryReturnToAnEmptyCode) {
    server.addPairingCode("111111", false);
    open();
    toCodeStep();
    submit("111111");
    ASSERT_TRUE(runUntilStep(Step::Kind::waitingApproval));
    ASSERT_TRUE(press(Ids::cancel));
    EXPECT_EQ(step(), Step::Kind::enterCode);
    EXPECT_EQ(findNode(screen(), Ids::codeField)->text, "");
    // Three pauses without a request show that cancelling ended the polling and not just the
    // waiting screen.
    scheduler.advance(PairingFlow::approvalPollInterval * 3);
    scheduler.runUntilIdle();
    EXPECT_EQ(pairResults(), 0u);

    // A refusal, with a detail full of control characters: the generic text, and a way back.
    server.scriptOnce("POST", "/api/v1/pair", Answer::json(429, R"({"detail":"Стоп\u0007\u001b[31m"})"));
    submit("222222");
    ASSERT_TRUE(runUntilStep(Step::Kind::failed));
    EXPECT_TRUE(shows("Ошибка подключения"));
    EXPECT_TRUE(shows("Слишком много попыток ввода кода. Запросите новый код у администратора."));
    ASSERT_TRUE(press(Ids::retry));
    EXPECT_EQ(step(), Step::Kind::enterCode);
    EXPECT_EQ(findNode(screen(), Ids::codeField)->text, "");
}

TEST_F(SetupWizardTest, TheBotStepFollowsTheServersPairingMethodAndLink) {
    server.setPublicConfig(R"({"max_pairing_enabled":true,"max_bot_link":"https://max.ru/velnor_bot"})");
    open();
    toCodeStep();
    // Bot pairing came on while the code was empty: back to the bot, with the link to open.
    EXPECT_EQ(step(), Step::Kind::openBot);
    EXPECT_TRUE(shows("Откройте бота Velnor в MAX и отправьте /start — бот пришлёт код привязки"));
    EXPECT_EQ(findNode(screen(), Ids::openBot)->text, "Открыть MAX");
    ASSERT_TRUE(press(Ids::openBot));
    ASSERT_EQ(workspace.openedURLs().size(), 1u);
    EXPECT_EQ(workspace.openedURLs()[0].toString(), "https://max.ru/velnor_bot");
    EXPECT_EQ(step(), Step::Kind::enterCode);
    EXPECT_TRUE(shows("Введите код из MAX"));
    EXPECT_FALSE(shows("Код привязки выдаёт администратор: панель → «Пользователи» → сотрудник → «Выдать код "
                       "привязки». Введите его ниже."));

    // Links that are not fit to open leave "Ввести код", which opens nothing.
    const std::string tooLong = "https://max.ru/" + std::string(290, 'a');
    // The list holds C strings, so tooLong goes in through c_str(); link is a std::string copy
    // made for each pass.
    for (const std::string link : {"", "http://max.ru/bot", "https://max.ru/velnor bot", tooLong.c_str(),
                                   "https://max.ru/\u0001bot", "javascript:alert(1)"}) {
        server.setPublicConfig(nlohmann::json{{"max_pairing_enabled", true}, {"max_bot_link", link}}.dump());
        refreshConfig();
        // The previous pass ended on the code step, so the bot step is set again before the button
        // is read.
        flow().step().set(Step::openBot());
        EXPECT_EQ(findNode(screen(), Ids::openBot)->text, "Ввести код") << link;
        ASSERT_TRUE(press(Ids::openBot));
        EXPECT_EQ(step(), Step::Kind::enterCode);
    }
    // Still the one link opened at the beginning.
    EXPECT_EQ(workspace.openedURLs().size(), 1u);

    // Bot pairing goes off while on the bot step: the administrator's code.
    flow().step().set(Step::openBot());
    server.setPublicConfig(R"({"max_pairing_enabled":false})");
    refreshConfig();
    EXPECT_EQ(step(), Step::Kind::enterCode);
    EXPECT_TRUE(shows("Введите код привязки"));
    EXPECT_TRUE(shows("Код привязки выдаёт администратор: панель → «Пользователи» → сотрудник → «Выдать код "
                      "привязки». Введите его ниже."));

    // With a digit typed, bot pairing coming back only changes the title.
    type(Ids::codeField, "4");
    server.setPublicConfig(R"({"max_pairing_enabled":true})");
    refreshConfig();
    EXPECT_EQ(flow().pairingMethod().get(), PairingMethod::max);
    EXPECT_EQ(step(), Step::Kind::enterCode);
    EXPECT_TRUE(shows("Введите код из MAX"));
}

TEST_F(SetupWizardTest, NameOnlyAndPermissionsFirstLaunches) {
    server.addPairingCode("333333", true);
    // Paired already (a token stored), the name missing.
    {
        // Stored through the real settings, which then report the app as paired.
        auto stored = spawn(scheduler, settings.storeDeviceToken("token-1"));
        scheduler.runUntilIdle();
        ASSERT_TRUE(settings.isPaired().get());
    }
    open(std::nullopt, true);
    type(Ids::nameField, "Анна");
    ASSERT_TRUE(press(Ids::nameContinue));
    EXPECT_EQ(step(), Step::Kind::permissions);
    EXPECT_EQ(settings.userName().get(), "Анна");
    // The first wizard is destroyed and the tasks it leaves run out before another opens on the
    // same settings.
    wizard.reset();
    scheduler.runUntilIdle();

    // Paired and named, setup not finished: straight to the permissions.
    settings.setupCompleted().set(false);
    open(Step::permissions());
    scheduler.runUntilIdle();
    EXPECT_NE(findNode(screen(), PermissionsView::continueID), nullptr);
    EXPECT_FALSE(settings.setupCompleted().get());
    wizard.reset();
}

TEST_F(SetupWizardTest, APromptAnsweredOnThePermissionsStepBringsTheWizardBack) {
    answer.microphone = PermissionStatus::notChecked;
    open(Step::permissions());
    scheduler.runUntilIdle();
    // Both counters are read before the prompt, since opening the wizard may have raised them
    // already.
    const std::uint64_t raised = wizard->window().frontRequests();
    const int activated = activations;
    ASSERT_NE(wizard->view().permissionsModel(), nullptr);
    wizard->view().permissionsModel()->requestMicrophone(false);
    ASSERT_EQ(rig().microphonePrompts.size(), 1u);
    // Plays the user granting the microphone by calling the prompt's callback, which the rig has
    // kept.
    rig().microphonePrompts[0](true);
    scheduler.runUntilIdle();
    EXPECT_GT(wizard->window().frontRequests(), raised);
    EXPECT_GT(activations, activated);
}

TEST_F(SetupWizardTest, ClosingWhileThePairRequestRunsStartsNoApprovalWait) {
    server.addPairingCode("777777", false);
    open();
    toCodeStep();
    submit("777777");
    // The window closes before the server's "pending" answer came back.
    wizard->window().close();
    // The request is not cut off: its pending answer still moves the step, but with the window
    // closed no poll task follows.
    ASSERT_TRUE(runUntilStep(Step::Kind::waitingApproval));
    scheduler.runUntilIdle();
    EXPECT_FALSE(flow().hasPollTask());
    // Even a later approval changes nothing, as the flow does not ask for it: the settings stay
    // unpaired.
    server.approvePairing("777777");
    scheduler.advance(PairingFlow::approvalPollInterval * 4);
    scheduler.runUntilIdle();
    EXPECT_EQ(pairResults(), 0u);
    EXPECT_FALSE(settings.isPaired().get());
    EXPECT_FALSE(settings.setupCompleted().get());
}

TEST_F(SetupWizardTest, ClosingAtAnyStepKeepsSetupIncompleteAndStopsWaiting) {
    // pairing and waitingApproval are not in this list; waiting is covered by the end of this
    // test.
    const std::vector<Step> steps{Step::enterName(),   Step::openBot(), Step::enterCode(),
                                  Step::permissions(), Step::done(),    Step::failed("Сеть: ошибка")};
    for (const Step& at : steps) {
        open();
        // Each wizard's fetch has reached the server before the next one opens.
        ASSERT_TRUE(runUntil([&] { return configFetches() == fetchesBeforeOpen + 1; }));
        flow().step().set(at);
        scheduler.runUntilIdle();
        wizard->window().close();
        EXPECT_FALSE(wizard->isVisible());
        EXPECT_FALSE(settings.setupCompleted().get());
        EXPECT_TRUE(flow().isWindowClosed());
        // There may be no model, depending on the step; where there is one, closing must have
        // stopped its live reading.
        if (wizard->view().permissionsModel()) {
            EXPECT_FALSE(wizard->view().permissionsModel()->isLive());
        }
        wizard.reset();
        scheduler.runUntilIdle();
    }

    // Closed while waiting: the polling ends.
    server.addPairingCode("888888", false);
    open();
    toCodeStep();
    submit("888888");
    ASSERT_TRUE(runUntilStep(Step::Kind::waitingApproval));
    wizard->window().close();
    // Holds at once, without running the scheduler: closing drops the poll task itself.
    EXPECT_FALSE(flow().hasPollTask());
    scheduler.advance(PairingFlow::approvalPollInterval * 3);
    scheduler.runUntilIdle();
    EXPECT_EQ(pairResults(), 0u);
}

} // namespace
} // namespace velnor

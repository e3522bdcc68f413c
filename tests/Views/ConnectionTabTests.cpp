/*
 * Drives the connection tab through its view tree, which is rebuilt for each lookup and searched
 * by node id. The fixture pairs the device first and gives the tab published values to show and
 * callbacks that record their calls. A poll stays open until the test resolves its promise, and an
 * alert is answered with a button index chosen beforehand. Polls and alerts run as tasks on a
 * manual scheduler, so their effects are checked after it has been drained.
 */
#include "Support/Async.hpp"
#include "Support/Fixtures/SettingsRig.hpp"
#include "Views/ConnectionTab.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using Ids = ConnectionTab::Ids;
using Tint = ViewNode::Tint;

// The two hints differ only in where the new code comes from: the administrator or the MAX bot.
// The pairing method decides which one is shown.
constexpr std::string_view adminHint =
    "Сервер не принимает привязку этого устройства. Откройте мастер настройки "
    "и введите новый код привязки от администратора.";
constexpr std::string_view maxHint =
    "Сервер не принимает привязку этого устройства. Откройте мастер настройки "
    "и введите новый код из бота MAX.";

class ConnectionTabTest : public ::testing::Test {
protected:
    // Runs after the members are built, so the tab already exists when the token is stored.
    // Storing is a task and takes effect once the scheduler is drained. EXPECT is used because
    // ASSERT returns from the function, which a constructor does not allow.
    ConnectionTabTest() {
        auto stored = spawn(scheduler, rig.settings.storeDeviceToken("device-token"));
        scheduler.runUntilIdle();
        EXPECT_TRUE(rig.settings.isPaired().get());
    }

    // Called from the initialiser of tab, so it may use only members declared above it. The
    // callbacks capture the fixture and read its fields when they run, not when they are made.
    ConnectionTab::Dependencies dependencies() {
        return {.mainQueue = scheduler,
                .settings = rig.settings,
                .reachability = PublishedView(reachability),
                .lastPolledAt = PublishedView(lastPolledAt),
                .checkHealth = [this]() -> Task<void> {
                    // Counted before the wait, so polls is the number of checks started, finished
                    // or not.
                    ++polls;
                    co_await Promise<void>::await([this](Promise<void> p) { pollDone.push_back(p); });
                },
                .runAlert = [this](Dialogs::Alert alert) -> Task<std::size_t> {
                    alerts.push_back(alert);
                    co_return answer;
                },
                .startPairing = [this] { ++pairingRequests; },
                .zone = TimeZone::named("Europe/Moscow"),
                .diagnostics = {scheduler, rig.settings, {}, {}, {}}};
    }

    ViewNode body() { return tab.body(); }
    // The pointer leads into shown, which the next call replaces. Use it at once and do not keep
    // it across another node() or textOf().
    const ViewNode* node(std::string_view id) {
        shown = tab.body();
        return findNode(shown, id);
    }
    // A missing node gives a marker text, so a comparison fails with a readable message instead of
    // following a null pointer.
    std::string textOf(std::string_view id) {
        const ViewNode* found = node(id);
        return found ? found->text : std::string("<absent>");
    }

    // Declaration order matters from here on: the scheduler, the rig and the published values must
    // exist before the tab that refers to them, and they outlive it on destruction.
    ManualScheduler scheduler;
    Executor::RunningScope onMain{&scheduler};
    testing::SettingsRig rig{scheduler};
    Published<ServerReachability> reachability{ServerReachability::network};
    Published<std::optional<Date>> lastPolledAt{std::nullopt};
    int polls = 0;
    std::vector<Promise<void>> pollDone;
    std::vector<Dialogs::Alert> alerts;
    // Index into the alert's buttons: 0 is "Отвязать", 1 is "Отмена". Cancelling is the default,
    // so a test has to choose unpairing explicitly.
    std::size_t answer = 1;
    int pairingRequests = 0;
    ConnectionTab tab{dependencies()};
    ViewNode shown;
};

TEST_F(ConnectionTabTest, TheServerSectionFollowsReachabilityAndThePairingMethod) {
    struct Case {
        ServerReachability reachability;
        PairingMethod method;
        Tint dot;
        std::string text;
        // Empty means that the hint node must be missing altogether; hintTint is then not checked.
        std::optional<std::string_view> hint;
        Tint hintTint;
        bool wizardButton;
        std::string pairingHeader;
    };
    const std::vector<Case> cases = {
        {ServerReachability::online, PairingMethod::adminCode, Tint::green, "Онлайн", std::nullopt,
         Tint::secondary, false, "Привязка устройства"},
        {ServerReachability::network, PairingMethod::adminCode, Tint::red, "Недоступен (сеть)",
         ConnectionTab::networkHint, Tint::secondary, false, "Привязка устройства"},
        {ServerReachability::requiresPairing, PairingMethod::adminCode, Tint::orange, "Требуется привязка",
         adminHint, Tint::orange, true, "Привязка устройства"},
        {ServerReachability::requiresPairing, PairingMethod::max, Tint::orange, "Требуется привязка", maxHint,
         Tint::orange, true, "MAX"},
    };
    for (const Case& c : cases) {
        const std::string name(toString(c.reachability));
        rig.settings.rememberMaxPairing(c.method == PairingMethod::max, std::nullopt,
                                        rig.settings.serverURL().get());
        // Stops the test if the method did not change, since the hint and header checks below
        // depend on it.
        ASSERT_EQ(rig.settings.pairingMethod().get(), c.method);
        reachability.set(c.reachability);
        EXPECT_EQ(node(Ids::statusDot)->tint, c.dot) << name;
        EXPECT_EQ(textOf(Ids::statusText), c.text) << name;
        if (c.hint) {
            EXPECT_EQ(textOf(Ids::hint), *c.hint) << name;
            EXPECT_EQ(node(Ids::hint)->tint, c.hintTint) << name;
        } else {
            EXPECT_FALSE(node(Ids::hint)) << name;
        }
        EXPECT_EQ(node(Ids::openWizard) != nullptr, c.wizardButton) << name;
        EXPECT_EQ(node(Ids::pairing)->label, c.pairingHeader) << name;
    }
    EXPECT_EQ(textOf(Ids::serverAddress), "https://velnor.example.com");
    EXPECT_FALSE(node(Ids::serverProblem));
    // No poll time has been published yet, so the line is left out rather than shown empty.
    EXPECT_FALSE(node(Ids::lastPoll));

    // 06:03:07 UTC is 09:03:07 in Moscow.
    lastPolledAt.set(Date(std::chrono::sys_days(std::chrono::year(2026) / 3 / 2)) + std::chrono::hours(6) +
                     std::chrono::minutes(3) + std::chrono::seconds(7));
    EXPECT_EQ(textOf(Ids::lastPoll), "Последний опрос: 09:03:07");

    rig.settings.serverURL().set("ftp://velnor.example.com");
    // rfind with position 0 can match only at the very start, so a result of 0 means that the text
    // begins with this phrase. The rest of the message is left open.
    EXPECT_EQ(textOf(Ids::serverProblem)
                  .rfind("Адрес сервера в этой сборке неверный (ftp://velnor.example.com)", 0),
              0u);
    EXPECT_EQ(node(Ids::serverProblem)->tint, Tint::red);
    // A wrong address is reported but does not disable the check button.
    EXPECT_TRUE(node(Ids::check)->enabled);
}

TEST_F(ConnectionTabTest, TheCheckRunsOnePollAtATime) {
    ASSERT_TRUE(pressNode(body(), Ids::check));
    scheduler.runUntilIdle();
    EXPECT_EQ(textOf(Ids::check), "Проверка...");
    EXPECT_FALSE(node(Ids::check)->enabled);
    // A disabled button refuses the press, and pressNode reports that with false.
    EXPECT_FALSE(pressNode(body(), Ids::check));
    // Calling check() directly goes around the disabled button. The count staying at 1 shows that
    // the tab itself also refuses a second poll while one is running.
    tab.check();
    scheduler.runUntilIdle();
    EXPECT_EQ(polls, 1);

    ASSERT_EQ(pollDone.size(), 1u);
    // Ends the waiting poll, and the drain after it lets the tab restore its button. The next
    // press must then start a second poll.
    pollDone.front().resolve();
    scheduler.runUntilIdle();
    EXPECT_EQ(textOf(Ids::check), "Проверить");
    EXPECT_TRUE(pressNode(body(), Ids::check));
    scheduler.runUntilIdle();
    EXPECT_EQ(polls, 2);
}

TEST_F(ConnectionTabTest, UnpairAsksAndOnlyTheConfirmationUnpairsAndOpensThePairing) {
    ASSERT_TRUE(pressNode(body(), Ids::unpair));
    scheduler.runUntilIdle();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], ConnectionTab::unpairAlert());
    EXPECT_EQ(alerts[0].message, "Отвязать устройство?");
    EXPECT_EQ(alerts[0].buttons, (std::vector<std::string>{"Отвязать", "Отмена"}));
    EXPECT_EQ(alerts[0].style, Dialogs::AlertStyle::warning);
    // The first answer was 1, the cancel button, so the device stays paired and no pairing is
    // requested.
    EXPECT_TRUE(rig.settings.isPaired().get());
    EXPECT_EQ(pairingRequests, 0);

    // The same press now gets the confirming button. The device is unpaired, the pairing opens
    // once, and the unpair button gives way to the pair button.
    answer = 0;
    ASSERT_TRUE(pressNode(body(), Ids::unpair));
    scheduler.runUntilIdle();
    EXPECT_FALSE(rig.settings.isPaired().get());
    EXPECT_EQ(pairingRequests, 1);
    EXPECT_FALSE(node(Ids::unpair));
    EXPECT_EQ(textOf(Ids::pair), "Подключить");
    const std::vector<std::string> texts = visibleTexts(body());
    EXPECT_NE(std::ranges::find(texts, std::string(ConnectionTab::pairCaption)), texts.end());

    // Every press asks again.
    ASSERT_TRUE(pressNode(body(), Ids::pair));
    ASSERT_TRUE(pressNode(body(), Ids::pair));
    // One request from the unpairing and two from these presses. The callback is called within the
    // press, so no drain is needed.
    EXPECT_EQ(pairingRequests, 3);
    // The wizard button appears only in this state, and it leads to the same pairing callback.
    reachability.set(ServerReachability::requiresPairing);
    ASSERT_TRUE(pressNode(body(), Ids::openWizard));
    EXPECT_EQ(pairingRequests, 4);
}

TEST_F(ConnectionTabTest, TheDiagnosticsSectionsFollowTheTabsOwn) {
    std::vector<std::string> headers;
    // body() returns a temporary. Binding the loop to its member keeps the whole tree alive until
    // the loop ends.
    for (const ViewNode& child : body().children)
        headers.push_back(child.label);
    EXPECT_EQ(headers, (std::vector<std::string>{"Сервер", "Привязка устройства", "Отчёты о сбоях и ошибках",
                                                 "Логи приложения", "Экспорт для поддержки"}));
}

} // namespace
} // namespace velnor

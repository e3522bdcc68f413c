/*
 * Builds the connection tab as a fresh tree of nodes at each drawing and runs its two slow
 * actions, the poll and the unpairing. Settings, poll results and the nested diagnostics section
 * are observed, and a change in them moves one revision number that tells the window to draw
 * again. The slow actions are static coroutines that hold a weak token instead of the tab, so the
 * tab may be destroyed while they wait. After each wait they look the tab up again before touching
 * its state.
 */
#include "Views/ConnectionTab.hpp"

#include "Onboarding/PairingFlow.hpp"
#include "Services/Settings/SettingsManager.hpp"

namespace velnor {

namespace {

// What the status row draws for one reachability; the hint is absent when there is nothing for the
// user to do.
struct Status {
    ViewNode::Tint dot;
    std::string text;
    std::optional<std::string> hint;
};

Status status(ServerReachability reachability, PairingMethod method) {
    switch (reachability) {
    case ServerReachability::online:
        return {ViewNode::Tint::green, "Онлайн", std::nullopt};
    case ServerReachability::requiresPairing:
        return {ViewNode::Tint::orange, "Требуется привязка", PairingText::requiresPairingHint(method)};
    // Leaves the switch for the final return, which also gives a result for a value outside the
    // named cases.
    case ServerReachability::network:
        break;
    }
    return {ViewNode::Tint::red, "Недоступен (сеть)", std::string(ConnectionTab::networkHint)};
}

ViewNode withId(ViewNode node, std::string_view id) {
    node.id = std::string(id);
    return node;
}

} // namespace

ConnectionTab::ConnectionTab(Dependencies dependencies)
    : deps_(std::move(dependencies))
    , diagnostics_(deps_.diagnostics) {
    // Runs in the constructor body, when revision_ and self_ are already built, so a callback that
    // arrives during subscribing finds them ready. The parameter is generic because the observed
    // values have different types.
    const auto redraw = [this](const auto&) { changed(); };
    subscriptions_.push_back(deps_.settings.serverURL().observe(redraw));
    subscriptions_.push_back(deps_.settings.isPaired().observe(redraw));
    subscriptions_.push_back(deps_.settings.pairingMethod().observe(redraw));
    subscriptions_.push_back(deps_.reachability.observe(redraw));
    subscriptions_.push_back(deps_.lastPolledAt.observe(redraw));
    // Passes a change inside the nested section on to this tab's revision; a window watching just
    // the tab would otherwise miss the export status.
    subscriptions_.push_back(diagnostics_.revision().observe(redraw));
}

ConnectionTab::~ConnectionTab() = default;

ViewNode ConnectionTab::body() {
    SettingsManager& settings = deps_.settings;
    const PairingMethod method = settings.pairingMethod().get();
    const ServerReachability reachability = deps_.reachability.get();
    const Status shown = status(reachability, method);
    // Wraps a member function as a button callback. A node can outlive the tab, so the callback
    // looks the tab up at the click and does nothing when it is gone.
    const auto weakAction = [weak = self_.weak()](void (ConnectionTab::*member)()) {
        return [weak, member] {
            if (ConnectionTab* self = weak.get())
                (self->*member)();
        };
    };

    std::vector<ViewNode> server;
    server.push_back(withId(
        ViewNode::styledText(settings.serverURL().get(), ViewNode::Font::body, ViewNode::Tint::secondary),
        Ids::serverAddress));
    if (std::optional<std::string> problem = settings.serverURLProblem())
        server.push_back(withId(ViewNode::caption(*problem, ViewNode::Tint::red), Ids::serverProblem));
    // The button is disabled by the same flag that check() tests, so its title and its refusal of
    // a second press stay in step.
    server.push_back(ViewNode::row(
        {withId(ViewNode::statusDot(shown.dot), Ids::statusDot),
         withId(ViewNode::styledText(shown.text, ViewNode::Font::body, ViewNode::Tint::secondary),
                Ids::statusText),
         ViewNode::spacer(),
         withId(ViewNode::button(checking_ ? "Проверка..." : "Проверить", !checking_,
                                 weakAction(&ConnectionTab::check)),
                Ids::check)},
        6));
    if (shown.hint) {
        const bool pairingHint = reachability == ServerReachability::requiresPairing;
        server.push_back(withId(
            ViewNode::caption(*shown.hint, pairingHint ? ViewNode::Tint::orange : ViewNode::Tint::secondary),
            Ids::hint));
    }
    if (reachability == ServerReachability::requiresPairing)
        server.push_back(withId(
            ViewNode::button("Открыть мастер настройки", true, weakAction(&ConnectionTab::startPairing)),
            Ids::openWizard));
    // No line is shown until a first answer is known. The date style is none, so the line carries
    // the time of day without the day.
    if (std::optional<Date> polled = deps_.lastPolledAt.get()) {
        const DateFormatter format =
            DateFormatter::styled(DateFormatter::Style::none, DateFormatter::Style::mediumStyle,
                                  deps_.zone.value_or(TimeZone::current()), "ru_RU");
        server.push_back(
            withId(ViewNode::caption("Последний опрос: " + format.format(*polled), ViewNode::Tint::secondary),
                   Ids::lastPoll));
    }

    std::vector<ViewNode> pairing;
    if (settings.isPaired().get()) {
        pairing.push_back(ViewNode::row(
            {ViewNode::image("checkmark.circle.fill", ViewNode::Font::body, ViewNode::Tint::green),
             ViewNode::styledText("Подключено", ViewNode::Font::body, ViewNode::Tint::secondary),
             ViewNode::spacer(),
             withId(ViewNode::button("Отвязать", true, weakAction(&ConnectionTab::unpair)), Ids::unpair)}));
    } else {
        pairing.push_back(ViewNode::row(
            {ViewNode::image("exclamationmark.triangle.fill", ViewNode::Font::body, ViewNode::Tint::orange),
             ViewNode::styledText("Не подключено", ViewNode::Font::body, ViewNode::Tint::secondary),
             ViewNode::spacer(),
             withId(ViewNode::button("Подключить", true, weakAction(&ConnectionTab::startPairing)),
                    Ids::pair)}));
        pairing.push_back(ViewNode::caption(std::string(pairCaption), ViewNode::Tint::secondary));
    }

    std::vector<ViewNode> sections;
    sections.push_back(
        ViewNode{.kind = ViewNode::Kind::section, .label = "Сервер", .children = std::move(server)});
    sections.push_back(withId(ViewNode{.kind = ViewNode::Kind::section,
                                       .label = PairingText::settingsSectionTitle(method),
                                       .children = std::move(pairing)},
                              Ids::pairing));
    // sections() returns a new vector, so its nodes can be moved out instead of copied.
    for (ViewNode& section : diagnostics_.sections())
        sections.push_back(std::move(section));
    return ViewNode::column(std::move(sections), 12);
}

void ConnectionTab::check() {
    if (checking_)
        return;
    // Raised before the task is spawned, so a second press is refused even if the poll has not
    // started yet.
    checking_ = true;
    changed();
    spawn(deps_.mainQueue, runCheck(self_.weak(), deps_.checkHealth));
}

// Takes its arguments by value: the coroutine keeps its own copies and needs nothing from the tab
// while it waits. With no checkHealth it goes straight to lowering the flag.
Task<void> ConnectionTab::runCheck(Weak weak, std::function<Task<void>()> checkHealth) {
    if (checkHealth)
        co_await checkHealth();
    if (ConnectionTab* self = weak.get()) {
        self->checking_ = false;
        self->changed();
    }
}

// The order of the buttons is part of the contract: runUnpair() takes index 0 as consent and any
// other index as a refusal.
Dialogs::Alert ConnectionTab::unpairAlert() {
    return {.message = "Отвязать устройство?",
            .informativeText = "Локальная привязка этого устройства будет удалена. Чтобы продолжить запись, "
                               "потребуется заново пройти настройку с новым 6-значным кодом.",
            .style = Dialogs::AlertStyle::warning,
            .buttons = {"Отвязать", "Отмена"}};
}

void ConnectionTab::unpair() {
    spawn(deps_.mainQueue, runUnpair(self_.weak(), deps_.runAlert));
}

Task<void> ConnectionTab::runUnpair(Weak weak, std::function<Task<std::size_t>(Dialogs::Alert)> runAlert) {
    // Starts as the index of the cancel button, so without a way to ask, nothing is unpaired.
    std::size_t answer = 1;
    if (runAlert)
        answer = co_await runAlert(unpairAlert());
    ConnectionTab* self = weak.get();
    if (!self || answer != 0)
        co_return;
    // The token is deleted in the store's own task; nothing here waits for it.
    (void)self->deps_.settings.forgetDevice();
    // Comes after forgetDevice(), so the pairing is opened once forgetting has been asked for,
    // though its token deletion may still be running.
    self->startPairing();
}

void ConnectionTab::startPairing() {
    if (deps_.startPairing)
        deps_.startPairing();
}

} // namespace velnor

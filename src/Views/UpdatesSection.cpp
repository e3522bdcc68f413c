/*
 * Draws the update controller's state and passes button presses back to it, keeping no update
 * state of its own. The constructor's observers move the revision, after which body() reads all
 * values afresh. A press spawns perform() on the main queue, and the results return through the
 * same observed values, not through the task.
 */
#include "Views/UpdatesSection.hpp"

#include "Support/Async.hpp"
#include "Support/Text.hpp"
#include "Updates/UpdateController.hpp"

namespace velnor {

namespace {

using Tint = ViewNode::Tint;
using PhaseKind = UpdateController::Phase::Kind;

// Lets a single press factory in body() serve all three buttons.
enum class Operation { install, check, rollback };

// The section may be gone when the main queue gets to the press; the controller outlives it.
Task<void> perform(LifetimeToken<UpdatesSection>::Weak weak, Operation operation) {
    UpdatesSection* self = weak.get();
    if (!self)
        co_return;
    // The controller is taken before the first await and the section is not used after it, so the
    // section may go away while the operation runs.
    UpdateController& controller = self->controller();
    switch (operation) {
    case Operation::install:
        co_await controller.installUpdate();
        break;
    case Operation::check:
        co_await controller.check();
        break;
    case Operation::rollback:
        co_await controller.rollback(false);
        break;
    }
}

ViewNode warningLabel(std::string text, std::string_view id) {
    ViewNode label = ViewNode::caption(std::move(text), Tint::orange).withId(std::string(id));
    label.symbol = "exclamationmark.triangle";
    return label;
}

} // namespace

UpdatesSection::UpdatesSection(UpdateController& controller, Executor& mainQueue)
    : controller_(controller)
    , mainQueue_(mainQueue) {
    const auto redraw = [this](const auto&) { changed(); };
    subscriptions_.push_back(controller_.assessment().observe(redraw));
    subscriptions_.push_back(controller_.phase().observe(redraw));
    subscriptions_.push_back(controller_.lastCheckedAt().observe(redraw));
    subscriptions_.push_back(controller_.message().observe(redraw));
    subscriptions_.push_back(controller_.installWhenIdle().observe(redraw));
    subscriptions_.push_back(controller_.staged().observe(redraw));
    subscriptions_.push_back(controller_.rollbackVerdicts().observe(redraw));
    subscriptions_.push_back(controller_.rollbackRefusals().observe(redraw));
}

UpdatesSection::~UpdatesSection() = default;

std::string UpdatesSection::installTitle() const {
    // A running phase outranks the wish to install later: the waiting title appears when neither a
    // download nor an installation is under way.
    const UpdateController::Phase phase = controller_.phase().get();
    if (phase.is(PhaseKind::downloading))
        return "Скачиваем…";
    if (phase.is(PhaseKind::installing))
        return "Устанавливаем…";
    return controller_.installWhenIdle().get() ? "Обновится после записи" : "Обновить";
}

ViewNode UpdatesSection::body() {
    const auto assessment = controller_.assessment().get();
    const UpdateController::Phase phase = controller_.phase().get();
    // Disables installing and rolling back while either is in progress. The check button has a
    // stricter rule of its own.
    const bool working = phase.is(PhaseKind::downloading) || phase.is(PhaseKind::installing);
    // No assessment means no offer, and with it no notes, permission warning or install button.
    const std::optional<UpdateOffer> offer = assessment ? assessment->status.offer() : std::nullopt;
    const auto rollbackTarget = controller_.rollbackOption().version();
    // Makes a button handler for an operation. The handler holds a weak token and a reference to
    // the executor itself, not to this function's locals, so it can be kept in the node after
    // body() returns.
    const auto press = [weak = self_.weak(), &main = mainQueue_](Operation operation) {
        return [weak, &main, operation] { spawn(main, perform(weak, operation)); };
    };

    std::vector<ViewNode> rows;
    ViewNode status =
        ViewNode::caption(controller_.statusLine(),
                          assessment && assessment->currentBlocked ? Tint::red : Tint::secondary)
            .withId(std::string(Ids::status));
    status.trailing = true;
    rows.push_back(
        ViewNode::row({ViewNode::styledText("Обновления"), ViewNode::spacer(), std::move(status)}));

    if (offer) {
        // Notes made of blanks alone are left out with their heading, but the warning and the
        // install button still follow from the offer.
        if (std::string notes = text::trimmed(offer->notes); !notes.empty()) {
            ViewNode heading = ViewNode::caption("Что нового в " + offer->version.version, Tint::primary);
            heading.bold = true;
            ViewNode text = ViewNode::caption(std::move(notes), Tint::secondary);
            text.selectable = true;
            rows.push_back(
                ViewNode::column({std::move(heading), std::move(text)}, 4).withId(std::string(Ids::notes)));
        }
        if (auto warning = controller_.permissionsWarning())
            rows.push_back(warningLabel(std::move(*warning), Ids::permissionsWarning));
    }

    // The warning and the refusal share one id, so at most one is shown. The warning needs a
    // version to roll back to and comes first; the refusal is looked at when there is no warning.
    const auto rollbackWarning = rollbackTarget ? controller_.rollbackPermissionsWarning() : std::nullopt;
    if (rollbackWarning)
        rows.push_back(warningLabel(*rollbackWarning, Ids::rollbackNote));
    else if (auto refusal = controller_.rollbackRefusal())
        rows.push_back(ViewNode::caption("Откатить нельзя: " + *refusal, Tint::secondary)
                           .withId(std::string(Ids::rollbackNote)));

    std::vector<ViewNode> buttons;
    if (offer)
        buttons.push_back(ViewNode::button(installTitle(), !working, press(Operation::install))
                              .withId(std::string(Ids::install)));
    const bool checking = phase.is(PhaseKind::checking);
    buttons.push_back(ViewNode::button(checking ? "Проверяем…" : "Проверить",
                                       phase.is(PhaseKind::idle) || phase.is(PhaseKind::failed),
                                       press(Operation::check))
                          .withId(std::string(Ids::check)));
    if (rollbackTarget)
        buttons.push_back(
            ViewNode::button("Откатить на " + rollbackTarget->version, !working, press(Operation::rollback))
                .withId(std::string(Ids::rollback)));
    rows.push_back(ViewNode::row(std::move(buttons)));

    // The controller's own message wins, in red if the phase has failed. The fixed text fills in
    // just for a download without a message; in other phases without one the line is absent.
    if (auto message = controller_.message().get())
        rows.push_back(
            ViewNode::caption(std::move(*message), phase.is(PhaseKind::failed) ? Tint::red : Tint::secondary)
                .withId(std::string(Ids::progress)));
    else if (phase.is(PhaseKind::downloading))
        rows.push_back(
            ViewNode::caption("Скачиваем обновление…", Tint::secondary).withId(std::string(Ids::progress)));

    ViewNode toggle{.kind = ViewNode::Kind::toggle, .text = "Проверять обновления автоматически"};
    toggle.id = std::string(Ids::autoCheck);
    toggle.isOn = controller_.autoCheckEnabled().get();
    toggle.onToggle = [weak = self_.weak()](bool on) {
        if (UpdatesSection* self = weak.get()) {
            self->controller_.setAutoCheckEnabled(on);
            // The constructor does not observe the automatic-check setting, so the change is
            // reported here by hand; without it the switch would not be redrawn from the stored
            // value.
            self->changed();
        }
    };
    rows.push_back(std::move(toggle));
    return ViewNode::column(std::move(rows));
}

} // namespace velnor

/*
 * Builds the permissions screen as a tree of view nodes from the model's current state. The body
 * stacks a heading, one card per permission kind, the model's notice if there is one, and a footer
 * that depends on the mode. Button handlers call back into the model by reference, so the model
 * must outlive the tree. The nodes hold values read while building, so a change in the model shows
 * only once the body is built again.
 */
#include "Permissions/PermissionsView.hpp"

#include "Permissions/PermissionsModel.hpp"

#include <algorithm>

namespace velnor {

namespace {

using Tint = ViewNode::Tint;

constexpr std::string_view checkmark = "checkmark.circle.fill";
constexpr std::string_view xmark = "xmark.circle.fill";

// How a badge reads on this desktop: the symbol as a mark before its text.
ViewNode badgeNode(const PermissionsView::Badge& badge) {
    // A granted kind reads "✓ выдано"; a browser's badge has no text, so it is the bare mark
    // without a trailing space. Any symbol other than the checkmark becomes a cross.
    std::string text = badge.text;
    if (badge.symbol)
        text = std::string(*badge.symbol == checkmark ? "✓" : "✗") + (text.empty() ? "" : " " + text);
    return ViewNode::caption(std::move(text), badge.tint);
}

ViewNode browserRow(PermissionsModel& model, const BrowserPermission& browser) {
    std::vector<ViewNode> children{ViewNode::caption(browser.name, Tint::primary),
                                   badgeNode(PermissionsView::browserBadge(browser)), ViewNode::spacer()};
    // The handler keeps its own copy of the browser, because the entry belongs to a snapshot that
    // may be replaced before the click. The button is disabled by bundle id, so a request to one
    // browser leaves the others usable.
    if (const auto action = model.action(browser)) {
        ViewNode button = ViewNode::button(std::string(title(*action)), !model.isBusy(browser.bundleID),
                                           [&model, browser] { model.perform(browser); });
        button.small = true;
        children.push_back(std::move(button));
    }
    ViewNode row = ViewNode::row(std::move(children), 8);
    // Indented under its card's heading.
    return ViewNode::row({ViewNode::caption("", Tint::secondary), std::move(row)}, 8);
}

ViewNode footer(PermissionsModel& model, PermissionsView::Mode mode, std::function<void()> primary) {
    if (mode == PermissionsView::Mode::wizard) {
        // Only the title depends on missing required permissions; the button is enabled either
        // way, so the wizard never blocks.
        const auto title =
            model.missingRequired().empty() ? PermissionsView::continueTitle : PermissionsView::skipTitle;
        // The wizard's one way on, bound to Return.
        ViewNode button = ViewNode::button(std::string(title), true, std::move(primary));
        button.buttonStyle = ViewNode::ButtonStyle::prominent;
        button.isDefault = true;
        button.id = std::string(PermissionsView::continueID);
        return button;
    }
    // Restart is offered only when the model allows it, while the done button is always enabled.
    ViewNode buttons =
        ViewNode::row({ViewNode::button(std::string(PermissionsView::restartTitle), model.canRestart(),
                                        [&model] { (void)model.restart(); }),
                       ViewNode::spacer(),
                       ViewNode::button(std::string(PermissionsView::doneTitle), true, std::move(primary))});
    return ViewNode::column(
        {std::move(buttons), ViewNode::caption(std::string(PermissionsView::helpLine), Tint::secondary)}, 6);
}

} // namespace

// Until the first reading is in, every kind shows as being checked, so default statuses are not
// taken for real ones. System audio shows the same text during its probe or reset, whatever its
// last status.
PermissionsView::Badge PermissionsView::badge(const PermissionsModel& model, PermissionKind kind) {
    if (!model.hasReadNow() || (kind == PermissionKind::systemAudio && model.isBusy("systemAudio")))
        return {"проверяем…", std::nullopt, Tint::secondary};
    switch (model.status(kind)) {
    case PermissionStatus::granted:
        return {"выдано", std::string(checkmark), Tint::green};
    case PermissionStatus::denied:
        return {"не выдано", std::string(xmark), Tint::red};
    case PermissionStatus::notChecked:
        break;
    }
    // System audio is probed, not asked for, so its unknown state has its own wording.
    return {kind == PermissionKind::systemAudio ? "не проверено" : "не спрашивали", std::nullopt,
            Tint::secondary};
}

// Granted and refused are shown by the mark alone; only the undecided state needs words.
PermissionsView::Badge PermissionsView::browserBadge(const BrowserPermission& browser) {
    switch (browser.status) {
    case PermissionStatus::granted:
        return {"", std::string(checkmark), Tint::green};
    case PermissionStatus::denied:
        return {"", std::string(xmark), Tint::red};
    case PermissionStatus::notChecked:
        break;
    }
    return {"не спрашивали", std::nullopt, Tint::secondary};
}

// Leaves 340 for the rest of the screen but never goes below 280: a height of 900 gives 560, while
// 600 would give 260 and is raised to 280. With no known screen the limit is 460.
double PermissionsView::maxListHeight(std::optional<double> visibleScreenHeight) {
    if (!visibleScreenHeight)
        return 460;
    return std::max(280.0, *visibleScreenHeight - 340);
}

// Builds one card: heading with badge and action, explanation, browsers for automation, hint, and
// the reset link. Optional parts are left out when the model has nothing for them.
ViewNode PermissionsView::row(PermissionsModel& model, PermissionKind kind) {
    // The busy id is the kind's own, so a request to a single browser, marked under its bundle id,
    // does not disable this card's buttons.
    const bool busy = model.isBusy(toString(kind));
    std::vector<ViewNode> heading{ViewNode::caption(std::string(velnor::title(kind)), Tint::primary),
                                  badgeNode(badge(model, kind)), ViewNode::spacer()};
    heading.front().font = ViewNode::Font::body;
    if (const auto action = model.primaryAction(kind))
        heading.push_back(ViewNode::button(std::string(velnor::title(*action)), !busy,
                                           [&model, kind] { model.perform(kind); }));

    const PermissionRequirement requirement = model.requirement(kind);
    const Tint requirementTint =
        requirement == PermissionRequirement::required ? Tint::primary : Tint::secondary;
    std::vector<ViewNode> card{
        ViewNode::row(std::move(heading), 8),
        // One wrapping line; the requirement's weight shows in its colour.
        ViewNode::caption(std::string(label(requirement, kind)) + " · " + std::string(explanation(kind)),
                          requirementTint),
    };
    if (kind == PermissionKind::automation)
        for (const BrowserPermission& browser : model.snapshot().get().browsers)
            card.push_back(browserRow(model, browser));
    // A hint is red only beside a refusal; for other statuses it is orange.
    if (const auto hint = model.hint(kind))
        card.push_back(ViewNode::caption(
            *hint, model.status(kind) == PermissionStatus::denied ? Tint::red : Tint::orange));
    if (model.canReset(kind)) {
        // Only stores the kind as a reset candidate; nothing is reset until confirmReset() runs.
        ViewNode link =
            ViewNode::button(std::string(resetLinkTitle), !busy, [&model, kind] { model.askReset(kind); });
        link.small = true;
        card.push_back(std::move(link));
    }
    return ViewNode::column(std::move(card), 4);
}

// The primary handler is moved into the footer, where it belongs to the continue button in the
// wizard and to the done button otherwise.
ViewNode PermissionsView::body(PermissionsModel& model, Mode mode, std::function<void()> primary) {
    ViewNode heading = ViewNode::caption(std::string(title), Tint::primary);
    heading.font = ViewNode::Font::headline;
    ViewNode explanation = ViewNode::caption(
        std::string(mode == Mode::window ? windowExplanation : wizardExplanation), Tint::secondary);
    std::vector<ViewNode> rows;
    for (const PermissionKind kind : allPermissionKinds)
        rows.push_back(row(model, kind));
    std::vector<ViewNode> children{std::move(heading), std::move(explanation),
                                   ViewNode::column(std::move(rows), 10)};
    // Placed between the cards and the footer, and left out entirely when the model has no notice.
    if (const auto notice = model.notice().get())
        children.push_back(ViewNode::caption(*notice, Tint::orange));
    children.push_back(footer(model, mode, std::move(primary)));
    return ViewNode::column(std::move(children), 14);
}

} // namespace velnor

/*
 * Turns the pairing flow's current step into a tree of view nodes and feeds clicks and typing back
 * into the flow. Changes in the observed flow, shortcut and permissions values raise the revision,
 * after which the window can ask body for a new tree; the step builders read the current values
 * each time and keep none. Entering or leaving a step also acts on the permissions model, and
 * stepChanged does this only between appear and disappear. Button actions and field edits hold the
 * flow weakly, so a tree that is kept does not keep the flow alive.
 */
#include "Onboarding/SetupWizardView.hpp"

#include "Permissions/PermissionsModel.hpp"
#include "Permissions/PermissionsSummary.hpp"
#include "Permissions/PermissionsView.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Support/Async.hpp"
#include "Support/Text.hpp"

#include <chrono>

namespace velnor {

namespace {

using Font = ViewNode::Font;
using Tint = ViewNode::Tint;
using Style = ViewNode::ButtonStyle;
using StepKind = PairingFlow::Step::Kind;

constexpr std::string_view adminInstructions =
    "Код привязки выдаёт администратор: панель → «Пользователи» → сотрудник → «Выдать код привязки». "
    "Введите его ниже.";
constexpr std::string_view continueTitle = "Продолжить →";
// Counted in graphemes, and compared for equality: five or seven characters leave the connect
// button disabled.
constexpr std::size_t codeLength = 6;

// A centred stack centres its texts as well.
ViewNode stack(std::vector<ViewNode> children, double spacing = 16) {
    // Only direct children are touched. A nested stack has already centred its own texts, and
    // fields and buttons keep their settings.
    for (ViewNode& child : children)
        if (child.kind == ViewNode::Kind::text)
            child.centred = true;
    ViewNode column = ViewNode::column(std::move(children), spacing);
    column.centred = true;
    return column;
}

ViewNode headline(std::string text) {
    return ViewNode::styledText(std::move(text), Font::headline);
}

ViewNode secondaryCentred(std::string text) {
    return ViewNode::styledText(std::move(text), Font::body, Tint::secondary).centredText();
}

ViewNode symbolAt(std::string name, double size, Tint tint) {
    ViewNode image = ViewNode::image(std::move(name), Font::system, tint);
    image.fontSize = size;
    return image;
}

ViewNode prominent(std::string title, bool enabled, std::function<void()> action, std::string_view id) {
    return ViewNode::button(std::move(title), enabled, std::move(action))
        .styled(Style::prominent)
        .withId(std::string(id));
}

// An action on the flow that does nothing once the flow is gone (a late click of a closed window).
std::function<void()> onFlow(const std::shared_ptr<PairingFlow>& flow, void (PairingFlow::*operation)()) {
    // The locked pointer is held for the whole call, so the flow stays alive even if the operation
    // makes its other owners let go.
    return [weak = std::weak_ptr<PairingFlow>(flow), operation] {
        if (const auto held = weak.lock())
            ((*held).*operation)();
    };
}

// Sets the step directly instead of calling an operation of the flow. The step's observer then
// runs stepChanged and the redraw, just as for a step the flow sets itself. The step is captured
// by value, so the action does not depend on the tree that made it.
std::function<void()> goTo(const std::shared_ptr<PairingFlow>& flow, PairingFlow::Step step) {
    return [weak = std::weak_ptr<PairingFlow>(flow), step] {
        if (const auto held = weak.lock())
            held->step().set(step);
    };
}

} // namespace

SetupWizardView::SetupWizardView(std::shared_ptr<PairingFlow> flow, Dependencies dependencies,
                                 std::function<void()> onComplete)
    : flow_(std::move(flow))
    , deps_(std::move(dependencies))
    , onComplete_(std::move(onComplete)) {
    // Generic because the observed values differ in type; the value is ignored, since body reads
    // everything afresh.
    const auto redraw = [this](const auto&) { changed(); };
    // The step's side effects run before the revision moves. Off screen only the revision moves,
    // and appear later catches up with whatever step the flow has reached by then.
    subscriptions_.push_back(flow_->step().observe([this](const PairingFlow::Step& step) {
        if (onScreen_)
            stepChanged(step.kind);
        changed();
    }));
    subscriptions_.push_back(flow_->userName().observe(redraw));
    subscriptions_.push_back(flow_->observedPairingCode().observe(redraw));
    subscriptions_.push_back(flow_->observedPairingMethod().observe(redraw));
    subscriptions_.push_back(flow_->observedMaxBotLink().observe(redraw));
    subscriptions_.push_back(deps_.settings.recordShortcut().observe(redraw));
}

// The flow is shared and can outlive this view, while the observers capture a bare this. They are
// therefore dropped here, before any member is destroyed, and before the permissions model is told
// to stop, so that stopping it cannot call back into changed.
SetupWizardView::~SetupWizardView() {
    // An answer arriving after the window went touches nothing of it.
    configFetch_.cancel();
    subscriptions_.clear();
    if (permissions_) {
        permissions_->stopLiveUpdates();
        permissions_->hooks().onPromptAnswered = nullptr;
    }
}

// Does nothing while already on screen. The order matters: the permissions model must exist before
// stepChanged runs, or a flow already at the permissions step would be recorded as shown without
// its live updates being started.
void SetupWizardView::appear() {
    if (onScreen_)
        return;
    onScreen_ = true;
    flow_->setOnComplete(onComplete_);
    // Built once and kept across later appearances, so watchPermissions also runs once and its
    // observers are not doubled.
    if (!permissions_ && deps_.makePermissions) {
        permissions_ = deps_.makePermissions();
        watchPermissions();
    }
    // The task's callable holds its own shared pointer to the flow, and the handle is kept so that
    // the destructor can cancel the fetch.
    configFetch_ = spawn(deps_.mainQueue, [flow = flow_] { return flow->refreshPublicConfig(); });
    stepChanged(flow_->step().get().kind);
}

void SetupWizardView::disappear() {
    if (!onScreen_)
        return;
    onScreen_ = false;
    if (shownStep_ == StepKind::permissions && permissions_)
        permissions_->stopLiveUpdates();
    // Forgetting the step makes the next appear run its entry actions again. If the window closes
    // at the permissions step and reopens there, a remembered step would equal the current one and
    // stepChanged would return early, leaving the live updates stopped.
    shownStep_.reset();
}

// Needs permissions_ to be set. The observers join the same list as the flow's, so the destructor
// drops them all together.
void SetupWizardView::watchPermissions() {
    const auto redraw = [this](const auto&) { changed(); };
    subscriptions_.push_back(permissions_->snapshot().observe(redraw));
    subscriptions_.push_back(permissions_->hasRead().observe(redraw));
    subscriptions_.push_back(permissions_->dictationEnabled().observe(redraw));
    subscriptions_.push_back(permissions_->notice().observe(redraw));
    subscriptions_.push_back(permissions_->busyIDs().observe(redraw));
    subscriptions_.push_back(permissions_->systemAudioNote().observe(redraw));
    subscriptions_.push_back(permissions_->changes().observe(redraw));
}

// A repeat of the shown step does nothing, so setting the same step twice does not restart the
// updates. Otherwise leaving comes before entering: from permissions to done, the live updates
// stop first and then the model is read once more. Going back from done to permissions starts them
// again.
void SetupWizardView::stepChanged(StepKind kind) {
    if (shownStep_ == kind)
        return;
    // Recorded even without a permissions model, so shownStep_ follows the flow in both cases.
    const std::optional<StepKind> previous = std::exchange(shownStep_, kind);
    if (!permissions_)
        return;
    // The list reads live only while it is on screen.
    if (previous == StepKind::permissions)
        permissions_->stopLiveUpdates();
    if (kind == StepKind::permissions) {
        // A copy taken on entry. This view does not observe the stored switch, so a later change
        // there reaches the model at the next entry to this step or to the done step.
        permissions_->dictationEnabled().set(deps_.settings.dictationEnabled().get());
        permissions_->hooks().onPromptAnswered = [weak = self_.weak()] {
            if (SetupWizardView* self = weak.get())
                self->bringWizardToFront();
        };
        permissions_->startLiveUpdates(std::chrono::seconds(1));
    } else if (kind == StepKind::done) {
        // What the permissions step left, read again now that its live updates stopped.
        permissions_->dictationEnabled().set(deps_.settings.dictationEnabled().get());
        permissions_->refresh();
    }
}

// The view holds no pointer to its window and finds it by title, so the window has to carry
// windowTitle. The application is activated first, then the window is raised within it.
void SetupWizardView::bringWizardToFront() {
    if (deps_.activate)
        deps_.activate();
    if (ShellWindow* window = ShellWindow::firstTitled(windowTitle))
        window->orderFront();
}

ViewNode SetupWizardView::body() {
    ViewNode header = ViewNode::row({ViewNode::image("mic.circle.fill", Font::title, Tint::accent),
                                     ViewNode::styledText(std::string(windowTitle), Font::title2)});
    header.children.back().bold = true;
    header.children.back().lineLimit = 1;
    header.centred = true;
    header.padding.top = 32;

    ViewNode divider = ViewNode::column({ViewNode::divider()}, 0);
    divider.padding = {.top = 16, .bottom = 16};

    // Only the side padding is replaced, so a step keeps its own top and bottom. With 32 on each
    // side, 416 of the 480 points of width remain. The id overwrites one the step's root may have
    // had, giving all steps the same outer id.
    ViewNode step = stepView();
    step.padding.leading = 32;
    step.padding.trailing = 32;
    step.id = std::string(Ids::step);

    ViewNode whole =
        ViewNode::column({std::move(header), std::move(divider), std::move(step), ViewNode::spacer()}, 0);
    whole.centred = true;
    // The width is fixed but the height is only a minimum, so a long step can grow past it; on a
    // short one the trailing spacer takes up the rest.
    whole.width = contentSize.width;
    whole.minHeight = contentSize.height;
    return whole;
}

ViewNode SetupWizardView::stepView() {
    // A copy, so the failure message stays valid while its view is built. The switch has no
    // default label, which lets a compiler warn about a kind without a case.
    const PairingFlow::Step step = flow_->step().get();
    switch (step.kind) {
    case StepKind::enterName:
        return enterNameStep();
    case StepKind::openBot:
        return openBotStep();
    case StepKind::enterCode:
        return enterCodeStep();
    case StepKind::pairing:
        return pairingStep();
    case StepKind::waitingApproval:
        return waitingApprovalStep();
    case StepKind::permissions:
        return permissionsStep();
    case StepKind::done:
        return doneStep();
    case StepKind::failed:
        return failedStep(step.message);
    }
    return {};
}

ViewNode SetupWizardView::enterNameStep() {
    const std::string name = flow_->userName().get();
    ViewNode field{.kind = ViewNode::Kind::field, .text = name};
    field.id = std::string(Ids::nameField);
    field.placeholder = "Имя Фамилия";
    field.maxWidth = 280;
    field.focused = true;
    // The typed text is stored in the flow as it is and returned unchanged. Storing it also
    // triggers a redraw, which updates the continue button.
    field.onEdit = [weak = std::weak_ptr<PairingFlow>(flow_)](const std::string& typed) {
        if (const auto flow = weak.lock())
            flow->userName().set(typed);
        return typed;
    };
    // Return only ends the edit.
    field.onSubmit = [] {};
    // Line breaks are not blank here: only spaces and tabs are.
    const bool blank = text::trimmed(name, text::CharacterSet::whitespaces).empty();
    return stack({headline("Как вас зовут?"),
                  secondaryCentred("Имя используется как метка спикера в транскриптах."), std::move(field),
                  prominent(std::string(continueTitle), !blank, onFlow(flow_, &PairingFlow::submitName),
                            Ids::nameContinue)});
}

// Both variants run the same operation of the flow; the pairing method changes only the texts. For
// the bot variant, the button's title depends on whether there is a link to open.
ViewNode SetupWizardView::openBotStep() {
    const auto next = onFlow(flow_, &PairingFlow::openBotAndContinue);
    if (flow_->pairingMethod().get() == PairingMethod::adminCode)
        return stack({secondaryCentred(std::string(adminInstructions)),
                      prominent(std::string(continueTitle), true, next, Ids::openBot)});
    const std::string title = flow_->maxLinkToOpen() ? "Открыть MAX" : "Ввести код";
    return stack(
        {symbolAt("message.fill", 40, Tint::accent),
         headline("Откройте бота Velnor в MAX и отправьте /start — бот пришлёт код привязки").centredText(),
         prominent(title, true, next, Ids::openBot)});
}

ViewNode SetupWizardView::enterCodeStep() {
    const PairingMethod method = flow_->pairingMethod().get();
    const std::string code = flow_->pairingCode().get();
    std::vector<ViewNode> items{headline(PairingText::enterCodeTitle(method))};
    if (method == PairingMethod::adminCode)
        items.push_back(secondaryCentred(std::string(adminInstructions)));

    ViewNode field{.kind = ViewNode::Kind::field, .text = code, .font = Font::monospaced};
    field.id = std::string(Ids::codeField);
    field.placeholder = "000000";
    field.centred = true;
    field.fontSize = 28;
    field.width = 180;
    field.padding = {.top = 10, .bottom = 10};
    field.focused = true;
    // The field shows the filtered code at once.
    field.onEdit = [weak = std::weak_ptr<PairingFlow>(flow_)](const std::string& typed) {
        const auto flow = weak.lock();
        if (!flow)
            return typed;
        flow->updateCode(typed);
        return flow->pairingCode().get();
    };
    items.push_back(std::move(field));
    items.push_back(prominent("Подключить", text::graphemeCount(code) == codeLength,
                              onFlow(flow_, &PairingFlow::submitCode), Ids::connect));
    return stack(std::move(items));
}

ViewNode SetupWizardView::pairingStep() {
    ViewNode spinner = ViewNode::progress(std::nullopt);
    spinner.scale = 1.5;
    return stack(
        {std::move(spinner), ViewNode::styledText("Подключаемся к серверу...", Font::body, Tint::secondary)});
}

ViewNode SetupWizardView::waitingApprovalStep() {
    const PairingMethod method = flow_->pairingMethod().get();
    ViewNode spinner = ViewNode::progress(std::nullopt);
    spinner.scale = 1.5;
    // Cancelling runs the same retry operation as the button of the failed step.
    ViewNode cancel = ViewNode::button("Отмена", true, onFlow(flow_, &PairingFlow::retry))
                          .styled(Style::plain)
                          .withId(std::string(Ids::cancel));
    cancel.tint = Tint::secondary;
    return stack({std::move(spinner), headline(PairingText::waitingApprovalTitle(method)),
                  secondaryCentred(PairingText::waitingApprovalBody(method)), std::move(cancel)});
}

ViewNode SetupWizardView::permissionsStep() {
    const auto onContinue = goTo(flow_, PairingFlow::Step::done());
    // Without a permissions model the step is reduced to its continue button, so the wizard can
    // still reach the done step.
    if (!permissions_)
        return stack({prominent(std::string(PermissionsView::continueTitle), true, onContinue,
                                PermissionsView::continueID)});
    return PermissionsView::body(*permissions_, PermissionsView::Mode::wizard, onContinue);
}

ViewNode SetupWizardView::doneStep() {
    ViewNode title = ViewNode::styledText("Velnor настроен!", Font::title2);
    title.bold = true;
    std::vector<ViewNode> items{symbolAt("checkmark.circle.fill", 52, Tint::green), std::move(title)};
    // No line is made when there is no model or when the summary returns none. Otherwise the
    // warning and its way back share an inner stack with spacing 8, which holds them closer
    // together than the outer 16.
    const std::optional<std::string> incomplete =
        permissions_ ? PermissionsSummary::incompleteLine(permissions_->missingRequired()) : std::nullopt;
    if (incomplete) {
        ViewNode line = ViewNode::styledText(*incomplete, Font::callout, Tint::orange).centredText();
        line.symbol = "exclamationmark.triangle.fill";
        ViewNode back =
            ViewNode::button("Назад к разрешениям", true, goTo(flow_, PairingFlow::Step::permissions()))
                .withId(std::string(Ids::backToPermissions));
        items.push_back(stack({std::move(line), std::move(back)}, 8));
    }
    // The shortcut is read at each build, and the constructor observes it, so the sentence follows
    // a change made while this step is shown.
    items.push_back(secondaryCentred("Начните запись сочетанием " +
                                     deps_.settings.recordShortcut().get().display() +
                                     ". Автозапись звонков можно включить в Настройках."));
    items.push_back(prominent("Начать работу", true, onFlow(flow_, &PairingFlow::completeSetup), Ids::start));
    return stack(std::move(items));
}

ViewNode SetupWizardView::failedStep(const std::string& message) {
    return stack({symbolAt("xmark.circle.fill", 52, Tint::red), headline("Ошибка подключения"),
                  secondaryCentred(message),
                  prominent("Попробовать снова", true, onFlow(flow_, &PairingFlow::retry), Ids::retry)});
}

} // namespace velnor

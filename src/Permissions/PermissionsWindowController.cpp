/*
 * Keeps one window in step with the permissions model. A change in an observed model value raises
 * `revision_`, which tells the window that its content changed, and the window's content callback
 * builds the tree from the model again. A reset candidate takes the same path and also starts a
 * coroutine that asks for confirmation and hands the answer back to the model. The window and its
 * subscriptions come into being with the first `show`.
 */
#include "Permissions/PermissionsWindowController.hpp"

#include "Permissions/PermissionsModel.hpp"
#include "Permissions/PermissionsView.hpp"
#include "Support/Async.hpp"

#include <chrono>

namespace velnor {

PermissionsWindowController::PermissionsWindowController(PermissionsModel& model, Executor& mainQueue,
                                                         std::function<void()> activate, Confirm confirm)
    : model_(model)
    , mainQueue_(mainQueue)
    , activate_(std::move(activate))
    , confirm_(std::move(confirm)) {}

// The hook is set in `build`, so a controller that was never shown leaves the model's hook alone.
PermissionsWindowController::~PermissionsWindowController() {
    if (window_)
        model_.hooks().onPromptAnswered = nullptr;
}

void PermissionsWindowController::build() {
    window_ = std::make_unique<ShellWindow>(std::string(title), size);
    // Nobody looks at the readings of a closed window.
    window_->setOnWillClose([weak = self_.weak()] {
        if (PermissionsWindowController* self = weak.get())
            self->model_.stopLiveUpdates();
    });
    // Back to the front once the user answered the system's prompt, if still on screen.
    model_.hooks().onPromptAnswered = [weak = self_.weak()] {
        PermissionsWindowController* self = weak.get();
        // An answer given after the window was closed must not bring it back.
        if (!self || !self->isVisible())
            return;
        if (self->activate_)
            self->activate_();
        self->window_->orderFront();
    };
    window_->setContent([this] { return content(); });
    subscriptions_.push_back(revision_.observe([this](std::uint64_t) { window_->contentChanged(); }));
    const auto redraw = [this](const auto&) { changed(); };
    subscriptions_.push_back(model_.snapshot().observe(redraw));
    subscriptions_.push_back(model_.hasRead().observe(redraw));
    subscriptions_.push_back(model_.dictationEnabled().observe(redraw));
    subscriptions_.push_back(model_.notice().observe(redraw));
    subscriptions_.push_back(model_.busyIDs().observe(redraw));
    subscriptions_.push_back(model_.systemAudioNote().observe(redraw));
    subscriptions_.push_back(model_.changes().observe(redraw));
    // An empty candidate just redraws; a value also opens the question. The `cancelReset` that
    // ends the question therefore does not ask again.
    subscriptions_.push_back(
        model_.resetCandidate().observe([this](const std::optional<PermissionKind>& kind) {
            changed();
            if (kind)
                confirmReset(*kind);
        }));
}

void PermissionsWindowController::show() {
    if (!window_)
        build();
    // Tested before the window is shown below, so calling `show` on a window already on screen
    // keeps its current notice.
    if (!window_->isVisible())
        model_.clearNotice();
    model_.startLiveUpdates(std::chrono::seconds(1));
    model_.refresh();
    window_->show();
    if (activate_)
        activate_();
}

void PermissionsWindowController::close() {
    if (window_)
        window_->close();
}

ViewNode PermissionsWindowController::content() {
    return PermissionsView::body(model_, PermissionsView::Mode::window, [weak = self_.weak()] {
        if (PermissionsWindowController* self = weak.get())
            self->close();
    });
}

void PermissionsWindowController::confirmReset(PermissionKind kind) {
    if (!confirm_ || confirming_)
        return;
    // Set before the coroutine is spawned, so a second candidate that arrives before it runs is
    // turned away too. `askConfirmation` lowers it.
    confirming_ = true;
    spawn(mainQueue_, askConfirmation(self_.weak(), kind));
}

namespace {

// The order matters to `askConfirmation`: index 0 resets, index 1 cancels.
std::vector<std::string> confirmationButtons() {
    return {std::string(PermissionsView::resetLinkTitle), std::string(PermissionsView::cancelTitle)};
}

} // namespace

Task<void> PermissionsWindowController::askConfirmation(Weak weak, PermissionKind kind) {
    PermissionsWindowController* self = weak.get();
    if (!self)
        co_return;
    // Starts at the cancel button's index, so a throw leaves 1 and the candidate is merely
    // cleared. Answer 0 runs `confirmReset` and then `cancelReset`.
    std::size_t answer = 1;
    try {
        answer =
            co_await self->confirm_(PermissionsModel::resetConfirmationTitle(kind),
                                    PermissionsModel::resetConfirmationMessage(kind), confirmationButtons());
    } catch (...) {
        // Dismissed without an answer: as "Отмена".
    }
    // The controller may have gone while the question was open, so the pointer is fetched again
    // before use.
    if (!(self = weak.get()))
        co_return;
    self->confirming_ = false;
    // The destructive button takes the candidate before the dismissal clears it.
    if (answer == 0)
        self->model_.confirmReset();
    self->model_.cancelReset();
}

} // namespace velnor

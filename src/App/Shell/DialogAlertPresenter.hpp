#pragma once

#include "App/Shell/AlertPresenter.hpp"
#include "Platform/Dialogs.hpp"

namespace velnor {

// Shows the shell's alerts as the desktop's modal alerts. A dismissed alert counts as its last button,
// the one that changes nothing.
class DialogAlertPresenter final : public AlertPresenter {
public:
    // `dialogs` outlives the presenter.
    explicit DialogAlertPresenter(Dialogs& dialogs)
        : dialogs_(dialogs) {}

    Task<std::size_t> present(Alert alert) override {
        const int answer = dialogs_.runAlert(Dialogs::Alert{
            .message = alert.message,
            .informativeText = alert.informativeText,
            .style = alert.style == Alert::Style::informational ? Dialogs::AlertStyle::informational
                                                                : Dialogs::AlertStyle::warning,
            .buttons = alert.buttons,
        });
        if (answer >= 0 && static_cast<std::size_t>(answer) < alert.buttons.size())
            co_return static_cast<std::size_t>(answer);
        co_return alert.buttons.empty() ? 0 : alert.buttons.size() - 1;
    }

private:
    Dialogs& dialogs_;
};

} // namespace velnor

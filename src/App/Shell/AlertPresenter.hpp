#pragma once

#include "Support/SystemLog.hpp"
#include "Support/Task.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace velnor {

// A modal alert of the shell: the buttons in the order shown, the first being the default.
struct Alert {
    enum class Style { informational, warning, critical };
    Style style = Style::warning;
    std::string message;
    std::string informativeText;
    std::vector<std::string> buttons;

    friend bool operator==(const Alert&, const Alert&) = default;
};

// Shows alerts. The answer is the index of the chosen button; awaiting it keeps the main queue serving
// timers and other work while the alert is up.
class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    virtual Task<std::size_t> present(Alert alert) = 0;
};

// Until alerts are drawn: logs the alert and answers its last button, the one that changes nothing.
class HeadlessAlertPresenter final : public AlertPresenter {
public:
    explicit HeadlessAlertPresenter(SystemLog logger)
        : logger_(std::move(logger)) {}

    Task<std::size_t> present(Alert alert) override {
        logger_.notice("alert: %{public}s — %{public}s", alert.message, alert.informativeText);
        co_return alert.buttons.empty() ? 0 : alert.buttons.size() - 1;
    }

private:
    SystemLog logger_;
};

} // namespace velnor

#pragma once

#include "App/AlertPresenter.hpp"

#include <deque>
#include <vector>

namespace velnor {

// Records each alert and answers with the next scripted button index; with none scripted, the last
// button (the one that changes nothing).
class ScriptedAlertPresenter final : public AlertPresenter {
public:
    Task<std::size_t> present(Alert alert) override {
        shown.push_back(alert);
        std::size_t answer = alert.buttons.empty() ? 0 : alert.buttons.size() - 1;
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        co_return answer;
    }

    std::vector<Alert> shown;
    std::deque<std::size_t> answers;
};

} // namespace velnor

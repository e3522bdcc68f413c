#pragma once

#include "App/Shell/AlertPresenter.hpp"
#include "Support/Async.hpp"

#include <deque>
#include <utility>
#include <vector>

namespace velnor {

// Records each alert and answers with the next scripted button index; with none scripted, the last
// button (the one that changes nothing). While `hold` is set, alerts stay up until answer().
class ScriptedAlertPresenter final : public AlertPresenter {
public:
    Task<std::size_t> present(Alert alert) override {
        shown.push_back(alert);
        if (hold)
            co_return co_await Promise<std::size_t>::await(
                [this](Promise<std::size_t> answer) { waiting.push_back(answer); });
        std::size_t answer = alert.buttons.empty() ? 0 : alert.buttons.size() - 1;
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        co_return answer;
    }

    // Closes every alert held up with the button `index`.
    void answer(std::size_t index) {
        for (auto& promise : std::exchange(waiting, {}))
            promise.resolve(index);
    }

    std::vector<Alert> shown;
    std::deque<std::size_t> answers;
    bool hold = false;
    std::vector<Promise<std::size_t>> waiting;
};

} // namespace velnor

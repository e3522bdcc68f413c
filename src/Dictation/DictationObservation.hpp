#pragma once

#include <functional>
#include <mutex>

namespace velnor {

// A cancellable observation: its cancel action runs at most once, on the first cancel() or when the
// observation goes. Any thread.
class DictationObservation {
public:
    explicit DictationObservation(std::function<void()> cancel)
        : cancel_(std::move(cancel)) {}
    ~DictationObservation() { cancel(); }
    DictationObservation(const DictationObservation&) = delete;
    DictationObservation& operator=(const DictationObservation&) = delete;

    void cancel() {
        std::function<void()> action;
        {
            std::lock_guard lock(mutex_);
            action.swap(cancel_);
        }
        if (action)
            action();
    }

private:
    std::mutex mutex_;
    std::function<void()> cancel_;
};

} // namespace velnor

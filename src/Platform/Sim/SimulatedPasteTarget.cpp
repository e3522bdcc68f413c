/*
 * Every key event is recorded, and one that counts as a paste also schedules a task on the
 * application's executor. That task reads the pasteboard and appends the text to the pastes, so a
 * paste shows up in the results later than its key event.
 */
#include "Platform/Sim/SimulatedPasteTarget.hpp"

#include "Platform/Pasteboard.hpp"
#include "Support/Executor.hpp"

namespace velnor::sim {

SimulatedPasteTarget::SimulatedPasteTarget(Executor& app, Pasteboard& pasteboard, Duration readDelay)
    : app_(app)
    , pasteboard_(pasteboard)
    , readDelay_(readDelay) {}

void SimulatedPasteTarget::post(std::uint16_t keyCode, bool down, std::uint64_t flags) {
    bool paste = false;
    {
        std::lock_guard lock(mutex_);
        posted_.push_back({keyCode, down, flags});
        // Flags are tested by mask, so Command held with other modifiers still pastes, while a
        // key-up never does.
        paste = down && keyCode == pasteKey_ && (flags & commandFlag) != 0;
    }
    if (!paste)
        return;
    app_.postAfter(readDelay_, [this] {
        // Read when the task runs: text replaced during the delay is what gets pasted.
        const std::string text = pasteboard_.string().value_or("");
        std::lock_guard lock(mutex_);
        pastes_.push_back(text);
    });
}

void SimulatedPasteTarget::setPasteKey(std::uint16_t keyCode) {
    std::lock_guard lock(mutex_);
    pasteKey_ = keyCode;
}

std::vector<SimulatedPasteTarget::Posted> SimulatedPasteTarget::posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
}

std::vector<std::string> SimulatedPasteTarget::pastes() const {
    std::lock_guard lock(mutex_);
    return pastes_;
}

} // namespace velnor::sim

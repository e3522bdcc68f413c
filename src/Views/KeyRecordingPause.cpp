#include "Views/KeyRecordingPause.hpp"

#include "Dictation/DictationController.hpp"
#include "Services/Shortcuts/HotKeyManager.hpp"

#include <utility>
#include <vector>

namespace velnor {

KeyRecordingPause::KeyRecordingPause(Apply apply)
    : state_(std::make_shared<State>()) {
    state_->apply = std::move(apply);
}

KeyRecordingPause::~KeyRecordingPause() {
    // Captures outliving the window switch lift the pause they hold when they end; nothing is left
    // paused for good because the controller and the manager lift it by themselves after a while.
    state_->apply = nullptr;
}

KeyRecordingPause::Apply KeyRecordingPause::passTo(std::weak_ptr<DictationController> controller,
                                                   HotKeyManager* shortcuts) {
    return [controller = std::move(controller), shortcuts](bool paused) {
        if (auto alive = controller.lock())
            alive->setKeyRecording(paused);
        if (shortcuts)
            shortcuts->setSuspended(paused);
    };
}

std::function<void(bool)> KeyRecordingPause::capture(std::function<void()> stop) {
    const auto id = state_->nextCapture++;
    state_->stops[id] = std::move(stop);
    return [weak = std::weak_ptr<State>(state_), id](bool on) {
        if (auto state = weak.lock())
            set(state, id, on);
    };
}

void KeyRecordingPause::set(const std::shared_ptr<State>& state, std::uint64_t capture, bool on) {
    if (!on) {
        if (state->running.erase(capture) && state->running.empty() && state->apply)
            state->apply(false);
        return;
    }
    if (state->running.contains(capture))
        return;
    const bool first = state->running.empty();
    // Registered before the others end, so the pause never lifts in between.
    state->running.insert(capture);
    if (first && state->apply)
        state->apply(true);
    std::vector<std::function<void()>> others;
    for (const auto id : state->running)
        if (id != capture && state->stops[id])
            others.push_back(state->stops[id]);
    for (const auto& stop : others)
        stop();
}

} // namespace velnor

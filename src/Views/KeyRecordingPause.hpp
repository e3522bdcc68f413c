#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>

namespace velnor {

class DictationController;
class HotKeyManager;

// The settings window's one key-recording switch, shared by every key capture of the window (the
// dictation key, the long-dictation shortcut, the global shortcuts). Only one capture runs at a time:
// starting one ends the capture that runs. The dictation key monitor stays paused and the global
// shortcuts stay suspended while any capture runs, so the end of one capture cannot let the key being
// chosen start a dictation or fire a shortcut while another still listens. Main queue only.
class KeyRecordingPause {
public:
    using Apply = std::function<void(bool paused)>;

    // `apply` receives true when the first capture starts and false when the last one ends.
    explicit KeyRecordingPause(Apply apply);
    ~KeyRecordingPause();
    KeyRecordingPause(const KeyRecordingPause&) = delete;
    KeyRecordingPause& operator=(const KeyRecordingPause&) = delete;

    // The window's function: first the dictation controller's pause, then the shortcuts' suspension,
    // the controller only while it is there.
    // `shortcuts` may be null and otherwise outlives the window.
    static Apply passTo(std::weak_ptr<DictationController> controller, HotKeyManager* shortcuts);

    // The `keyRecording` function of one capture: true starts it (ending any other through that one's
    // `stop`, which must report its end through its own function), false ends it. The function stays
    // usable after the pause is gone and then does nothing.
    std::function<void(bool)> capture(std::function<void()> stop);

    bool paused() const { return !state_->running.empty(); }

private:
    struct State {
        Apply apply;
        std::uint64_t nextCapture = 0;
        std::set<std::uint64_t> running;
        // The way to end each capture.
        std::map<std::uint64_t, std::function<void()>> stops;
    };
    static void set(const std::shared_ptr<State>& state, std::uint64_t capture, bool on);

    std::shared_ptr<State> state_;
};

} // namespace velnor

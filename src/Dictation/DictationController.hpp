#pragma once

#include "Support/Clock.hpp"
#include "Support/Published.hpp"
#include "Support/Task.hpp"

#include <functional>
#include <string>
#include <vector>

namespace velnor {

class SettingsManager;

// Push-to-talk dictation: records a clip while the dictation key is held, recognises it and types the
// text. Until its recorder and key monitor exist on this platform it stays `off`: nothing records,
// nothing is recognised, and every command is accepted and does nothing. Main queue only.
class DictationController {
public:
    enum class State { off, idle, recording };
    enum class HotkeyProbeResult { received, notReceived, dictationOff };

    // The settings store must outlive the controller.
    explicit DictationController(SettingsManager& settings);
    DictationController(const DictationController&) = delete;
    DictationController& operator=(const DictationController&) = delete;

    PublishedView<State> state() { return PublishedView(state_); }
    // The last recognised texts, newest first, at most `historyLimit`.
    PublishedView<std::vector<std::string>> history() { return PublishedView(history_); }
    static constexpr std::size_t historyLimit = 10;

    // Clips are on their way, pending or being recognised.
    bool isProcessingClips() const { return false; }
    // Called when the clip queue has emptied.
    std::function<void()> onClipQueueDrained;

    // Whether a press of the dictation key reaches the application within `timeout`.
    Task<HotkeyProbeResult> probeHotkey(Duration timeout);
    // Pauses the dictation key's monitor while the settings window records a key.
    void setKeyRecording(bool recording);
    // Starts a long dictation session, or ends the running one.
    void triggerLongDictationCombo();
    // Stops everything and waits up to `waitForClips` seconds for clips still being recognised.
    void shutDown(double waitForClips);

private:
    Published<State> state_{State::off};
    Published<std::vector<std::string>> history_;
};

} // namespace velnor

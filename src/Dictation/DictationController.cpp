#include "Dictation/DictationController.hpp"

namespace velnor {

// The settings (dictation on, its key and microphone) are read once the recorder exists here.
DictationController::DictationController(SettingsManager&) {}

Task<DictationController::HotkeyProbeResult> DictationController::probeHotkey(Duration) {
    co_return HotkeyProbeResult::dictationOff;
}

void DictationController::setKeyRecording(bool) {}

void DictationController::triggerLongDictationCombo() {}

void DictationController::shutDown(double) {}

} // namespace velnor

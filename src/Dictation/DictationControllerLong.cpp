// The long dictation session (latched recording cut into continuation clips) and the Esc discard.

#include "Dictation/DictationController.hpp"
#include "Dictation/DictationHotkeyMonitor.hpp"
#include "Services/Log/VelLog.hpp"

namespace velnor {

void DictationController::runLongDictationCombo() {
    if (toggle_->isLatched()) {
        toggle_->unlatch();
        finishClip();
        return;
    }
    // Pressed while holding, the hold's clip becomes the session's first.
    if (!clips_->isRecording()) {
        failureCue_.newPress();
        startClip(false, true, false);
        if (!clips_->isRecording())
            return; // the start reported its failure
    }
    toggle_->latch(deps_.mainQueue.clock().monotonicNow());
    log_.log("dictation long session started (combo)");
    onMain([](DictationController& self) { self.deps_.sounds.play(DictationSound::morse); });
}

void DictationController::runAutoStop() {
    if (toggle_->isLatched()) {
        // Read before the clip closes.
        const double seconds = toggle_->latchedSessionSeconds(deps_.mainQueue.clock().monotonicNow());
        finishClip();
        if (seconds < longSessionCap) {
            startClip(true, true, true);
            return;
        }
    } else {
        finishClip();
    }
    toggle_->unlatch();
    // A key held past the clip limit goes on recording, in the same run.
    if (monitor_->isCurrentlyHolding())
        startClip(false, true, true);
}

void DictationController::runEscDiscard() {
    const bool latched = toggle_->isLatched();
    toggle_->unlatch();
    (void)resume_.take();
    const auto closed = hold_.close(*clips_);
    const std::optional<std::filesystem::path> held =
        closed ? std::optional<std::filesystem::path>(closed->url) : std::nullopt;
    std::set<std::filesystem::path> run = dictationRun_.take();
    if (!latched && !held)
        return;
    if (held)
        deleteClipSoon(*held);
    log_.log("dictation thrown away (Esc)");
    VelLog::info(VelLog::Category::system, "dictationDiscardedByEsc",
                 {{"longSession", latched ? "1" : "0"}, {"clips", std::to_string(run.size())}});
    onMain([run = std::move(run), held](DictationController& self) {
        self.setIdleIfArmed();
        self.discardClips(run, held);
        self.deps_.sounds.play(DictationSound::tink);
    });
}

} // namespace velnor

#pragma once

#include "Platform/PrivacyAccess.hpp"

#include <functional>
#include <mutex>
#include <vector>

namespace velnor {
class NotificationCenter;
}

namespace velnor::sim {

class SimulatedWorkspace;

// The simulated Mac's privacy gates: the microphone's authorization, whose prompt waits until a test
// answers it, and the accessibility trust the workspace reports, each change announced on the
// distributed centre as the system does. Thread-safe.
class SimulatedPrivacy final : public PrivacyAccess {
public:
    // Both outlive this.
    SimulatedPrivacy(SimulatedWorkspace& workspace, NotificationCenter& distributed)
        : workspace_(workspace)
        , distributed_(distributed) {}

    CaptureAuthorization microphoneAuthorization() const override;
    // Undecided: waits for answerMicrophonePrompt. Decided: answers at once, no prompt.
    void requestMicrophoneAccess(std::function<void(bool)> completion) override;
    bool isAccessibilityTrusted() const override;
    bool accessibilityTrusted(bool prompt) override;

    void setMicrophoneAuthorization(CaptureAuthorization authorization);
    // Decides the open prompt (authorized or denied) and calls its completions on this thread.
    void answerMicrophonePrompt(bool allow);
    bool isMicrophonePromptShown() const;
    int microphonePrompts() const;
    // Trust changes post "com.apple.accessibility.api".
    void setAccessibilityTrusted(bool trusted);
    int accessibilityPrompts() const;

private:
    SimulatedWorkspace& workspace_;
    NotificationCenter& distributed_;
    mutable std::mutex mutex_;
    CaptureAuthorization microphone_ = CaptureAuthorization::notDetermined;
    std::vector<std::function<void(bool)>> pendingMicrophone_;
    int microphonePrompts_ = 0;
    int accessibilityPrompts_ = 0;
};

} // namespace velnor::sim

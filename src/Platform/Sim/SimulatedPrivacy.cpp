/*
 * Microphone requests made while access is undecided queue their completions until the prompt is
 * answered; later ones are answered directly from the stored decision. Accessibility trust is not
 * stored here but read from and written to the workspace, and this class adds the prompt count and
 * the change notification. The mutex guards only the microphone state and the counters.
 */
#include "Platform/Sim/SimulatedPrivacy.hpp"

#include "Platform/Sim/SimulatedWorkspace.hpp"
#include "Support/NotificationCenter.hpp"

namespace velnor::sim {

CaptureAuthorization SimulatedPrivacy::microphoneAuthorization() const {
    std::lock_guard lock(mutex_);
    return microphone_;
}

void SimulatedPrivacy::requestMicrophoneAccess(std::function<void(bool)> completion) {
    bool decided = false;
    bool granted = false;
    {
        std::lock_guard lock(mutex_);
        if (microphone_ == CaptureAuthorization::notDetermined) {
            // Requests that arrive while one is waiting share its prompt: three requests before an
            // answer count one prompt and leave three completions queued.
            if (pendingMicrophone_.empty())
                ++microphonePrompts_;
            pendingMicrophone_.push_back(std::move(completion));
        } else {
            decided = true;
            granted = microphone_ == CaptureAuthorization::authorized;
        }
    }
    // Called after the lock is released, because the mutex is not recursive and a completion may
    // call back into this object.
    if (decided)
        completion(granted);
}

void SimulatedPrivacy::setMicrophoneAuthorization(CaptureAuthorization authorization) {
    std::lock_guard lock(mutex_);
    microphone_ = authorization;
}

void SimulatedPrivacy::answerMicrophonePrompt(bool allow) {
    std::vector<std::function<void(bool)>> waiting;
    {
        std::lock_guard lock(mutex_);
        microphone_ = allow ? CaptureAuthorization::authorized : CaptureAuthorization::denied;
        // Swapping empties the queue together with the decision, so each completion runs once and
        // a request made from inside one is answered directly.
        waiting.swap(pendingMicrophone_);
    }
    for (auto& completion : waiting)
        completion(allow);
}

bool SimulatedPrivacy::isMicrophonePromptShown() const {
    std::lock_guard lock(mutex_);
    return !pendingMicrophone_.empty();
}

int SimulatedPrivacy::microphonePrompts() const {
    std::lock_guard lock(mutex_);
    return microphonePrompts_;
}

bool SimulatedPrivacy::isAccessibilityTrusted() const {
    return workspace_.isProcessTrusted();
}

bool SimulatedPrivacy::accessibilityTrusted(bool prompt) {
    const bool trusted = workspace_.isProcessTrusted();
    if (prompt && !trusted) {
        std::lock_guard lock(mutex_);
        ++accessibilityPrompts_;
    }
    return trusted;
}

void SimulatedPrivacy::setAccessibilityTrusted(bool trusted) {
    const bool changed = workspace_.isProcessTrusted() != trusted;
    workspace_.setTrusted(trusted);
    // Posted after the workspace holds the new value, so an observer that reads the trust sees it.
    // Setting the same value again posts nothing.
    if (changed)
        distributed_.post(std::string(accessibilityApiNotification));
}

int SimulatedPrivacy::accessibilityPrompts() const {
    std::lock_guard lock(mutex_);
    return accessibilityPrompts_;
}

} // namespace velnor::sim

/*
 * Builds a capture engine on request and answers what is asked around it: whether an input exists,
 * whether access is refused, whether the default input changed or the system woke. The back end is
 * read afresh in makeEngine, so a changed setting affects the next engine and leaves existing ones
 * alone. Engines share the platform by reference but get their own copy of the policy reader.
 */
#include "Dictation/SystemDictationAudio.hpp"

#include "Dictation/DictationMicrophoneSelector.hpp"
#include "Dictation/DictationObservation.hpp"
#include "Dictation/HALInputDictationEngine.hpp"
#include "Dictation/SystemDictationEngine.hpp"
#include "Platform/Audio/AudioEngine.hpp"
#include "Platform/Audio/CaptureDevices.hpp"
#include "Platform/Audio/CoreAudioHardware.hpp"
#include "Platform/SystemPower.hpp"

namespace velnor {

SystemDictationAudio::SystemDictationAudio(const DictationAudioPlatform& platform, PolicyReader policy,
                                           BackendReader backend, EngineMaker makeHALEngine)
    : platform_(platform)
    , policy_(std::move(policy))
    , backend_(std::move(backend))
    , makeHALEngine_(std::move(makeHALEngine)) {}

// A maker given to the constructor wins over the platform's output units. With the hardware back
// end chosen but neither at hand, control falls through to the audio-engine one instead of
// failing.
std::unique_ptr<DictationAudioEngine> SystemDictationAudio::makeEngine() {
    if (backend_() == DictationAudioBackend::hal) {
        if (makeHALEngine_)
            return makeHALEngine_(policy_);
        if (platform_.hal)
            return std::make_unique<HALInputDictationEngine>(platform_.devices, *platform_.hal, policy_);
    }
    return std::make_unique<SystemDictationEngine>(platform_.makeAudioEngine(), platform_.devices, policy_);
}

bool SystemDictationAudio::hasInputDevice() {
    return DictationMicrophoneSelector::resolve(policy_(), platform_.devices).has_value();
}

bool SystemDictationAudio::microphoneBlocked() {
    const auto status = platform_.capture.authorizationStatus();
    return status == CaptureAuthorizationStatus::denied || status == CaptureAuthorizationStatus::restricted;
}

std::unique_ptr<DictationObservation>
SystemDictationAudio::observeDefaultInputChange(std::function<void()> handler) {
    const AudioPropertyAddress address{AudioProperty::defaultInputDevice};
    AudioListenerToken token;
    if (platform_.coreAudio.addPropertyListener(kAudioObjectSystemObject, address,
                                                platform_.defaultInputQueue, std::move(handler),
                                                token) != AudioStatus::noErr)
        return nullptr;
    // The closure keeps the hardware reference, not this object, so the observation may outlive
    // the audio system but not the platform. Removal needs the address and token of the
    // registration, hence both are copied in.
    return std::make_unique<DictationObservation>([&coreAudio = platform_.coreAudio, address, token] {
        (void)coreAudio.removePropertyListener(kAudioObjectSystemObject, address, token);
    });
}

std::unique_ptr<DictationObservation> SystemDictationAudio::observeWake(std::function<void()> handler) {
    // Copies of the closure share one subscription, which is dropped when an empty one replaces
    // it.
    auto subscription = std::make_shared<Subscription>(platform_.power.observeWake(std::move(handler)));
    return std::make_unique<DictationObservation>([subscription] { *subscription = Subscription(); });
}

} // namespace velnor

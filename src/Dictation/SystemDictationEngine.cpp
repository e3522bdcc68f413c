/*
 * Records dictation through the platform's audio engine, steering its input unit to the microphone
 * the policy selects. installTap resolves the choice, rebinds the unit if it is on another device,
 * then taps the node in the format it reports after that. Each resolution is remembered under a
 * lock for selectionNote, so the log fields describe the latest probe or tap, not necessarily the
 * device in use.
 */
#include "Dictation/SystemDictationEngine.hpp"

#include "Dictation/DictationError.hpp"
#include "Dictation/DictationObservation.hpp"
#include "Platform/Audio/AudioEngine.hpp"
#include "Platform/Audio/InputDevices.hpp"
#include "Platform/Audio/SystemMicrophoneEngine.hpp"
#include "Services/Log/VelLog.hpp"
#include "Support/NotificationCenter.hpp"
#include "Support/SystemLog.hpp"

namespace velnor {

SystemDictationEngine::SystemDictationEngine(std::unique_ptr<AudioEngine> engine,
                                             const DictationAudioDevices& devices, PolicyReader policy)
    : engine_(std::move(engine))
    , devices_(devices)
    , policy_(std::move(policy)) {}

SystemDictationEngine::~SystemDictationEngine() = default;

std::optional<AudioDeviceID>
SystemDictationEngine::resolveTargetDevice(const DictationAudioDevices& devices) {
    const auto input = devices.hardware.defaultDevice(AudioScope::input);
    // The checks run left to right: an unreadable or unknown default is dismissed before the
    // hardware is asked about it. Failing any of them leads to the search below.
    if (input && *input != kAudioObjectUnknown && InputDevices::hasInput(devices.hardware, *input) &&
        !InputDevices::isOurAggregate(devices.hardware, *input))
        return *input;
    return InputDevices::realInputDevice(devices.hardware, devices.capture);
}

DictationInputKind SystemDictationEngine::kind(const DictationAudioDevices& devices, AudioDeviceID device) {
    const auto transport = devices.hardware.transportType(device);
    if (!transport)
        return DictationInputKind::unknown;
    switch (*transport) {
    case AudioTransportType::bluetooth:
    case AudioTransportType::bluetoothLE:
        return DictationInputKind::bluetooth;
    case AudioTransportType::builtIn:
        return DictationInputKind::builtIn;
    case AudioTransportType::usb:
        return DictationInputKind::usb;
    default:
        return DictationInputKind::other;
    }
}

double SystemDictationEngine::nominalSampleRate(const DictationAudioDevices& devices, AudioDeviceID device) {
    return devices.hardware.nominalSampleRate(device).valueOr(0);
}

std::optional<DictationMicChoice> SystemDictationEngine::choose() {
    // Policy and devices are read before the lock is taken, so a slow read does not hold up
    // selectionNote. An empty result is stored too and clears the earlier choice.
    auto choice = DictationMicrophoneSelector::resolve(policy_(), devices_);
    std::lock_guard lock(noteLock_);
    lastChoice_ = choice;
    return choice;
}

bool SystemDictationEngine::isRunning() const {
    return engine_->isRunning();
}

DictationInputSnapshot SystemDictationEngine::probeInput() {
    const auto choice = choose();
    if (!choice)
        return {};
    // Probing binds nothing: this rate and channel count come from the node as it stands, while
    // the device, nominal rate and kind belong to the choice, so the two can differ until
    // installTap binds the unit.
    const AudioStreamDescription format = engine_->inputNode().inputFormat();
    return {choice->device, nominalSampleRate(devices_, choice->device), format.sampleRate,
            format.channelsPerFrame, kind(devices_, choice->device)};
}

// A failed bind is logged and not thrown, so installTap goes on with whatever input the node then
// has. A node without an audio unit is left alone, with no log entry.
void SystemDictationEngine::bind(const DictationMicChoice& choice) {
    AudioInputNode& node = engine_->inputNode();
    if (!node.hasAudioUnit())
        return;
    const OSStatus status = node.setCurrentDevice(choice.device);
    if (status == AudioStatus::noErr)
        return;
    SystemLog("com.velnor.app", "DictationRecorder")
        .error("could not bind the input unit: OSStatus %{public}d", status);
    VelLog::warn(VelLog::Category::system, "dictationBindFailed",
                 {{"status", std::to_string(status)},
                  {"backend", "avaudioengine"},
                  {"targetType", std::string(toString(kind(devices_, choice.device)))}});
}

AudioStreamDescription SystemDictationEngine::installTap(BufferHandler handler) {
    const auto choice = choose();
    // Having no choice is not an error yet: the node keeps its input and the format check below
    // decides. A unit already on the chosen device is not bound again.
    if (choice && InputDevices::activeInputDevice(*engine_) != choice->device)
        bind(*choice);
    AudioInputNode& node = engine_->inputNode();
    // Read after the bind, since another device can bring another rate or channel count, and the
    // tap is installed in this same format. A zero rate or count throws before any tap exists.
    const AudioStreamDescription format = node.inputFormat();
    if (format.sampleRate <= 0 || format.channelsPerFrame == 0)
        throw DictationError::of(DictationError::Kind::noInputDevice);
    SystemMicrophoneEngine::installTap(
        node, kTapFrames, format,
        [handler = std::move(handler)](const PcmBuffer& buffer, const AudioTimeStamp&) { handler(buffer); },
        SystemMicrophoneEngine::kReportingTapSinceMajorVersion);
    return format;
}

void SystemDictationEngine::removeTap() {
    engine_->inputNode().removeTap();
}

void SystemDictationEngine::prepare() {
    engine_->prepare();
}

void SystemDictationEngine::start() {
    engine_->start();
}

void SystemDictationEngine::stop() {
    engine_->stop();
}

std::unique_ptr<DictationObservation>
SystemDictationEngine::observeConfigurationChange(std::function<void()> handler) {
    auto subscription = std::make_shared<Subscription>(engine_->notifications().addObserver(
        std::string(kAudioEngineConfigurationChange), nullptr,
        [handler = std::move(handler)](const Notification&) { handler(); }));
    return std::make_unique<DictationObservation>([subscription] { *subscription = Subscription(); });
}

std::map<std::string, std::string> SystemDictationEngine::selectionNote() const {
    std::lock_guard lock(noteLock_);
    return lastChoice_ ? lastChoice_->logFields() : std::map<std::string, std::string>{};
}

} // namespace velnor

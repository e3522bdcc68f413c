/*
 * Picks the microphone for dictation and records the reason for the log. resolve reads the devices
 * and hands plain values to choose, which holds the whole policy and touches no hardware. The
 * remaining functions are small queries over the device access passed in, and they turn failed
 * reads into an empty or zero answer. No state is kept between calls, so a choice describes the
 * devices only as they were when read.
 */
#include "Dictation/DictationMicrophoneSelector.hpp"

#include "Dictation/DictationAudioEngine.hpp"
#include "Dictation/SystemDictationEngine.hpp"
#include "Platform/Audio/InputDevices.hpp"
#include "Platform/LidState.hpp"

namespace velnor {

std::map<std::string, std::string> DictationMicChoice::logFields() const {
    std::map<std::string, std::string> fields{{"micChoice", std::string(toString(kind))},
                                              {"micReason", std::string(toString(reason))},
                                              {"micSystemInput", std::string(toString(systemInputKind))}};
    // The key is left out when the output is unknown, so its absence differs from an output whose
    // kind is "unknown".
    if (outputKind)
        fields.emplace("micSystemOutput", std::string(toString(*outputKind)));
    return fields;
}

std::string_view toString(DictationMicChoice::Reason reason) {
    using Reason = DictationMicChoice::Reason;
    switch (reason) {
    case Reason::systemPolicy:
        return "systemPolicy";
    case Reason::systemInputIsSafe:
        return "systemInputIsSafe";
    case Reason::bluetoothInputAvoided:
        return "bluetoothInputAvoided";
    case Reason::noBuiltInMicrophone:
        return "noBuiltInMicrophone";
    case Reason::lidClosed:
        break;
    }
    return "lidClosed";
}

std::string_view title(DictationMicrophonePolicy policy) {
    return policy == DictationMicrophonePolicy::system ? "Как в системе"
                                                       : "Встроенный, если звук идёт в Bluetooth-наушники";
}

std::optional<DictationMicChoice>
DictationMicrophoneSelector::choose(DictationMicrophonePolicy policy,
                                    const std::optional<DictationMicCandidate>& systemInput,
                                    std::optional<DictationInputKind> outputKind,
                                    const std::optional<DictationMicCandidate>& internalMic, bool lidClosed) {
    using Reason = DictationMicChoice::Reason;
    // With no system input there is nothing to keep, and an internal microphone is not offered in
    // its place.
    if (!systemInput)
        return std::nullopt;
    // Builds the answer that stays on the system input. It dereferences systemInput, so it may be
    // called only after the check above.
    auto keep = [&](Reason reason) {
        return DictationMicChoice{systemInput->device, systemInput->kind, reason, systemInput->kind,
                                  outputKind};
    };
    if (policy == DictationMicrophonePolicy::system)
        return keep(Reason::systemPolicy);
    // Only a kind positively known as Bluetooth gives way. An unknown kind is kept here, although
    // keepsLongWindow treats the two alike.
    if (systemInput->kind != DictationInputKind::bluetooth)
        return keep(Reason::systemInputIsSafe);
    // Tested before the internal microphone, so a closed lid is the logged reason even when no
    // internal microphone was found.
    if (lidClosed)
        return keep(Reason::lidClosed);
    // Example: system input 7 is Bluetooth and internal microphone 3 exists, so the choice is
    // device 3 of kind builtIn, with systemInputKind still bluetooth. Without an internal
    // candidate, or with one that is the same device, the choice stays on 7 with
    // noBuiltInMicrophone.
    if (internalMic && internalMic->isInternal && internalMic->device != systemInput->device)
        return DictationMicChoice{internalMic->device, DictationInputKind::builtIn,
                                  Reason::bluetoothInputAvoided, systemInput->kind, outputKind};
    return keep(Reason::noBuiltInMicrophone);
}

std::optional<DictationMicChoice> DictationMicrophoneSelector::resolve(DictationMicrophonePolicy policy,
                                                                       const DictationAudioDevices& devices) {
    const auto input = SystemDictationEngine::resolveTargetDevice(devices);
    if (!input)
        return std::nullopt;
    const DictationMicCandidate system{*input, SystemDictationEngine::kind(devices, *input),
                                       isInternalMicrophone(devices, *input)};
    // The output kind does not influence the choice; it is carried along for the log.
    const auto output = defaultOutputKind(devices);
    // These defaults are harmless when the reads below are skipped, because choose then returns
    // before it looks at either value.
    std::optional<DictationMicCandidate> internal;
    bool lidClosed = false;
    // The device list and the lid are read only when the choice can depend on them.
    if (policy == DictationMicrophonePolicy::builtInIfBluetooth &&
        system.kind == DictationInputKind::bluetooth) {
        internal = internalMicrophone(devices);
        lidClosed = isLidClosed(devices);
    }
    return choose(policy, system, output, internal, lidClosed);
}

bool DictationMicrophoneSelector::isInternalMicrophone(const DictationAudioDevices& devices,
                                                       AudioDeviceID device) {
    // All three conditions must hold, and the data source is queried last, only for a built-in
    // device with input. Because a missing source passes, the kind check is what keeps other
    // devices out in that case.
    return SystemDictationEngine::kind(devices, device) == DictationInputKind::builtIn &&
           InputDevices::hasInput(devices.hardware, device) &&
           isInternalDataSource(inputDataSource(devices, device));
}

std::optional<DictationMicCandidate>
DictationMicrophoneSelector::internalMicrophone(const DictationAudioDevices& devices) {
    // The first match in the order of the device list wins; later ones are not compared with it.
    for (AudioDeviceID device : allDeviceIDs(devices))
        if (isInternalMicrophone(devices, device) && InputDevices::hasInput(devices.hardware, device) &&
            !InputDevices::isOurAggregate(devices.hardware, device))
            return DictationMicCandidate{device, DictationInputKind::builtIn, true};
    return std::nullopt;
}

bool DictationMicrophoneSelector::isLidClosed(const DictationAudioDevices& devices) {
    // Any reading other than closed counts as open, which leaves the internal microphone eligible.
    return devices.lid.read() == LidReading::closed;
}

std::optional<DictationInputKind>
DictationMicrophoneSelector::defaultOutputKind(const DictationAudioDevices& devices) {
    const auto output = devices.hardware.defaultDevice(AudioScope::output);
    // A failed read and the unknown device id both mean that there is no output to report.
    if (!output || *output == kAudioObjectUnknown)
        return std::nullopt;
    return SystemDictationEngine::kind(devices, *output);
}

std::vector<AudioDeviceID> DictationMicrophoneSelector::allDeviceIDs(const DictationAudioDevices& devices) {
    return InputDevices::allDevices(devices.hardware);
}

std::uint32_t DictationMicrophoneSelector::inputChannelCount(const DictationAudioDevices& devices,
                                                             AudioDeviceID device) {
    const auto buffers = devices.hardware.inputStreamConfiguration(device);
    // An unreadable configuration gives 0, the same answer as a device without input channels.
    if (!buffers)
        return 0;
    std::uint32_t channels = 0;
    // A device may spread its channels over several buffers: buffers of 2 and 1 channels make 3.
    for (std::uint32_t n : *buffers)
        channels += n;
    return channels;
}

std::pair<double, std::uint32_t>
DictationMicrophoneSelector::inputFormat(const DictationAudioDevices& devices, AudioDeviceID device) {
    return {SystemDictationEngine::nominalSampleRate(devices, device), inputChannelCount(devices, device)};
}

std::optional<std::uint32_t>
DictationMicrophoneSelector::inputDataSource(const DictationAudioDevices& devices, AudioDeviceID device) {
    const auto source = devices.hardware.inputDataSource(device);
    if (!source)
        return std::nullopt;
    return *source;
}

bool DictationMicrophoneSelector::isInternalDataSource(std::optional<std::uint32_t> source) {
    // A built-in device that reports a source other than "imic" is refused, so the kind alone is
    // not enough.
    return !source || *source == fourCC("imic");
}

std::uint32_t DictationMicrophoneSelector::fourCC(std::string_view text) {
    std::uint32_t code = 0;
    // Each step shifts the code by one byte: "im" goes from 0x69 to 0x696D, and "imic" ends as
    // 0x696D6963. The unsigned char keeps bytes above 0x7F from being added as negative numbers.
    // Beyond four characters the early ones drop out of the 32 bits.
    for (unsigned char c : text)
        code = code * 256 + c;
    return code;
}

} // namespace velnor

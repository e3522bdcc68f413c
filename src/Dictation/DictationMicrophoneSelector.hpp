#pragma once

#include "Dictation/DictationInput.hpp"
#include "Services/Settings/DictationMicrophonePolicy.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velnor {

struct DictationAudioDevices;

// A device considered for recording.
struct DictationMicCandidate {
    AudioDeviceID device = kAudioObjectUnknown;
    DictationInputKind kind = DictationInputKind::unknown;
    bool isInternal = false;
};

// Which microphone dictation records from, and why.
struct DictationMicChoice {
    enum class Reason {
        systemPolicy,
        systemInputIsSafe,
        bluetoothInputAvoided,
        noBuiltInMicrophone,
        lidClosed
    };

    AudioDeviceID device = kAudioObjectUnknown;
    DictationInputKind kind = DictationInputKind::unknown;
    Reason reason = Reason::systemPolicy;
    DictationInputKind systemInputKind = DictationInputKind::unknown;
    std::optional<DictationInputKind> outputKind;

    bool operator==(const DictationMicChoice&) const = default;

    // "micChoice", "micReason", "micSystemInput" and, when the output is known, "micSystemOutput".
    std::map<std::string, std::string> logFields() const;
};

std::string_view toString(DictationMicChoice::Reason reason);
// The title the settings show for the policy.
std::string_view title(DictationMicrophonePolicy policy);

// Dictation's choice of microphone: the system's input, except that a Bluetooth input gives way to the
// built-in microphone while the lid is open. Stateless; any thread.
struct DictationMicrophoneSelector {
    // Reads the devices now; none when there is no usable input at all.
    static std::optional<DictationMicChoice> resolve(DictationMicrophonePolicy policy,
                                                     const DictationAudioDevices& devices);
    static std::optional<DictationMicChoice> choose(DictationMicrophonePolicy policy,
                                                    const std::optional<DictationMicCandidate>& systemInput,
                                                    std::optional<DictationInputKind> outputKind,
                                                    const std::optional<DictationMicCandidate>& internalMic,
                                                    bool lidClosed);

    static bool isInternalMicrophone(const DictationAudioDevices& devices, AudioDeviceID device);
    static std::optional<DictationMicCandidate> internalMicrophone(const DictationAudioDevices& devices);
    static bool isLidClosed(const DictationAudioDevices& devices);
    static std::optional<DictationInputKind> defaultOutputKind(const DictationAudioDevices& devices);
    static std::vector<AudioDeviceID> allDeviceIDs(const DictationAudioDevices& devices);
    static std::uint32_t inputChannelCount(const DictationAudioDevices& devices, AudioDeviceID device);
    // The nominal rate and the input channel count.
    static std::pair<double, std::uint32_t> inputFormat(const DictationAudioDevices& devices,
                                                        AudioDeviceID device);
    static std::optional<std::uint32_t> inputDataSource(const DictationAudioDevices& devices,
                                                        AudioDeviceID device);
    // An unreadable data source counts as internal.
    static bool isInternalDataSource(std::optional<std::uint32_t> source);
    // The characters packed big-endian, the first in the highest byte.
    static std::uint32_t fourCC(std::string_view text);
};

} // namespace velnor

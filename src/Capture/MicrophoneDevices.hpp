#pragma once

#include "Platform/Audio/AudioHardware.hpp"

#include <functional>
#include <optional>
#include <string_view>

namespace velnor {

class CaptureDevices;

// The device decisions of the microphone recorder, replaceable together.
struct MicrophoneDevices {
    std::function<std::optional<AudioDeviceID>(std::string_view uid)> forUniqueID;
    std::function<std::optional<AudioDeviceID>()> realInput;
    std::function<bool(AudioDeviceID)> isOurAggregate;
    std::function<bool(AudioDeviceID)> hasInput;

    // The platform's answers (InputDevices); both must outlive the record.
    static MicrophoneDevices system(const AudioHardware& hardware, const CaptureDevices& capture);
};

} // namespace velnor

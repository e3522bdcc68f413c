#pragma once

#include <optional>
#include <string>

namespace velnor {

class CaptureDevices;

// Which microphone a recording asks for.
struct CaptureConfiguration {
    // `preferred` when it is non-empty and such a capture device exists now; else the default.
    static std::optional<std::string> resolveMicrophoneID(const CaptureDevices& devices,
                                                          const std::optional<std::string>& preferred);
    // The unique identifier of the system's default audio input device, or none.
    static std::optional<std::string> defaultMicrophoneID(const CaptureDevices& devices);
};

} // namespace velnor

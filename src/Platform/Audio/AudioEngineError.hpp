#pragma once

#include "Platform/Audio/AudioStatus.hpp"
#include "Support/Error.hpp"

#include <string>

namespace velnor {

// The audio unit's statuses an engine throws.
namespace AudioEngineStatus {
// kAudioUnitErr_FormatNotSupported: the reporting tap installation's answer to a format the device does
// not run at.
inline constexpr OSStatus formatNotSupported = -10868;
// kAudioUnitErr_FailedInitialization: the engine cannot start without a usable input device.
inline constexpr OSStatus failedInitialization = -10875;
} // namespace AudioEngineStatus

// What an engine throws: the platform's status error with our description.
Error audioEngineError(OSStatus status, std::string description);

} // namespace velnor

#pragma once

#include "Platform/Audio/AudioHardware.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace velnor {

class AudioEngine;
class CaptureDevices;
template <class T> class Task;

// Stateless input-device questions, answered from the hardware's properties. Any thread.
struct InputDevices {
    // UIDs of the private aggregate devices our own system-audio tap creates; never a microphone.
    static constexpr std::string_view kTapAggregateUIDPrefix = "com.velnor.app.tap";

    // The device the engine's input unit is bound to; none without an audio unit, on a failed read
    // and for device 0.
    static std::optional<AudioDeviceID> activeInputDevice(const AudioEngine& engine);
    // The device list; empty on any failure.
    static std::vector<AudioDeviceID> allDevices(const AudioHardware& hardware);
    // The first device of the list whose UID equals `uid`; devices whose UID cannot be read are skipped.
    static std::optional<AudioDeviceID> audioObjectID(const AudioHardware& hardware, std::string_view uid);
    // Whether the device's UID starts with the tap aggregate prefix; false when it cannot be read.
    static bool isOurAggregate(const AudioHardware& hardware, AudioDeviceID device);
    // Whether the device has input streams; false when that cannot be read.
    static bool hasInput(const AudioHardware& hardware, AudioDeviceID device);
    // The default capture device unless it is our aggregate (looked up by UID, streams not tested);
    // otherwise the first listed device with input streams that is not known to be our aggregate.
    static std::optional<AudioDeviceID> realInputDevice(const AudioHardware& hardware,
                                                        const CaptureDevices& capture);
    // The microphone permission: asks the user while undecided, true when authorized, false otherwise.
    static Task<bool> ensureAuthorized(CaptureDevices& capture);
};

} // namespace velnor

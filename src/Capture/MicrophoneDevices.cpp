/*
 * Binds the recorder's questions about input devices to InputDevices. The lambdas hold both
 * services by reference and ask again on each call, so devices plugged in later can be found.
 */
#include "Capture/MicrophoneDevices.hpp"

#include "Platform/Audio/InputDevices.hpp"

namespace velnor {

MicrophoneDevices MicrophoneDevices::system(const AudioHardware& hardware, const CaptureDevices& capture) {
    return {
        [&hardware](std::string_view uid) { return InputDevices::audioObjectID(hardware, uid); },
        [&hardware, &capture] { return InputDevices::realInputDevice(hardware, capture); },
        [&hardware](AudioDeviceID device) { return InputDevices::isOurAggregate(hardware, device); },
        [&hardware](AudioDeviceID device) { return InputDevices::hasInput(hardware, device); },
    };
}

} // namespace velnor

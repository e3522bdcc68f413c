#pragma once

namespace velnor {

// A change a hardware model tells its observers of, after it happened: the device it concerns, or no
// object for the service's own changes.
enum class AudioDeviceChange {
    devicePlugged,
    deviceUnplugged,
    defaultInput,
    defaultOutput,
    nominalRate,
    // A device's input channels changed: its streams are new.
    streams,
    alive,
    serviceLost,
    serviceRestarted,
};

} // namespace velnor

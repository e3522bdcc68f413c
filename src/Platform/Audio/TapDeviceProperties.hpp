#pragma once

#include "Platform/Audio/AggregateTapDevice.hpp"
#include "Platform/Audio/CoreAudioHardware.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velnor {

// The device properties every tap-capable hardware model answers alike: the stream list ('stm#') and
// the UID ('uid ') of a private aggregate device (one input stream, its own UID) or else of the
// hardware's device, and the default output device. `aggregate` is the object's aggregate device as
// the model holds it, or null when the object is none.
class TapDeviceProperties {
public:
    explicit TapDeviceProperties(const AudioHardware& hardware)
        : hardware_(hardware) {}

    OSStatus streamListSize(AudioObjectID object, AudioScope scope, const AggregateTapDevice* aggregate,
                            std::uint32_t& size) const;
    // A hardware device's streams have no object here; only their count is told.
    OSStatus streamList(AudioObjectID object, AudioScope scope, const AggregateTapDevice* aggregate,
                        std::size_t capacity, std::vector<AudioObjectID>& out) const;
    OSStatus deviceUID(AudioObjectID object, const AggregateTapDevice* aggregate,
                       std::optional<std::string>& out) const;
    OSStatus defaultOutputDevice(AudioObjectID& out) const;

private:
    const AudioHardware& hardware_;
};

} // namespace velnor

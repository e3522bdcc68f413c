#pragma once

#include "Platform/Audio/CoreAudioHardware.hpp"

#include <optional>
#include <string>

namespace velnor {

// A private aggregate device over one process tap, as a hardware model keeps it: its UID, the tap it
// records and the object of its one input stream.
struct AggregateTapDevice {
    std::string uid;
    AudioObjectID tap = kAudioObjectUnknown;
    AudioObjectID stream = kAudioObjectUnknown;

    // What an aggregate description asks for: its own UID and the UID of the one tap it records.
    struct Described {
        std::string uid;
        std::string tapUID;

        // The tap in `taps` (identifier to a value with a TapDescription pointer `description`) whose
        // UUID the description names.
        template <class Taps> std::optional<AudioObjectID> tapIn(const Taps& taps) const {
            for (const auto& [id, tap] : taps)
                if (tap.description->uuid == tapUID)
                    return id;
            return std::nullopt;
        }
    };
    // A non-empty "uid", and "taps" with exactly one entry that has a "uid"; none otherwise.
    static std::optional<Described> described(const AudioPlistDictionary& description);
    // The description of a private, unstacked aggregate device with no sub-devices that records `tap`
    // (with drift correction) and starts it by itself.
    static AudioPlistDictionary privateOverTap(const TapDescription& tap, std::string name, std::string uid);
};

} // namespace velnor

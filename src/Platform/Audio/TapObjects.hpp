#pragma once

#include "Platform/Audio/AggregateTapDevice.hpp"
#include "Platform/Audio/CoreAudioHardware.hpp"

#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace velnor {

// The process taps and the private aggregate devices over them that a hardware model has made, and the
// answers read from them. `Tap` holds a `std::shared_ptr<const TapDescription> description` and an
// `AudioStreamDescription format`; `Aggregate` is an AggregateTapDevice, with whatever more the model
// keeps. Not thread-safe: the model holds its own lock around every call.
template <class Tap, class Aggregate> class TapObjects {
public:
    explicit TapObjects(AudioObjectID firstID)
        : nextID(firstID) {}

    // The model's objects share one series of identifiers.
    AudioObjectID nextID;
    std::map<AudioObjectID, Tap> taps;
    std::map<AudioObjectID, Aggregate> aggregates;

    AudioObjectID addTap(Tap tap) {
        const AudioObjectID id = nextID++;
        taps.emplace(id, std::move(tap));
        return id;
    }
    OSStatus removeTap(AudioObjectID tap) {
        return taps.erase(tap) ? AudioStatus::noErr : AudioHardwareStatus::badObject;
    }

    // `made` gets the described UID, the tap and a stream; a description that names no tap of ours, or a
    // UID already taken, is refused.
    OSStatus addAggregate(const std::optional<AggregateTapDevice::Described>& described, Aggregate made,
                          AudioObjectID& device) {
        const auto tap = described ? described->tapIn(taps) : std::nullopt;
        if (!tap)
            return AudioHardwareStatus::illegalOperation;
        for (const auto& [id, other] : aggregates)
            if (other.uid == described->uid)
                return AudioHardwareStatus::illegalOperation;
        made.uid = described->uid;
        made.tap = *tap;
        device = nextID++;
        made.stream = nextID++;
        aggregates.emplace(device, std::move(made));
        return AudioStatus::noErr;
    }
    OSStatus removeAggregate(AudioObjectID device) {
        return aggregates.erase(device) ? AudioStatus::noErr : AudioHardwareStatus::badObject;
    }
    // A copy of the device's own part, or none when `device` is no aggregate of ours.
    std::optional<AggregateTapDevice> aggregate(AudioObjectID device) const {
        auto it = aggregates.find(device);
        return it == aggregates.end() ? std::nullopt : std::optional<AggregateTapDevice>(it->second);
    }

    // An aggregate's stream has its tap's format.
    OSStatus streamFormat(AudioObjectID stream, AudioStreamDescription& out) const {
        for (const auto& [id, aggregate] : aggregates)
            if (aggregate.stream == stream) {
                auto tap = taps.find(aggregate.tap);
                if (tap == taps.end())
                    return AudioHardwareStatus::badObject;
                out = tap->second.format;
                return AudioStatus::noErr;
            }
        return AudioHardwareStatus::badObject;
    }
    OSStatus tapDescription(AudioObjectID tap, std::shared_ptr<const TapDescription>& out) const {
        auto it = taps.find(tap);
        if (it == taps.end())
            return AudioHardwareStatus::badObject;
        out = it->second.description;
        return AudioStatus::noErr;
    }
    OSStatus setTapDescription(AudioObjectID tap, const TapDescription& description) {
        auto it = taps.find(tap);
        if (it == taps.end())
            return AudioHardwareStatus::badObject;
        it->second.description = std::make_shared<const TapDescription>(description);
        return AudioStatus::noErr;
    }
};

} // namespace velnor

/*
 * Answers property queries about a device from one of two sources: the aggregate, when the caller
 * passes one, or else the hardware, whose failure status is returned unchanged. Results go to out
 * parameters that are valid only with noErr.
 */
#include "Platform/Audio/TapDeviceProperties.hpp"

namespace velnor {

OSStatus TapDeviceProperties::streamListSize(AudioObjectID object, AudioScope scope,
                                             const AggregateTapDevice* aggregate, std::uint32_t& size) const {
    if (aggregate) {
        // Sizes are in bytes at 4 per stream ID, so 4 means the single input stream.
        size = scope == AudioScope::output ? 0 : 4;
        return AudioStatus::noErr;
    }
    auto listSize = hardware_.streamListSize(object, scope);
    if (!listSize)
        return listSize.status();
    size = *listSize;
    return AudioStatus::noErr;
}

OSStatus TapDeviceProperties::streamList(AudioObjectID object, AudioScope scope,
                                         const AggregateTapDevice* aggregate, std::size_t capacity,
                                         std::vector<AudioObjectID>& out) const {
    out.clear();
    std::uint32_t size = 0;
    if (const OSStatus status = streamListSize(object, scope, aggregate, size); status != AudioStatus::noErr)
        return status;
    // capacity counts entries, not bytes. A hardware size of 12 with capacity 2 yields two
    // kAudioObjectUnknown entries.
    for (std::uint32_t i = 0; i < size / 4 && i < capacity; ++i)
        out.push_back(aggregate ? aggregate->stream : kAudioObjectUnknown);
    return AudioStatus::noErr;
}

OSStatus TapDeviceProperties::deviceUID(AudioObjectID object, const AggregateTapDevice* aggregate,
                                        std::optional<std::string>& out) const {
    if (aggregate) {
        out = aggregate->uid;
        return AudioStatus::noErr;
    }
    auto uid = hardware_.deviceUID(object);
    // On failure out keeps its old value, unlike in streamList, which clears it first.
    if (!uid)
        return uid.status();
    out = *uid;
    return AudioStatus::noErr;
}

OSStatus TapDeviceProperties::defaultOutputDevice(AudioObjectID& out) const {
    auto device = hardware_.defaultDevice(AudioScope::output);
    if (!device)
        return device.status();
    out = *device;
    return AudioStatus::noErr;
}

} // namespace velnor

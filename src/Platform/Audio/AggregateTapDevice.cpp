/*
 * Writes and reads the property list that describes an aggregate device over one tap:
 * privateOverTap builds it and described takes the two UIDs back out, so both must use the same
 * keys.
 */
#include "Platform/Audio/AggregateTapDevice.hpp"

namespace velnor {

std::optional<AggregateTapDevice::Described> AggregateTapDevice::described(const AudioPlistDictionary& d) {
    const AudioPlistValue* uid = plistValue(d, "uid");
    const AudioPlistValue* taps = plistValue(d, "taps");
    if (!uid || !uid->asString() || uid->asString()->empty() || !taps || !taps->asArray() ||
        taps->asArray()->size() != 1)
        return std::nullopt;
    // The size check above makes front() valid; an entry that is not a dictionary leaves tapUID
    // null and ends in nullopt.
    const auto* entry = taps->asArray()->front().asDictionary();
    const AudioPlistValue* tapUID = entry ? plistValue(*entry, "uid") : nullptr;
    if (!tapUID || !tapUID->asString())
        return std::nullopt;
    return Described{*uid->asString(), *tapUID->asString()};
}

AudioPlistDictionary AggregateTapDevice::privateOverTap(const TapDescription& tap, std::string name,
                                                        std::string uid) {
    // The tap's uuid becomes the entry's "uid", the value Described::tapIn later compares with.
    AudioPlistDictionary tapEntry{{"drift", {true}}, {"uid", {tap.uuid}}};
    return AudioPlistDictionary{
        {"name", {std::move(name)}},
        {"uid", {std::move(uid)}},
        {"private", {true}},
        {"stacked", {false}},
        {"tapautostart", {true}},
        {"subdevices", {AudioPlistArray{}}},
        {"taps", {AudioPlistArray{AudioPlistValue{std::move(tapEntry)}}}},
    };
}

} // namespace velnor

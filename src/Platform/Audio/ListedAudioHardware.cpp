/*
 * Answers each device property from a record that a derived model supplies through listing() or
 * listed(). Per-device reads go through one helper, which passes on the lookup's failure or hands
 * the record to a small function that builds the answer. A record field without a value becomes an
 * unknown-property failure, so callers see the same kind of result as from a failed hardware read.
 * Nothing is cached here: every call asks the model again.
 */
#include "Platform/Audio/ListedAudioHardware.hpp"

namespace velnor {

AudioStreamDescription AudioDeviceRecord::streamFormat(AudioScope scope) const {
    // Every scope but output takes the input channels, global included.
    const std::uint32_t channels = scope == AudioScope::output ? outputChannels : inputChannels;
    return AudioStreamDescription::float32(nominalRate, channels, false);
}

namespace {
// A property of one listed device, or the status its read failed with.
template <class T, class Read>
AudioPropertyResult<T> property(const AudioPropertyResult<AudioDeviceRecord>& device, Read read) {
    // The lookup's own status is kept, so a caller can tell an unlisted device from a listed one
    // that lacks the property. The record lives only as long as the call, so `read` must return
    // its answer by value.
    if (!device)
        return AudioPropertyResult<T>::failure(device.status());
    return read(*device);
}
} // namespace

AudioPropertyResult<std::vector<AudioDeviceID>> ListedAudioHardware::devices() const {
    auto listed = listing();
    if (!listed)
        return AudioPropertyResult<std::vector<AudioDeviceID>>::failure(listed.status());
    std::vector<AudioDeviceID> ids;
    // The ids keep the order of the listing, which matters to callers that take the first match.
    for (const auto& device : listed->devices)
        ids.push_back(device.id);
    return ids;
}

AudioPropertyResult<std::string> ListedAudioHardware::deviceUID(AudioDeviceID device) const {
    return property<std::string>(listed(device), [](const AudioDeviceRecord& d) {
        return d.uid ? AudioPropertyResult<std::string>(*d.uid)
                     : AudioPropertyResult<std::string>::failure(AudioHardwareStatus::unknownProperty);
    });
}

AudioPropertyResult<std::string> ListedAudioHardware::deviceName(AudioDeviceID device) const {
    return property<std::string>(
        listed(device), [](const AudioDeviceRecord& d) { return AudioPropertyResult<std::string>(d.name); });
}

AudioPropertyResult<std::uint32_t> ListedAudioHardware::streamListSize(AudioDeviceID device,
                                                                       AudioScope scope) const {
    return property<std::uint32_t>(listed(device), [scope](const AudioDeviceRecord& d) {
        // Each direction that has channels counts 4, however many channels there are. A device
        // with 2 inputs and 8 outputs gives 4 for input, 4 for output and 8 for global; one with
        // outputs only gives 0 for input.
        const std::uint32_t input = d.inputChannels > 0 ? 4u : 0u;
        const std::uint32_t output = d.outputChannels > 0 ? 4u : 0u;
        switch (scope) {
        case AudioScope::input:
            return AudioPropertyResult<std::uint32_t>(input);
        case AudioScope::output:
            return AudioPropertyResult<std::uint32_t>(output);
        case AudioScope::global:
            break;
        }
        return AudioPropertyResult<std::uint32_t>(input + output);
    });
}

AudioPropertyResult<AudioDeviceID> ListedAudioHardware::defaultDevice(AudioScope scope) const {
    // A default exists per direction only, so the global scope is refused before the model is
    // asked.
    if (scope == AudioScope::global)
        return AudioPropertyResult<AudioDeviceID>::failure(AudioHardwareStatus::unknownProperty);
    auto listed = listing();
    if (!listed)
        return AudioPropertyResult<AudioDeviceID>::failure(listed.status());
    // The defaults can fail while the listing itself succeeds, in which case devices() still
    // works.
    if (listed->defaultsFailure != AudioStatus::noErr)
        return AudioPropertyResult<AudioDeviceID>::failure(listed->defaultsFailure);
    // With no default set this succeeds with kAudioObjectUnknown, so callers must check the id as
    // well as the status.
    return scope == AudioScope::output ? listed->defaultOutput : listed->defaultInput;
}

AudioPropertyResult<std::uint32_t> ListedAudioHardware::deviceIsAlive(AudioDeviceID device) const {
    return property<std::uint32_t>(listed(device), [](const AudioDeviceRecord& d) {
        return AudioPropertyResult<std::uint32_t>(std::uint32_t(d.alive ? 1 : 0));
    });
}

AudioPropertyResult<double> ListedAudioHardware::nominalSampleRate(AudioDeviceID device) const {
    return property<double>(listed(device), [](const AudioDeviceRecord& d) {
        // The rate field always holds a number, 48000 unless set, so a separate flag marks it as
        // unreadable.
        return d.rateReadable ? AudioPropertyResult<double>(d.nominalRate)
                              : AudioPropertyResult<double>::failure(AudioHardwareStatus::unknownProperty);
    });
}

namespace {
// Turns an absent optional into a failure; a stored 0 is still a successful read.
AudioPropertyResult<std::uint32_t> readable(const std::optional<std::uint32_t>& value) {
    return value ? AudioPropertyResult<std::uint32_t>(*value)
                 : AudioPropertyResult<std::uint32_t>::failure(AudioHardwareStatus::unknownProperty);
}
} // namespace

AudioPropertyResult<std::uint32_t> ListedAudioHardware::transportType(AudioDeviceID device) const {
    return property<std::uint32_t>(listed(device),
                                   [](const AudioDeviceRecord& d) { return readable(d.transportType); });
}

AudioPropertyResult<std::uint32_t> ListedAudioHardware::inputDataSource(AudioDeviceID device) const {
    return property<std::uint32_t>(listed(device),
                                   [](const AudioDeviceRecord& d) { return readable(d.inputDataSource); });
}

AudioPropertyResult<std::vector<std::uint32_t>>
ListedAudioHardware::inputStreamConfiguration(AudioDeviceID device) const {
    return property<std::vector<std::uint32_t>>(listed(device), [](const AudioDeviceRecord& d) {
        // The braces build a list of one entry holding the channel count: 8 input channels give
        // {8}, not eight entries.
        return AudioPropertyResult<std::vector<std::uint32_t>>(
            d.inputChannels > 0 ? std::vector<std::uint32_t>{d.inputChannels} : std::vector<std::uint32_t>{});
    });
}

} // namespace velnor

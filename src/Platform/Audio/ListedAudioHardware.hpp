#pragma once

#include "Platform/Audio/AudioHardware.hpp"
#include "Platform/Audio/AudioStreamDescription.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velnor {

// One device as a hardware model lists it.
struct AudioDeviceRecord {
    AudioDeviceID id = kAudioObjectUnknown;
    std::optional<std::string> uid; // none: reading the UID fails
    std::string name;
    std::uint32_t inputChannels = 0; // one input stream when positive
    std::uint32_t outputChannels = 0;
    double nominalRate = 48000;
    bool alive = true;
    // None: reading it fails.
    std::optional<std::uint32_t> transportType = AudioTransportType::builtIn;
    bool rateReadable = true;
    std::optional<std::uint32_t> inputDataSource;

    // Every stream runs float32 planar at the nominal rate.
    AudioStreamDescription streamFormat(AudioScope scope) const;
};

// The devices and the defaults a model lists at one moment, the devices in the system's order.
struct AudioDeviceListing {
    std::vector<AudioDeviceRecord> devices;
    AudioDeviceID defaultInput = kAudioObjectUnknown;
    AudioDeviceID defaultOutput = kAudioObjectUnknown;
    // Not 0: reading either default fails with this status.
    OSStatus defaultsFailure = AudioStatus::noErr;
};

// The device properties answered from what a model lists, the same way for every model: a model says
// what it lists (or the status its reads fail with), and each property read answers from that.
class ListedAudioHardware : public AudioHardware {
public:
    AudioPropertyResult<std::vector<AudioDeviceID>> devices() const final;
    AudioPropertyResult<std::string> deviceUID(AudioDeviceID device) const final;
    AudioPropertyResult<std::string> deviceName(AudioDeviceID device) const final;
    // A device has one stream in each scope it has channels in.
    AudioPropertyResult<std::uint32_t> streamListSize(AudioDeviceID device, AudioScope scope) const final;
    AudioPropertyResult<AudioDeviceID> defaultDevice(AudioScope scope) const final;
    AudioPropertyResult<std::uint32_t> deviceIsAlive(AudioDeviceID device) const final;
    AudioPropertyResult<double> nominalSampleRate(AudioDeviceID device) const final;
    AudioPropertyResult<std::uint32_t> transportType(AudioDeviceID device) const final;
    AudioPropertyResult<std::uint32_t> inputDataSource(AudioDeviceID device) const final;
    // One buffer with all input channels, none for a device without input.
    AudioPropertyResult<std::vector<std::uint32_t>>
    inputStreamConfiguration(AudioDeviceID device) const final;

protected:
    virtual AudioPropertyResult<AudioDeviceListing> listing() const = 0;
    // One device; '!obj' when it is not listed.
    virtual AudioPropertyResult<AudioDeviceRecord> listed(AudioDeviceID device) const = 0;
};

} // namespace velnor

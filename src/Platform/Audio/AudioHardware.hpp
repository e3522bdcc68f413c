#pragma once

#include "Platform/Audio/AudioStatus.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velnor {

// A Core Audio object identifier; 0 is no object and always means "absent".
using AudioDeviceID = std::uint32_t;
inline constexpr AudioDeviceID kAudioObjectUnknown = 0;

// Statuses of the hardware layer, as the platform's four-character codes.
namespace AudioHardwareStatus {
inline constexpr OSStatus badObject = 0x216F626A;       // '!obj': no such object
inline constexpr OSStatus unknownProperty = 0x77686F3F; // 'who?': the object has no such property
inline constexpr OSStatus unspecified = 0x77686174;     // 'what'
} // namespace AudioHardwareStatus

enum class AudioScope { global, input, output };

// A device's transport type ('tran'): how it is connected.
namespace AudioTransportType {
inline constexpr std::uint32_t builtIn = 0x626C746E;       // 'bltn'
inline constexpr std::uint32_t bluetooth = 0x626C7565;     // 'blue'
inline constexpr std::uint32_t bluetoothLE = 0x626C6561;   // 'blea'
inline constexpr std::uint32_t usb = 0x75736220;           // 'usb '
inline constexpr std::uint32_t pci = 0x70636920;           // 'pci '
inline constexpr std::uint32_t virtualDevice = 0x76697274; // 'virt'
} // namespace AudioTransportType
inline constexpr std::uint32_t kAudioTransportTypeUnknown = 0;

// The input data source of a built-in device that is its internal microphone.
inline constexpr std::uint32_t kAudioDataSourceInternalMicrophone = 0x696D6963; // 'imic'
// Any other input, such as a microphone plugged into the headset jack.
inline constexpr std::uint32_t kAudioDataSourceOther = 0x656D6963; // 'emic'

// A property read as the platform answers it: a status, and the value when the status is 0.
template <class T> class AudioPropertyResult {
public:
    AudioPropertyResult(T value) // NOLINT: implicit, as a successful read returns its value
        : value_(std::move(value)) {}
    static AudioPropertyResult failure(OSStatus status) { return AudioPropertyResult(status); }

    OSStatus status() const { return status_; }
    explicit operator bool() const { return status_ == AudioStatus::noErr; }
    const T& operator*() const& { return value_; }
    T&& operator*() && { return std::move(value_); }
    const T* operator->() const { return &value_; }
    T valueOr(T fallback) const { return *this ? value_ : std::move(fallback); }

    friend bool operator==(const AudioPropertyResult& result, const T& value) {
        return result && result.value_ == value;
    }

private:
    explicit AudioPropertyResult(OSStatus status)
        : status_(status == AudioStatus::noErr ? AudioHardwareStatus::unspecified : status) {}

    OSStatus status_ = AudioStatus::noErr;
    T value_{};
};

// The audio hardware's device properties that capture reads, each as the platform answers a property
// read: a value or a status. May be called from any thread.
class AudioHardware {
public:
    virtual ~AudioHardware() = default;

    // The system object's device list, in the system's order.
    virtual AudioPropertyResult<std::vector<AudioDeviceID>> devices() const = 0;
    // A device's UID, the name that stays the same across runs.
    virtual AudioPropertyResult<std::string> deviceUID(AudioDeviceID device) const = 0;
    virtual AudioPropertyResult<std::string> deviceName(AudioDeviceID device) const = 0;
    // The byte size of the device's stream list in `scope` (4 bytes per stream).
    virtual AudioPropertyResult<std::uint32_t> streamListSize(AudioDeviceID device,
                                                              AudioScope scope) const = 0;
    // The default input (scope input) or output (scope output) device; 0 when there is none.
    virtual AudioPropertyResult<AudioDeviceID> defaultDevice(AudioScope scope) const = 0;
    // Whether the device still works ('livn': 1 or 0).
    virtual AudioPropertyResult<std::uint32_t> deviceIsAlive(AudioDeviceID device) const = 0;
    virtual AudioPropertyResult<double> nominalSampleRate(AudioDeviceID device) const = 0;
    virtual AudioPropertyResult<std::uint32_t> transportType(AudioDeviceID device) const = 0;
    // The data source of the device's input ('ssrc', input scope).
    virtual AudioPropertyResult<std::uint32_t> inputDataSource(AudioDeviceID device) const = 0;
    // The channel count of each buffer of the input stream configuration ('slay', input scope).
    virtual AudioPropertyResult<std::vector<std::uint32_t>>
    inputStreamConfiguration(AudioDeviceID device) const = 0;
};

} // namespace velnor

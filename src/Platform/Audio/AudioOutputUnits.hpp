#pragma once

#include "Platform/Audio/AudioHardware.hpp"

#include <cstdint>

namespace velnor {

class AudioBufferList;
struct AudioTimeStamp;

// The audio unit's own statuses.
namespace AudioUnitStatus {
inline constexpr OSStatus invalidProperty = -10879;
inline constexpr OSStatus invalidParameter = -10878;
inline constexpr OSStatus invalidElement = -10877;
inline constexpr OSStatus failedInitialization = -10875;
inline constexpr OSStatus tooManyFramesToProcess = -10874;
inline constexpr OSStatus formatNotSupported = -10868;
inline constexpr OSStatus uninitialized = -10867;
inline constexpr OSStatus invalidPropertyValue = -10851;
} // namespace AudioUnitStatus

// Which audio component to find: type, subtype and manufacturer, as four-character codes.
struct AudioComponentDescription {
    std::uint32_t componentType = 0;
    std::uint32_t componentSubType = 0;
    std::uint32_t componentManufacturer = 0;
    bool operator==(const AudioComponentDescription&) const = default;
};

inline constexpr std::uint32_t kAudioUnitType_Output = 0x61756F75;        // 'auou'
inline constexpr std::uint32_t kAudioUnitSubType_HALOutput = 0x6168616C;  // 'ahal'
inline constexpr std::uint32_t kAudioUnitManufacturer_Apple = 0x6170706C; // 'appl'

// Properties of an output unit used for input.
namespace AudioUnitProperty {
inline constexpr std::uint32_t streamFormat = 8;           // AudioStreamDescription
inline constexpr std::uint32_t maximumFramesPerSlice = 14; // std::uint32_t
inline constexpr std::uint32_t currentDevice = 2000;       // AudioDeviceID, global scope, element 0
inline constexpr std::uint32_t enableIO = 2003;            // std::uint32_t: input scope 1, output scope 0
inline constexpr std::uint32_t setInputCallback = 2005;    // AURenderCallbackStruct, global scope
} // namespace AudioUnitProperty

// The buses of a unit used for input: the device's input arrives on element 1, output goes to element 0.
inline constexpr std::uint32_t kInputElement = 1;
inline constexpr std::uint32_t kOutputElement = 0;

using AudioUnitRenderActionFlags = std::uint32_t;

// The input callback: called on the unit's real-time I/O thread once per cycle, when `frames` frames of
// input are ready to be rendered from element `bus`; `data` is null for input. It must not block.
using AURenderCallback = OSStatus (*)(void* refCon, AudioUnitRenderActionFlags* flags,
                                      const AudioTimeStamp* time, std::uint32_t bus, std::uint32_t frames,
                                      AudioBufferList* data);
struct AURenderCallbackStruct {
    AURenderCallback inputProc = nullptr;
    void* inputProcRefCon = nullptr;
};

// Opaque handles, as the platform's: a unit is valid from instanceNew until instanceDispose, and no call
// may name it afterwards.
class AudioComponentRecord;
using AudioComponent = AudioComponentRecord*;
class AudioUnitRecord;
using AudioUnit = AudioUnitRecord*;

// The output audio units of the hardware layer, with the platform's calls and statuses. Property values
// are passed as bytes of their fixed size. Thread-safe for different units; stop and dispose may meet
// a running I/O cycle of the same unit and wait for it (from the cycle itself they return at once).
class AudioOutputUnits {
public:
    virtual ~AudioOutputUnits() = default;

    // The first component after `previous` (null: from the start) that matches; null when none does.
    virtual AudioComponent findNextComponent(AudioComponent previous,
                                             const AudioComponentDescription& description) = 0;
    // A success may leave `unit` null, as the platform's may.
    virtual OSStatus instanceNew(AudioComponent component, AudioUnit& unit) = 0;
    virtual OSStatus instanceDispose(AudioUnit unit) = 0;

    virtual OSStatus setProperty(AudioUnit unit, std::uint32_t property, AudioScope scope,
                                 std::uint32_t element, const void* data, std::uint32_t size) = 0;
    // `size` holds the room in `data` and receives the bytes written.
    virtual OSStatus getProperty(AudioUnit unit, std::uint32_t property, AudioScope scope,
                                 std::uint32_t element, void* data, std::uint32_t& size) = 0;

    virtual OSStatus initialize(AudioUnit unit) = 0;
    virtual OSStatus uninitialize(AudioUnit unit) = 0;
    // AudioOutputUnitStart and AudioOutputUnitStop. Stop returns after the cycle in flight.
    virtual OSStatus start(AudioUnit unit) = 0;
    virtual OSStatus stop(AudioUnit unit) = 0;
    // Renders `frames` frames of element `bus` into `data`, in the client format; from the input callback.
    virtual OSStatus render(AudioUnit unit, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time,
                            std::uint32_t bus, std::uint32_t frames, AudioBufferList& data) = 0;

    // Typed forms of the property calls.
    template <class T>
    OSStatus set(AudioUnit unit, std::uint32_t property, AudioScope scope, std::uint32_t element,
                 const T& value) {
        return setProperty(unit, property, scope, element, &value, sizeof(T));
    }
    template <class T>
    OSStatus get(AudioUnit unit, std::uint32_t property, AudioScope scope, std::uint32_t element, T& value) {
        std::uint32_t size = sizeof(T);
        const OSStatus status = getProperty(unit, property, scope, element, &value, size);
        return status == AudioStatus::noErr && size != sizeof(T) ? AudioUnitStatus::invalidPropertyValue
                                                                 : status;
    }
};

} // namespace velnor

#pragma once

#include "Platform/Audio/AudioHardware.hpp"
#include "Platform/Audio/AudioStatus.hpp"
#include "Platform/Audio/AudioStreamDescription.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velnor {

class AudioBufferList;
class Executor;
struct AudioTimeStamp;

using AudioObjectID = AudioDeviceID;
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;

// More statuses of the hardware layer.
namespace AudioHardwareStatus {
inline constexpr OSStatus illegalOperation = 0x6E6F7065; // 'nope'
inline constexpr OSStatus notRunning = 0x73746F70;       // 'stop'
inline constexpr OSStatus badDevice = 0x21646576;        // '!dev'
// The answer to a process that lacks the system-audio recording permission.
inline constexpr OSStatus permissionRefused = 0x21686F67; // '!hog'
} // namespace AudioHardwareStatus

// Four-character property selectors the capture code reads, writes or listens to.
namespace AudioProperty {
inline constexpr std::uint32_t defaultOutputDevice = 0x644F7574;         // 'dOut'
inline constexpr std::uint32_t defaultInputDevice = 0x64496E20;          // 'dIn '
inline constexpr std::uint32_t serviceRestarted = 0x73727374;            // 'srst'
inline constexpr std::uint32_t translatePIDToProcessObject = 0x69643270; // 'id2p'
inline constexpr std::uint32_t deviceUID = 0x75696420;                   // 'uid '
inline constexpr std::uint32_t nominalSampleRate = 0x6E737274;           // 'nsrt'
inline constexpr std::uint32_t deviceIsAlive = 0x6C69766E;               // 'livn'
inline constexpr std::uint32_t streams = 0x73746D23;                     // 'stm#'
inline constexpr std::uint32_t virtualFormat = 0x73666D74;               // 'sfmt'
inline constexpr std::uint32_t tapDescription = 0x74647363;              // 'tdsc'
} // namespace AudioProperty

struct AudioPropertyAddress {
    std::uint32_t selector = 0;
    AudioScope scope = AudioScope::global;
    std::uint32_t element = 0;
    bool operator==(const AudioPropertyAddress&) const = default;
};

// What a process tap records: a stereo mixdown of every process except the excluded ones.
struct TapDescription {
    enum class MuteBehavior { unmuted = 0, muted = 1, mutedWhenTapped = 2 };

    std::string uuid; // standard upper-case text
    std::string name;
    bool isPrivate = false;
    MuteBehavior muteBehavior = MuteBehavior::unmuted;
    bool stereoMixdown = true;
    bool exclusive = true; // the process list names the processes left out
    std::vector<AudioObjectID> processes;

    bool operator==(const TapDescription&) const = default;
    static TapDescription stereoGlobalTapButExcludeProcesses(std::vector<AudioObjectID> excluded);
};

// A property-list value: what the aggregate-device description is made of. A dictionary keeps its
// entries in order. The entry is a type of its own rather than a std::pair: a pair of a type still being
// defined is instantiated too early by some standard libraries' variant checks.
struct AudioPlistValue;
struct AudioPlistEntry;
using AudioPlistArray = std::vector<AudioPlistValue>;
using AudioPlistDictionary = std::vector<AudioPlistEntry>;
struct AudioPlistValue {
    std::variant<bool, std::string, AudioPlistArray, AudioPlistDictionary> value;

    const bool* asBool() const { return std::get_if<bool>(&value); }
    const std::string* asString() const { return std::get_if<std::string>(&value); }
    const AudioPlistArray* asArray() const { return std::get_if<AudioPlistArray>(&value); }
    const AudioPlistDictionary* asDictionary() const { return std::get_if<AudioPlistDictionary>(&value); }
    bool operator==(const AudioPlistValue& other) const;
};
struct AudioPlistEntry {
    std::string key;
    AudioPlistValue value;

    bool operator==(const AudioPlistEntry&) const = default;
};
// The value under `key`, or null.
const AudioPlistValue* plistValue(const AudioPlistDictionary& dictionary, std::string_view key);

// An I/O procedure's handle.
struct AudioDeviceIOProcID {
    std::uint64_t value = 0;
    bool operator==(const AudioDeviceIOProcID&) const = default;
};

// The block a device calls from its real-time I/O thread: now, input data, input time, output data,
// output time.
using AudioDeviceIOBlock = std::function<void(const AudioTimeStamp* now, const AudioBufferList* inputData,
                                              const AudioTimeStamp* inputTime, AudioBufferList* outputData,
                                              const AudioTimeStamp* outputTime)>;

// A registered property listener, removed by this token.
struct AudioListenerToken {
    std::uint64_t value = 0;
    bool operator==(const AudioListenerToken&) const = default;
};

// The hardware layer's process-tap, aggregate-device, I/O-procedure and property calls, each answering
// with the platform's status. Property reads are typed by the data the property holds. Thread-safe.
class CoreAudioHardware {
public:
    virtual ~CoreAudioHardware() = default;

    virtual OSStatus createProcessTap(const TapDescription& description, AudioObjectID& tap) = 0;
    virtual OSStatus destroyProcessTap(AudioObjectID tap) = 0;
    virtual OSStatus createAggregateDevice(const AudioPlistDictionary& description,
                                           AudioObjectID& device) = 0;
    virtual OSStatus destroyAggregateDevice(AudioObjectID device) = 0;

    // A success may leave `proc` absent, as the platform's may.
    virtual OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOBlock block,
                                    std::optional<AudioDeviceIOProcID>& proc) = 0;
    virtual OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID proc) = 0;
    // Returns after the callback in flight (if any) has finished; no callback of `proc` runs afterwards.
    virtual OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID proc) = 0;
    virtual OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc) = 0;

    virtual OSStatus propertyDataSize(AudioObjectID object, const AudioPropertyAddress& address,
                                      std::uint32_t& size) = 0;
    // One object identifier: 'dOut', 'id2p' (with the process identifier as qualifier).
    virtual OSStatus objectValue(AudioObjectID object, const AudioPropertyAddress& address,
                                 std::optional<std::int32_t> qualifier, AudioObjectID& out) = 0;
    // A list of them ('stm#'), at most `capacity` entries.
    virtual OSStatus objectList(AudioObjectID object, const AudioPropertyAddress& address,
                                std::size_t capacity, std::vector<AudioObjectID>& out) = 0;
    // 'livn' and other 32-bit flags.
    virtual OSStatus uint32Value(AudioObjectID object, const AudioPropertyAddress& address,
                                 std::uint32_t& out) = 0;
    virtual OSStatus stringValue(AudioObjectID object, const AudioPropertyAddress& address,
                                 std::optional<std::string>& out) = 0;
    virtual OSStatus float64Value(AudioObjectID object, const AudioPropertyAddress& address, double& out) = 0;
    virtual OSStatus streamFormat(AudioObjectID stream, const AudioPropertyAddress& address,
                                  AudioStreamDescription& out) = 0;
    // The tap's description object; null when the read yields none.
    virtual OSStatus tapDescription(AudioObjectID tap, std::shared_ptr<const TapDescription>& out) = 0;
    virtual OSStatus setTapDescription(AudioObjectID tap, const TapDescription& description) = 0;

    // Listeners are called on `queue`, in the order the changes happened.
    virtual OSStatus addPropertyListener(AudioObjectID object, const AudioPropertyAddress& address,
                                         Executor& queue, std::function<void()> listener,
                                         AudioListenerToken& token) = 0;
    virtual OSStatus removePropertyListener(AudioObjectID object, const AudioPropertyAddress& address,
                                            AudioListenerToken token) = 0;
};

} // namespace velnor

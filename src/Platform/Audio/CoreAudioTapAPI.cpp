/*
 * Wraps the hardware layer's status-returning calls for capturing system audio. Calls that create,
 * start or read the format go through check, which logs a failure and throws it as a
 * CaptureEngineError. Calls that stop or destroy drop their status, so one failure does not keep
 * the teardown from releasing the rest. Rewriting a tap description and looking up a process
 * report failure through their return values instead.
 */
#include "Platform/Audio/CoreAudioTapAPI.hpp"

#include "Platform/Audio/AudioBufferList.hpp"
#include "Platform/Audio/AudioTimeStamp.hpp"
#include "Platform/Audio/CaptureEngineError.hpp"
#include "Support/SystemLog.hpp"

namespace velnor {

// As the list names the processes left out, an empty one taps every process. The identifier and
// name stay empty, and the tap is unmuted and not private unless the caller changes that.
TapDescription TapDescription::stereoGlobalTapButExcludeProcesses(std::vector<AudioObjectID> excluded) {
    TapDescription description;
    description.stereoMixdown = true;
    description.exclusive = true;
    description.processes = std::move(excluded);
    return description;
}

// Nested arrays and dictionaries recurse through this operator. A dictionary is a vector, so the
// same entries in another order compare unequal.
bool AudioPlistValue::operator==(const AudioPlistValue& other) const {
    return value == other.value;
}

// The first entry wins if a key is repeated. The result points into the dictionary and dangles
// once that entry is moved or destroyed.
const AudioPlistValue* plistValue(const AudioPlistDictionary& dictionary, std::string_view key) {
    for (const auto& [k, v] : dictionary)
        if (k == key)
            return &v;
    return nullptr;
}

namespace CoreAudioStatus {

// Adds the four-character form when the status has one: 0x6E6F7065 gives "код 1852797029 'nope'",
// while -50 has a top byte of 255 and stays "код -50".
std::string describe(OSStatus status) {
    std::string text = "код " + std::to_string(status);
    const auto bits = static_cast<std::uint32_t>(status);
    std::string chars;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = static_cast<unsigned char>((bits >> shift) & 0xFF);
        // One unsuitable byte drops the whole suffix: zero, anything above 127, or 10 to 13, which
        // would break the line. Other control characters pass through.
        if (byte < 1 || byte > 127 || (byte >= 10 && byte <= 13))
            return text;
        chars.push_back(static_cast<char>(byte));
    }
    return text + " '" + chars + "'";
}

const SystemLog& logger() {
    static const SystemLog log("com.velnor.app", "SystemAudioTap");
    return log;
}

void check(OSStatus status, const std::string& what) {
    if (status == AudioStatus::noErr)
        return;
    const std::string text = describe(status);
    logger().error("%{public}s не удалось: %{public}s", what, text);
    throw CaptureEngineError::systemAudioUnavailable(what + ": " + text);
}

} // namespace CoreAudioStatus

// Unknown identifiers and an absent procedure are skipped, so this also serves a setup that got
// only part of the way.
void CoreAudioTapTeardown::run(CoreAudioTapAPI& api, AudioObjectID tapID, AudioObjectID aggregateID,
                               std::optional<AudioDeviceIOProcID> ioProcID) {
    if (ioProcID && aggregateID != kAudioObjectUnknown) {
        // Stopping comes first because deviceStop waits for the callback in flight, so the handler
        // is no longer running when its procedure is destroyed.
        api.stop(aggregateID, *ioProcID);
        api.destroyIOProc(*ioProcID, aggregateID);
    }
    if (aggregateID != kAudioObjectUnknown)
        api.destroyAggregateDevice(aggregateID);
    if (tapID != kAudioObjectUnknown)
        api.destroyProcessTap(tapID);
}

namespace {
AudioPropertyAddress global(std::uint32_t selector) {
    return {selector, AudioScope::global, 0};
}
} // namespace

AudioObjectID SystemCoreAudioTapAPI::createProcessTap(const TapDescription& description) {
    AudioObjectID tap = kAudioObjectUnknown;
    CoreAudioStatus::check(hardware_.createProcessTap(description, tap), "создание перехвата звука");
    return tap;
}

void SystemCoreAudioTapAPI::destroyProcessTap(AudioObjectID tap) {
    (void)hardware_.destroyProcessTap(tap);
}

AudioObjectID SystemCoreAudioTapAPI::createAggregateDevice(const AudioPlistDictionary& description) {
    AudioObjectID device = kAudioObjectUnknown;
    CoreAudioStatus::check(hardware_.createAggregateDevice(description, device),
                           "создание агрегатного устройства");
    return device;
}

void SystemCoreAudioTapAPI::destroyAggregateDevice(AudioObjectID device) {
    (void)hardware_.destroyAggregateDevice(device);
}

AudioStreamDescription SystemCoreAudioTapAPI::inputFormat(AudioObjectID device) {
    const AudioPropertyAddress streams{AudioProperty::streams, AudioScope::input, 0};
    std::uint32_t size = 0;
    CoreAudioStatus::check(hardware_.propertyDataSize(device, streams, size), "размер списка потоков");
    std::vector<AudioObjectID> list;
    // The size is in bytes, four per identifier, so 8 bytes allow 2 entries; a list that has grown
    // since the size was read is cut at that capacity.
    CoreAudioStatus::check(hardware_.objectList(device, streams, size / 4, list), "список потоков");
    if (list.empty())
        throw CaptureEngineError::systemAudioUnavailable("у устройства нет входных потоков");
    AudioStreamDescription format{};
    // The struct's default is linear PCM; clearing it keeps a format the call did not fill in from
    // claiming to be PCM.
    format.formatID = 0;
    // The first input stream speaks for the whole device; formats of further streams are not
    // looked at.
    CoreAudioStatus::check(hardware_.streamFormat(list.front(), global(AudioProperty::virtualFormat), format),
                           "формат потока");
    return format;
}

AudioDeviceIOProcID SystemCoreAudioTapAPI::createIOProc(AudioObjectID device, IOHandler handler) {
    std::optional<AudioDeviceIOProcID> proc;
    // No dispatch queue: the handler runs on the device's real-time thread; the output is left alone.
    AudioDeviceIOBlock block = [handler =
                                    std::move(handler)](const AudioTimeStamp*, const AudioBufferList* input,
                                                        const AudioTimeStamp* inputTime, AudioBufferList*,
                                                        const AudioTimeStamp*) { handler(input, inputTime); };
    CoreAudioStatus::check(hardware_.createIOProcID(device, std::move(block), proc), "создание обработчика");
    // check passes on a success status alone, so without this test an empty optional could be
    // dereferenced.
    if (!proc)
        throw CaptureEngineError::systemAudioUnavailable("создание обработчика: пустой идентификатор");
    return *proc;
}

void SystemCoreAudioTapAPI::start(AudioObjectID device, AudioDeviceIOProcID proc) {
    CoreAudioStatus::check(hardware_.deviceStart(device, proc), "запуск устройства");
}

void SystemCoreAudioTapAPI::stop(AudioObjectID device, AudioDeviceIOProcID proc) {
    (void)hardware_.deviceStop(device, proc);
}

void SystemCoreAudioTapAPI::destroyIOProc(AudioDeviceIOProcID proc, AudioObjectID device) {
    (void)hardware_.destroyIOProcID(device, proc);
}

// Reads the tap's description and writes the same content back. The raw status is returned because
// check would throw and reduce it to text, leaving the caller no code to compare.
OSStatus SystemCoreAudioTapAPI::rewriteTapDescription(AudioObjectID tap) {
    std::shared_ptr<const TapDescription> description;
    if (const OSStatus status = hardware_.tapDescription(tap, description); status != AudioStatus::noErr)
        return status;
    if (!description)
        return AudioHardwareStatus::unspecified;
    return hardware_.setTapDescription(tap, *description);
}

std::optional<AudioObjectID> SystemCoreAudioTapAPI::processObject(std::int32_t pid) {
    AudioObjectID object = kAudioObjectUnknown;
    const OSStatus status = hardware_.objectValue(
        kAudioObjectSystemObject, global(AudioProperty::translatePIDToProcessObject), pid, object);
    // A failed call and a successful one that yields no object both mean that the process has no
    // audio object to use.
    if (status != AudioStatus::noErr || object == kAudioObjectUnknown)
        return std::nullopt;
    return object;
}

} // namespace velnor

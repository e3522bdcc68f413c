#pragma once

#include "Platform/Audio/CoreAudioHardware.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace velnor {

class SystemLog;

// Every hardware-layer call the system-audio tap makes, so it can be given a simulation. Creating and
// starting calls throw CaptureEngineError::systemAudioUnavailable naming the step; releasing calls
// never fail.
class CoreAudioTapAPI {
public:
    // Receives the input buffer list and its time stamp on the device's real-time I/O thread.
    using IOHandler = std::function<void(const AudioBufferList* input, const AudioTimeStamp* time)>;

    virtual ~CoreAudioTapAPI() = default;

    virtual AudioObjectID createProcessTap(const TapDescription& description) = 0;
    virtual void destroyProcessTap(AudioObjectID tap) = 0;
    virtual AudioObjectID createAggregateDevice(const AudioPlistDictionary& description) = 0;
    virtual void destroyAggregateDevice(AudioObjectID device) = 0;
    // The format of the device's first input stream.
    virtual AudioStreamDescription inputFormat(AudioObjectID device) = 0;
    virtual AudioDeviceIOProcID createIOProc(AudioObjectID device, IOHandler handler) = 0;
    virtual void start(AudioObjectID device, AudioDeviceIOProcID proc) = 0;
    virtual void stop(AudioObjectID device, AudioDeviceIOProcID proc) = 0;
    virtual void destroyIOProc(AudioDeviceIOProcID proc, AudioObjectID device) = 0;
    // Reads the tap's description and writes it back unchanged; the status is what a permission probe
    // looks at.
    virtual OSStatus rewriteTapDescription(AudioObjectID tap) = 0;
    // The process's audio object; none when it has none or the call fails.
    virtual std::optional<AudioObjectID> processObject(std::int32_t pid) = 0;
};

// The implementation over the hardware layer. Keeps no state of its own.
class SystemCoreAudioTapAPI final : public CoreAudioTapAPI {
public:
    explicit SystemCoreAudioTapAPI(CoreAudioHardware& hardware)
        : hardware_(hardware) {}

    AudioObjectID createProcessTap(const TapDescription& description) override;
    void destroyProcessTap(AudioObjectID tap) override;
    AudioObjectID createAggregateDevice(const AudioPlistDictionary& description) override;
    void destroyAggregateDevice(AudioObjectID device) override;
    AudioStreamDescription inputFormat(AudioObjectID device) override;
    AudioDeviceIOProcID createIOProc(AudioObjectID device, IOHandler handler) override;
    void start(AudioObjectID device, AudioDeviceIOProcID proc) override;
    void stop(AudioObjectID device, AudioDeviceIOProcID proc) override;
    void destroyIOProc(AudioDeviceIOProcID proc, AudioObjectID device) override;
    OSStatus rewriteTapDescription(AudioObjectID tap) override;
    std::optional<AudioObjectID> processObject(std::int32_t pid) override;

private:
    CoreAudioHardware& hardware_;
};

// Readable status texts, and failed statuses turned into the capture error.
namespace CoreAudioStatus {
// "код <signed decimal>", then " '<four characters>'" when all four bytes are readable.
std::string describe(OSStatus status);
// Returns on 0; otherwise logs "<what> не удалось: <text>" and throws systemAudioUnavailable with
// "<what>: <text>".
void check(OSStatus status, const std::string& what);
// The unified-log channel of the tap's failures.
const SystemLog& logger();
} // namespace CoreAudioStatus

// Releases what one build created, in the one safe order: the I/O procedure stops before anything is
// destroyed. Statuses are not looked at.
namespace CoreAudioTapTeardown {
void run(CoreAudioTapAPI& api, AudioObjectID tapID, AudioObjectID aggregateID,
         std::optional<AudioDeviceIOProcID> ioProcID);
} // namespace CoreAudioTapTeardown

} // namespace velnor

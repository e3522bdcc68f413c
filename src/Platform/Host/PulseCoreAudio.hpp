#pragma once

#include "Platform/Audio/CoreAudioHardware.hpp"
#include "Support/Published.hpp"

#include <memory>

namespace velnor {

class PulseConnection;

// The process-tap side of the hardware layer over a PulseAudio server. The computer's sound is the default
// sink's monitor source: a process tap records the sink that is the default when it is made (float32
// stereo, interleaved, at the sink's rate; no process can be left out, so the exclusion list has no
// effect and no process has an audio object), a private aggregate device over it is bookkeeping, and a
// started I/O procedure is one record stream on the monitor whose pieces reach the block as buffer lists
// with host times, on that stream's own thread.
//
// Property listeners follow the server's events: 'dOut' on the system object when the default sink
// changes, 'nsrt' on a device whose rate changes, 'livn' on a device that goes away, and 'srst' when
// the connection to the server was lost and is back (the audio service restarted).
//
// deviceStop returns only when no callback of that procedure runs any more (from the callback itself it
// returns at once). Thread-safe.
class PulseCoreAudio final : public CoreAudioHardware {
public:
    explicit PulseCoreAudio(PulseConnection& connection);
    ~PulseCoreAudio() override;
    PulseCoreAudio(const PulseCoreAudio&) = delete;
    PulseCoreAudio& operator=(const PulseCoreAudio&) = delete;

    // Observations.
    int liveTaps() const;
    int aggregateDevices() const;
    int runningIOProcs() const;
    int propertyListeners() const;

    OSStatus createProcessTap(const TapDescription& description, AudioObjectID& tap) override;
    OSStatus destroyProcessTap(AudioObjectID tap) override;
    OSStatus createAggregateDevice(const AudioPlistDictionary& description, AudioObjectID& device) override;
    OSStatus destroyAggregateDevice(AudioObjectID device) override;
    OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOBlock block,
                            std::optional<AudioDeviceIOProcID>& proc) override;
    OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID proc) override;
    OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID proc) override;
    OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc) override;
    OSStatus propertyDataSize(AudioObjectID object, const AudioPropertyAddress& address,
                              std::uint32_t& size) override;
    OSStatus objectValue(AudioObjectID object, const AudioPropertyAddress& address,
                         std::optional<std::int32_t> qualifier, AudioObjectID& out) override;
    OSStatus objectList(AudioObjectID object, const AudioPropertyAddress& address, std::size_t capacity,
                        std::vector<AudioObjectID>& out) override;
    OSStatus uint32Value(AudioObjectID object, const AudioPropertyAddress& address,
                         std::uint32_t& out) override;
    OSStatus stringValue(AudioObjectID object, const AudioPropertyAddress& address,
                         std::optional<std::string>& out) override;
    OSStatus float64Value(AudioObjectID object, const AudioPropertyAddress& address, double& out) override;
    OSStatus streamFormat(AudioObjectID stream, const AudioPropertyAddress& address,
                          AudioStreamDescription& out) override;
    OSStatus tapDescription(AudioObjectID tap, std::shared_ptr<const TapDescription>& out) override;
    OSStatus setTapDescription(AudioObjectID tap, const TapDescription& description) override;
    OSStatus addPropertyListener(AudioObjectID object, const AudioPropertyAddress& address, Executor& queue,
                                 std::function<void()> listener, AudioListenerToken& token) override;
    OSStatus removePropertyListener(AudioObjectID object, const AudioPropertyAddress& address,
                                    AudioListenerToken token) override;

private:
    struct State;
    struct IOProc;

    std::shared_ptr<State> state_;
    Subscription subscription_;
};

} // namespace velnor

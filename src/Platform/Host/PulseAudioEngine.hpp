#pragma once

#include "Platform/Audio/AudioDeviceChange.hpp"
#include "Platform/Audio/AudioEngineModel.hpp"
#include "Support/Published.hpp"

#include <cstdint>
#include <memory>

namespace velnor {

class PulseConnection;
class SerialQueue;

// An audio engine over a PulseAudio server: a running engine records its input device (a source) in
// float32 at the source's own rate and channels, and hands the tap buffers of the tap's size, planar,
// each stamped with the host time of its first frame, on its record stream's own thread (a tap that
// stalls holds up nothing else; removeTap waits for a call in flight, so the tap never calls it). Its
// input unit follows the default source until a device is selected.
//
// When its device goes away, its rate changes or (while following the default) the default source
// changes, the engine stops and posts kAudioEngineConfigurationChange from a queue of its own. A lost
// server stops it too, and the notice waits until the server is back, when a restart can find the
// devices again.
class PulseAudioEngine final : public AudioEngineModel {
public:
    explicit PulseAudioEngine(PulseConnection& connection);
    // Stops recording; returns when no tap call runs any more.
    ~PulseAudioEngine() override;
    PulseAudioEngine(const PulseAudioEngine&) = delete;
    PulseAudioEngine& operator=(const PulseAudioEngine&) = delete;

    void prepare() override {}
    // Throws an OSStatus error when there is no input device or its stream cannot be opened.
    void start() override;
    void stop() override;

    // Buffers handed to taps so far.
    std::uint64_t buffersDelivered() const;

private:
    struct State;
    PulseAudioEngine(PulseConnection& connection, std::unique_ptr<SerialQueue>&& notices);
    static void onChange(const std::shared_ptr<State>& state, AudioDeviceChange change, AudioDeviceID device);

    std::unique_ptr<SerialQueue> notices_;
    std::shared_ptr<State> state_;
    Subscription subscription_;
};

} // namespace velnor

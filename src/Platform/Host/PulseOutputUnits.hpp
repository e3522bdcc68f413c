#pragma once

#include "Platform/Audio/OutputUnitModel.hpp"

#include <functional>
#include <memory>

namespace velnor {

class PulseConnection;

// Output units used for input over a PulseAudio server. A unit bound to a source records it while it
// runs: one record stream in the client format (float32 at the source's rate, the client's channels),
// whose pieces are cut into cycles of at most kMaxCycleFrames frames; each cycle calls the input callback
// on the stream's own thread, and render copies that cycle. A stream never moves to another source, so
// the current device reads back the bound source while the server lists it (0 once it is gone).
//
// A stream that ends by itself (its source removed, the server lost) is a dead device: `deviceLost` is
// told, on the connection's thread, so the device's listeners hear of it even when the server cannot
// say so itself.
class PulseOutputUnits final : public OutputUnitModel {
public:
    static constexpr std::uint32_t kMaxCycleFrames = 4096;

    PulseOutputUnits(PulseConnection& connection, std::function<void(AudioDeviceID device)> deviceLost);
    ~PulseOutputUnits() override;

private:
    struct PulseUnit;

    std::unique_ptr<Unit> makeUnit() override;
    AudioPropertyResult<AudioStreamDescription> deviceFormat(AudioDeviceID device) const override;
    AudioDeviceID readBack(Unit& unit) const override;
    OSStatus startIO(Unit& unit, AudioDeviceID device, const AudioStreamDescription& client) override;
    void stopIO(Unit& unit) override;
    OSStatus fill(Unit& unit, std::uint32_t frames, AudioBufferList& data) override;

    PulseConnection& connection_;
    std::shared_ptr<const std::function<void(AudioDeviceID)>> deviceLost_;
};

} // namespace velnor

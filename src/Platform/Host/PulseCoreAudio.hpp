#pragma once

#include "Platform/Audio/TapHardwareModel.hpp"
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
class PulseCoreAudio final : public TapHardwareModel {
public:
    explicit PulseCoreAudio(PulseConnection& connection);
    ~PulseCoreAudio() override;

private:
    struct State;
    struct Proc;

    PulseCoreAudio(PulseConnection& connection, std::shared_ptr<State> state);

    std::shared_ptr<IOProc> makeIOProc() const override;
    OSStatus makeTap(const TapDescription& description, Tap& tap) override;
    OSStatus startIOProc(std::unique_lock<std::mutex>& lock, const std::shared_ptr<IOProc>& proc,
                         const Tap& tap) override;
    void stopIOProc(std::unique_lock<std::mutex>& lock, IOProc& proc, bool destroyed) override;

    PulseConnection& connection_;
    std::shared_ptr<State> state_;
    Subscription subscription_;
};

} // namespace velnor

#pragma once

#include "Platform/Audio/AudioStatus.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velnor {

class PulseConnection;

// Host times for a stream's pieces. A piece's arrival jitters with scheduling, and the latency the server
// reports for a monitor jumps whenever its sink changes latency, while the frames keep coming at the
// device's rate; the writers pad a track whenever a buffer looks late, so the stamps run on the frame
// count from the first piece's arrival. Only a lasting offset moves them: the smallest lateness of the
// pieces within kWindowNanos (scheduling only ever delays a piece), when it passes kToleranceNanos either
// way (frames lost in an overrun, a device clock that drifts).
class PulseStreamClock {
public:
    static constexpr std::int64_t kToleranceNanos = 40'000'000;
    static constexpr std::int64_t kWindowNanos = 1'000'000'000;

    explicit PulseStreamClock(double rate = 0)
        : rate_(rate) {}

    // The host time of the first frame of a piece of `frames` frames that arrived at `now`.
    std::uint64_t stamp(std::uint64_t now, std::uint32_t frames);

private:
    std::int64_t nanos(std::uint64_t frames) const;

    double rate_;
    bool anchored_ = false;
    std::int64_t anchor_ = 0;
    std::uint64_t framesSinceAnchor_ = 0;
    std::int64_t windowStart_ = 0;
    std::int64_t windowMinimum_ = 0;
    bool windowEmpty_ = true;
};

// One record stream of float32 interleaved frames from one source of the server. The connection's loop
// thread, which serves every stream and the server's events, only stamps each piece and copies it into a
// ring made at the start; the reader runs on the stream's own thread, so a reader that stalls (a slow
// disk, a long pad) holds up neither the other streams nor the events. A piece that finds the ring full
// is dropped, counted and logged. The piece is valid during the call.
// The stream never follows its source elsewhere: when the source goes away or the server is lost it
// ends, and `ended` runs once on the loop thread.
class PulseRecordStream {
public:
    using Reader = std::function<void(const float* samples, std::uint32_t frames, std::uint64_t hostTime)>;
    using Ended = std::function<void()>;

    struct Request {
        std::string source;
        double rate = 0;
        std::uint32_t channels = 0;
        // The size of the pieces the server hands over.
        std::uint32_t fragmentFrames = 1024;
        // How much the ring holds for a reader that falls behind.
        double bufferSeconds = kBufferSeconds;
    };

    static constexpr double kBufferSeconds = 5;

    // Opens the stream and waits (at most a few seconds) until it records; none with `status` set when it
    // cannot. Not on the loop thread.
    static std::unique_ptr<PulseRecordStream> open(PulseConnection& connection, const Request& request,
                                                   Reader reader, Ended ended, OSStatus& status);

    // Stops the stream.
    ~PulseRecordStream();
    PulseRecordStream(const PulseRecordStream&) = delete;
    PulseRecordStream& operator=(const PulseRecordStream&) = delete;

    // Returns when no call of the reader runs any more, and none follows: what the ring still holds is
    // handed to the reader first. From the reader itself it returns at once, and the reader is not called
    // again. Called by the stream's owner only.
    void stop();

    // Frames dropped so far because the ring was full.
    std::uint64_t framesDropped() const;

private:
    struct Impl;
    explicit PulseRecordStream(std::shared_ptr<Impl> impl);

    std::shared_ptr<Impl> impl_;
};

} // namespace velnor

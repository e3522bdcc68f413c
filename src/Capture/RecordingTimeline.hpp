#pragma once

#include <functional>
#include <mutex>
#include <optional>

namespace velnor {

struct AudioTimeStamp;

// The host-clock timeline of one recording, shared by the capture engine and both track writers:
// where a buffer belongs in its track is the recording time (pauses excluded) at its host time. One
// instance serves every recording; begin() restarts it. Thread-safe.
class RecordingTimeline {
public:
    // Host seconds now; must share its time base with the sources' buffer time stamps.
    using HostClockFunction = std::function<double()>;

    explicit RecordingTimeline(HostClockFunction clock = hostClock);

    void begin();
    void setPaused(bool paused);
    // Recording seconds at host time `t`; a time in the future counts as now. 0 before begin().
    double expectedSeconds(double t) const;
    bool hasBegun() const;
    bool isPaused() const;
    double now() const { return clock_(); }

    // The machine's host time in seconds.
    static double hostClock();
    // Host seconds of a buffer's time stamp when it carries a valid host time.
    static std::optional<double> hostSeconds(const std::optional<AudioTimeStamp>& time);
    static std::optional<double> hostSeconds(const AudioTimeStamp& time);

private:
    HostClockFunction clock_;
    mutable std::mutex lock_;
    std::optional<double> startedAt_;
    double pausedTotal_ = 0;
    std::optional<double> pausedSince_;
};

} // namespace velnor

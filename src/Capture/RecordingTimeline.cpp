/*
 * Turns host-clock times into recording seconds by subtracting the start and the paused time.
 * begin() sets the start and clears the pauses, setPaused() adds them up and expectedSeconds()
 * reads them, under one lock that is taken after the clock has been read.
 */
#include "Capture/RecordingTimeline.hpp"

#include "Platform/Audio/AudioTimeStamp.hpp"
#include "Platform/Audio/HostClock.hpp"

#include <algorithm>

namespace velnor {

RecordingTimeline::RecordingTimeline(HostClockFunction clock)
    : clock_(std::move(clock)) {}

void RecordingTimeline::begin() {
    const double now = clock_();
    std::lock_guard lock(lock_);
    startedAt_ = now;
    pausedTotal_ = 0;
    pausedSince_.reset();
}

void RecordingTimeline::setPaused(bool paused) {
    const double now = clock_();
    std::lock_guard lock(lock_);
    if (paused) {
        // A repeated pause keeps the first pause's start, so no paused time is lost; a resume
        // without a pause changes nothing.
        if (!pausedSince_)
            pausedSince_ = now;
    } else if (pausedSince_) {
        pausedTotal_ += std::max(0.0, now - *pausedSince_);
        pausedSince_.reset();
    }
}

double RecordingTimeline::expectedSeconds(double t) const {
    const double now = clock_();
    std::lock_guard lock(lock_);
    if (!startedAt_)
        return 0;
    const double m = std::min(now, t);
    // Started at 100 and paused from 110 to 115, t = 120 gives 20 - 5 = 15. In a pause still open
    // since 110, m = 113 gives 13 - 3 = 10, so the result stands still.
    const double paused = pausedTotal_ + (pausedSince_ ? std::max(0.0, m - *pausedSince_) : 0.0);
    return std::max(0.0, m - *startedAt_ - paused);
}

bool RecordingTimeline::hasBegun() const {
    std::lock_guard lock(lock_);
    return startedAt_.has_value();
}

bool RecordingTimeline::isPaused() const {
    std::lock_guard lock(lock_);
    return pausedSince_.has_value();
}

double RecordingTimeline::hostClock() {
    return HostClock::nowSeconds();
}

std::optional<double> RecordingTimeline::hostSeconds(const std::optional<AudioTimeStamp>& time) {
    if (!time)
        return std::nullopt;
    return hostSeconds(*time);
}

std::optional<double> RecordingTimeline::hostSeconds(const AudioTimeStamp& time) {
    if (!time.hasHostTime())
        return std::nullopt;
    return HostClock::toSeconds(time.hostTime);
}

} // namespace velnor

#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace velnor {

// Counts a track's consecutive failed writes (on the audio thread) and says when the track must be
// given up. A report is settled by the receiver's answer: taken, or never to be taken (the capture is
// already lost or over), ends the reports for the tracker's life; one the receiver cannot take yet (a
// start still under way) is offered again by the next failure, or collected by takeDueReport() when
// the receiver becomes ready.
class WriteFailureTracker {
public:
    static constexpr int kDefaultThreshold = 20;

    // The receiver's answer to a report.
    enum class Answer { taken, notYet, never };

    explicit WriteFailureTracker(int threshold = kDefaultThreshold)
        : threshold_(threshold) {}

    // Counts a failure with its description. True when the count has reached the threshold, nothing was
    // reported yet and no report is on its way: the caller must send one (and only it).
    bool recordFailure(const std::string& reason);
    void recordSuccess();

    // Settles the report on its way.
    void answer(Answer answer);
    // The reason to report now when the threshold has been reached and nothing was reported or is on
    // its way; empty otherwise. Marks a report as on its way.
    std::string takeDueReport();

    int consecutive() const;
    bool reported() const;

private:
    const int threshold_;
    mutable std::mutex lock_;
    int consecutive_ = 0;
    bool reported_ = false;
    bool inFlight_ = false;
    std::string lastReason_;
};

} // namespace velnor

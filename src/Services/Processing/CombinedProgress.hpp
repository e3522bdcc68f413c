#pragma once

#include <mutex>

namespace velnor {

// The progress of a recording's two recognitions as one fraction: seconds decoded on both tracks over
// their measured lengths. The recognisers report from their own threads; the lock is held only to
// store one number and compute the fraction.
class CombinedProgress {
public:
    CombinedProgress(double micTotal, double systemTotal)
        : micTotal_(micTotal)
        , systemTotal_(systemTotal) {}

    // Store the seconds decoded so far and return the combined fraction: capped at 1, and 0 while
    // neither track has a length.
    double reportMicrophone(double decoded);
    double reportSystem(double decoded);

private:
    double fractionLocked() const;

    std::mutex mutex_;
    double micDecoded_ = 0;
    double micTotal_;
    double systemDecoded_ = 0;
    double systemTotal_;
};

} // namespace velnor

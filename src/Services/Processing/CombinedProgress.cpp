/*
 * Each report replaces its track's number and computes the fraction under one lock.
 */
#include "Services/Processing/CombinedProgress.hpp"

#include <algorithm>

namespace velnor {

double CombinedProgress::reportMicrophone(double decoded) {
    std::lock_guard lock(mutex_);
    micDecoded_ = decoded;
    return fractionLocked();
}

double CombinedProgress::reportSystem(double decoded) {
    std::lock_guard lock(mutex_);
    systemDecoded_ = decoded;
    return fractionLocked();
}

// Call with `mutex_` held. 30 of 100 s and 10 of 60 s give 40 / 160 = 0.25.
double CombinedProgress::fractionLocked() const {
    const double total = micTotal_ + systemTotal_;
    if (!(total > 0))
        return 0;
    return std::min((micDecoded_ + systemDecoded_) / total, 1.0);
}

} // namespace velnor

/*
 * Compares two optional output routes by presence, UID, then rate, so 48000 and 48000.4 Hz on one
 * UID match.
 */
#include "Capture/OutputRoute.hpp"

#include <cmath>

namespace velnor {

bool OutputRoute::differs(const std::optional<OutputRoute>& a, const std::optional<OutputRoute>& b) {
    if (!a && !b)
        return false;
    if (!a || !b)
        return true;
    if (a->uid != b->uid)
        return true;
    return std::abs(a->sampleRate - b->sampleRate) >= 0.5;
}

} // namespace velnor

/*
 * Keeps the times of allowed rebuilds in a sliding window and, once it is full, refuses until a
 * pause has run out, then counts afresh.
 */
#include "Dictation/DictationRebuildLoopGuard.hpp"

#include "Services/Log/VelLog.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace velnor {

bool DictationRebuildLoopGuard::allowRebuild(double now) {
    if (suppressedUntil) {
        if (now < *suppressedUntil)
            return false;
        reset();
    }
    std::erase_if(rebuilds, [&](double at) { return now - at > window; });
    if (int(rebuilds.size()) < limit) {
        rebuilds.push_back(now);
        return true;
    }
    // With the defaults, rebuilds at 0, 4 and 8 fill the window, so a call at 9 pauses until 39.
    suppressedUntil = now + pause;
    VelLog::warn(VelLog::Category::system, "dictationRebuildLoopGuard",
                 {{"rebuilds", std::to_string(rebuilds.size())},
                  {"windowSec", std::to_string(std::lround(window))},
                  {"pauseSec", std::to_string(std::lround(pause))}});
    return false;
}

void DictationRebuildLoopGuard::reset() {
    rebuilds.clear();
    suppressedUntil.reset();
}

} // namespace velnor

#pragma once

#include <optional>
#include <vector>

namespace velnor {

// Damps graph rebuilds after configuration changes: at most `limit` in `window` seconds, then none for
// `pause` seconds. Times are seconds of uptime. Not thread-safe: the recorder keeps it under its engine
// lock.
struct DictationRebuildLoopGuard {
    double window = 10;
    int limit = 3;
    double pause = 30;
    std::vector<double> rebuilds;
    std::optional<double> suppressedUntil;

    // Whether a rebuild may happen now; the refusal that starts a pause is logged.
    bool allowRebuild(double now);
    void reset();
};

} // namespace velnor

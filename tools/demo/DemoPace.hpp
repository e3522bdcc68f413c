#pragma once

#include "Support/Clock.hpp"

#include <chrono>
#include <functional>

namespace velnor {

class ManualScheduler;

namespace demo {

// Moves the simulated Mac's time on in small steps. In real time each step waits for the wall clock,
// so a person can watch; otherwise time runs as fast as the work allows. Between steps it gives work on
// real threads (the server, the recogniser) a moment to answer, and calls `onStep` to report progress.
class DemoPace {
public:
    static constexpr Duration step = std::chrono::milliseconds(20);

    DemoPace(ManualScheduler& scheduler, bool realTime);

    std::function<void()> onStep;

    // Steps until `done` holds or `limit` of simulated time has passed; whether it holds.
    bool until(const std::function<bool()>& done, Duration limit);
    void pass(Duration duration);
    // Simulated time since the pace began.
    Duration elapsed() const { return elapsed_; }

private:
    ManualScheduler& scheduler_;
    bool realTime_;
    std::chrono::steady_clock::time_point wallStart_;
    Duration elapsed_{};
};

} // namespace demo
} // namespace velnor

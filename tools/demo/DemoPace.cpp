/*
 * Advances simulated time step by step until a condition holds or a limit is used up, giving real
 * threads a short wait in each step.
 */
#include "DemoPace.hpp"

#include "Support/ManualScheduler.hpp"

#include <thread>

namespace velnor::demo {

DemoPace::DemoPace(ManualScheduler& scheduler, bool realTime)
    : scheduler_(scheduler)
    , realTime_(realTime)
    , wallStart_(std::chrono::steady_clock::now()) {}

bool DemoPace::until(const std::function<bool()>& done, Duration limit) {
    using namespace std::chrono_literals;
    for (Duration gone{}; !done() && gone < limit; gone += step) {
        scheduler_.advance(step);
        elapsed_ += step;
        scheduler_.runUntil(done, 2ms);
        if (onStep)
            onStep();
        // The deadline counts from the start, so one slow step does not push back the later ones.
        if (realTime_)
            std::this_thread::sleep_until(wallStart_ + elapsed_);
    }
    return done();
}

void DemoPace::pass(Duration duration) {
    until([] { return false; }, duration);
}

} // namespace velnor::demo

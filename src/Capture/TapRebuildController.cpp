/*
 * Turns route signals into tap rebuilds, and separately decides when silence after sound calls for
 * one. signal() starts a debounce, evaluate() compares the current route with the built one, and
 * attempt() rebuilds, scheduling its own retries after a failure. Each delayed task carries the
 * generation it was queued under; start() and stop() raise that number, so tasks from an earlier
 * run drop out at their next check. The mutex is not held while the route is read or the rebuild
 * callback runs.
 */
#include "Capture/TapRebuildController.hpp"

#include "Capture/RebuildQueue.hpp"
#include "Services/Log/VelLog.hpp"

#include <string>

namespace velnor {

namespace {
std::string rateText(const std::optional<OutputRoute>& route) {
    return route ? std::to_string(static_cast<long long>(route->sampleRate)) : "none";
}
} // namespace

TapRebuildController::TapRebuildController(RebuildQueue& queue, Timing timing, CurrentRoute currentRoute,
                                           Rebuild rebuild)
    : queue_(queue)
    , timing_(timing)
    , currentRoute_(std::move(currentRoute))
    , rebuild_(std::move(rebuild)) {}

void TapRebuildController::start(std::optional<OutputRoute> builtFor) {
    std::lock_guard lock(mutex_);
    running_ = true;
    ++generation_;
    builtRoute_ = std::move(builtFor);
    failedBursts_ = 0;
    debouncing_ = forceNext_ = rebuilding_ = signalledWhileRebuilding_ = false;
}

void TapRebuildController::stop() {
    std::lock_guard lock(mutex_);
    running_ = false;
    ++generation_;
    debouncing_ = rebuilding_ = false;
}

int TapRebuildController::failedBurstCount() const {
    std::lock_guard lock(mutex_);
    return failedBursts_;
}

void TapRebuildController::signal(bool force) {
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        if (!running_)
            return;
        // Noted before the early returns below, so a forced signal that arrives during a debounce
        // or a rebuild still takes effect later.
        if (force)
            forceNext_ = true;
        if (rebuilding_) {
            signalledWhileRebuilding_ = true;
            return;
        }
        // The first signal sets the delay and later ones do not extend it: three signals within
        // one debounce lead to one evaluate().
        if (debouncing_)
            return;
        debouncing_ = true;
        generation = generation_;
    }
    queue_.asyncAfter(timing_.debounce, [weak = weak_from_this(), generation] {
        if (auto self = weak.lock())
            self->evaluate(generation);
    });
}

void TapRebuildController::evaluate(std::uint64_t generation) {
    bool force;
    std::optional<OutputRoute> built;
    {
        std::lock_guard lock(mutex_);
        if (!currentLocked(generation))
            return;
        // Cleared before the route is read, so a signal arriving during that read starts a new
        // debounce.
        debouncing_ = false;
        // forceNext_ is left set here; attempt() sees it after its success and signals again.
        if (rebuilding_) {
            signalledWhileRebuilding_ = true;
            return;
        }
        force = std::exchange(forceNext_, false);
        built = builtRoute_;
    }
    const auto current = currentRoute_();
    if (!force && !OutputRoute::differs(built, current)) {
        VelLog::debug(VelLog::Category::streamRecovery, "systemTapRouteUnchanged");
        return;
    }
    // Also true when just one of the two routes exists.
    const bool uidChanged = (!built != !current) || (built && current && built->uid != current->uid);
    VelLog::info(VelLog::Category::streamRecovery, "systemTapRouteChanged",
                 {{"uidChanged", uidChanged ? "true" : "false"},
                  {"rateFrom", rateText(built)},
                  {"rateTo", rateText(current)},
                  {"forced", force ? "true" : "false"}});
    {
        std::lock_guard lock(mutex_);
        // stop() or a new start() may have come while the route was read without the lock.
        if (!currentLocked(generation))
            return;
        rebuilding_ = true;
        signalledWhileRebuilding_ = false;
    }
    attempt(1, generation);
}

// Runs one try and, if it throws, queues the next. rebuilding_ stays true between tries, so
// signals in that time are only noted; each try reads the route afresh anyway.
void TapRebuildController::attempt(int n, std::uint64_t generation) {
    {
        std::lock_guard lock(mutex_);
        if (!currentLocked(generation))
            return;
    }
    // The route may have moved on since the evaluation.
    const auto route = currentRoute_();
    try {
        rebuild_(route);
    } catch (...) {
        int burst;
        {
            std::lock_guard lock(mutex_);
            burst = failedBursts_ + 1;
        }
        VelLog::warn(VelLog::Category::streamRecovery, "systemTapRebuildFailed",
                     {{"attempt", std::to_string(n)},
                      {"burst", std::to_string(burst)},
                      {"error", VelLog::describe(std::current_exception())}});
        double delay = timing_.attemptSpacing;
        int next = n + 1;
        // With three attempts per burst, tries 1 and 2 are followed by the attempt spacing. Try 3
        // counts a failed burst, waits the burst spacing and starts again at 1. The number of
        // bursts has no limit here.
        if (n >= timing_.attemptsPerBurst) {
            std::lock_guard lock(mutex_);
            ++failedBursts_;
            delay = timing_.burstSpacing;
            next = 1;
        }
        queue_.asyncAfter(delay, [weak = weak_from_this(), next, generation] {
            if (auto self = weak.lock())
                self->attempt(next, generation);
        });
        return;
    }
    bool again;
    {
        std::lock_guard lock(mutex_);
        if (!currentLocked(generation))
            return;
        // Stores the route this build was given, not a newer one, so the next evaluate() notices
        // any change since.
        builtRoute_ = route;
        rebuilding_ = false;
        failedBursts_ = 0;
        again = signalledWhileRebuilding_ || forceNext_;
        signalledWhileRebuilding_ = false;
    }
    VelLog::info(VelLog::Category::streamRecovery, "systemTapRebuilt",
                 {{"attempt", std::to_string(n)}, {"rate", rateText(route)}});
    // signal() takes the mutex itself, so it is called after the lock is released. Passing false
    // loses nothing, as a pending force is still in forceNext_.
    if (again)
        signal(false);
}

// Asks for a rebuild each time the silent run reaches another multiple of kRunStep: calls at 1.2,
// 1.8 and 2.1 steps rebuild on the first and third. Until sound has been heard it does nothing.
SilenceAfterSoundPolicy::Action SilenceAfterSoundPolicy::observe(bool heardEver, double runSeconds) {
    Action result;
    if (!heardEver)
        return result;
    // A run shorter than the last one means sound came in between, which ends the episode.
    if (runSeconds < lastRunSeconds) {
        if (rebuildsInEpisode > 0)
            result = Action{Action::Kind::silenceEnded, 0, lastRunSeconds, rebuildsInEpisode};
        rebuildsInEpisode = 0;
    }
    lastRunSeconds = runSeconds;
    // rebuildsTotal is not reset with the episode, so kMaxRebuilds limits all episodes together.
    if (rebuildsTotal < kMaxRebuilds && runSeconds >= (rebuildsInEpisode + 1) * kRunStep) {
        ++rebuildsTotal;
        ++rebuildsInEpisode;
        result = Action{Action::Kind::rebuildNow, rebuildsInEpisode, runSeconds, 0};
    }
    return result;
}

} // namespace velnor

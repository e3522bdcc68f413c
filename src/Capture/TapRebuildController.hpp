#pragma once

#include "Capture/OutputRoute.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace velnor {

class RebuildQueue;

// Turns raw route signals into at most one tap rebuild at a time: a short debounce, a comparison of
// the route the tap was built for with the current one (or a forced rebuild), and failed rebuilds
// retried in bursts for as long as the tap runs. Work scheduled before a start or stop finds a
// foreign generation and does nothing. Make it with std::make_shared: scheduled work holds it weakly.
class TapRebuildController : public std::enable_shared_from_this<TapRebuildController> {
public:
    struct Timing {
        double debounce = 0.25;
        double attemptSpacing = 0.3;
        int attemptsPerBurst = 3;
        double burstSpacing = 5.0;
        bool operator==(const Timing&) const = default;
    };
    using CurrentRoute = std::function<std::optional<OutputRoute>()>;
    // Rebuilds the tap for the route; throws on failure.
    using Rebuild = std::function<void(const std::optional<OutputRoute>& route)>;

    TapRebuildController(RebuildQueue& queue, Timing timing, CurrentRoute currentRoute, Rebuild rebuild);

    // The tap was just built for `route`.
    void start(std::optional<OutputRoute> builtFor);
    void stop();
    // The route may have changed; `force` rebuilds even when it looks the same. Any thread.
    void signal(bool force);
    int failedBurstCount() const;

private:
    void evaluate(std::uint64_t generation);
    void attempt(int n, std::uint64_t generation);
    bool currentLocked(std::uint64_t generation) const { return running_ && generation == generation_; }

    RebuildQueue& queue_;
    const Timing timing_;
    CurrentRoute currentRoute_;
    Rebuild rebuild_;

    mutable std::mutex mutex_;
    bool running_ = false;
    std::uint64_t generation_ = 0;
    std::optional<OutputRoute> builtRoute_;
    bool debouncing_ = false;
    bool forceNext_ = false;
    bool rebuilding_ = false;
    bool signalledWhileRebuilding_ = false;
    int failedBursts_ = 0;
};

// When a run of digital silence after real sound deserves a forced rebuild: at 60, 120, 180 ... s of
// one run, at most 10 over the policy's life.
struct SilenceAfterSoundPolicy {
    struct Action {
        enum class Kind { noAction, rebuildNow, silenceEnded };
        Kind kind = Kind::noAction;
        int attempt = 0;    // rebuildNow
        double seconds = 0; // rebuildNow: the run so far; silenceEnded: the run that ended
        int rebuilds = 0;   // silenceEnded
        bool operator==(const Action&) const = default;
    };

    static constexpr int kMaxRebuilds = 10;
    static constexpr double kRunStep = 60;

    int rebuildsTotal = 0;
    int rebuildsInEpisode = 0;
    double lastRunSeconds = 0;

    Action observe(bool heardEver, double runSeconds);
};

} // namespace velnor

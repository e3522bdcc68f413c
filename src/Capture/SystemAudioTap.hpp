#pragma once

#include "Capture/SystemAudioSource.hpp"
#include "Capture/TapRebuildController.hpp"
#include "Platform/Audio/CoreAudioTapAPI.hpp"
#include "Support/SystemLog.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace velnor {

class Clock;
class Executor;
class OutputRouteProviding;
class RebuildQueue;
class TapRateMeter;

// Records what the computer plays, except this application: a process tap over all other processes,
// wrapped in a private aggregate device whose input an I/O procedure reads. Every buffer reaches the
// callback in one delivery format (the first build's) with its capture time stamp, on the I/O thread;
// buffers a rate meter held arrive late, in order, with their own stamps, and at a teardown on the
// thread that tears down. Route changes rebuild the tap through the rebuild controller; digital
// silence is tracked for the permission suspicion and for forced rebuilds after sound has stopped.
//
// `lock` is held for the whole of start, stop and rebuild, hardware calls included; the I/O thread
// never takes it (only the silence lock, once per buffer list), so stopping the I/O procedure under
// it cannot wait on it. Make it with std::make_shared (or hand the engine a unique_ptr it shares).
class SystemAudioTap final : public SystemAudioSource, public std::enable_shared_from_this<SystemAudioTap> {
public:
    struct Dependencies {
        CoreAudioTapAPI& api;
        OutputRouteProviding& routes;
        RebuildQueue& rebuildQueue;
        TapRebuildController::Timing rebuildTiming;
        std::int32_t ownPID = 0;
        // Measures rebuilds.
        Clock& clock;
        // Where a tap released without stop() tears its hardware objects down (production:
        // releaseQueue()).
        Executor& releaseQueue;
        // What `api`, `routes` and `rebuildQueue` live in, held for as long as the tap, its rebuilds
        // and its teardown may use them; none when they outlive every tap anyway.
        std::shared_ptr<const void> owner;
    };

    static constexpr const char* kAggregateUIDPrefix = "com.velnor.app.tap-";
    static constexpr double kMeterWindow = 0.5;
    static constexpr double kPermissionSuspicionSeconds = 10.0;

    explicit SystemAudioTap(Dependencies dependencies);
    // Stops watching and hands the hardware objects to the release queue; never calls the destroy
    // functions itself. A meter still holding buffers is dropped without delivering them.
    ~SystemAudioTap() override;
    SystemAudioTap(const SystemAudioTap&) = delete;
    SystemAudioTap& operator=(const SystemAudioTap&) = delete;

    // The process-wide "com.velnor.app.systemaudiotap.deinit-teardown" queue, made on first use.
    static Executor& releaseQueue();

    // SystemAudioSource
    std::optional<AudioStreamDescription> format() const override;
    bool isRunning() const override;
    bool looksLikePermissionDenied() const override;
    bool hasHeardSound() const override;
    double secondsCaptured() const override;
    // Throws CaptureEngineError::systemAudioUnavailable after releasing what a failed build made.
    void start(SampleHandler onSamples) override;
    void stop() override;
    void checkSilenceAfterSound() override;

    // Called by the rebuild controller on the rebuild queue; throws when the build fails.
    void rebuild(const std::optional<OutputRoute>& route);

    int rebuildCount() const;
    TapDescription tapDescription();
    static AudioPlistDictionary aggregateDescription(const TapDescription& tap);

private:
    using SharedHandler = std::shared_ptr<const SampleHandler>;
    void buildLocked(const std::optional<OutputRoute>& route, const SharedHandler& onSamples);
    void teardownResourcesLocked();
    void watchOutputLocked(const std::optional<OutputRoute>& route);
    void trackSilence(const AudioBufferList& list, double ratio);

    Dependencies deps_;
    SystemLog logger_{"com.velnor.app", "SystemAudioTap"};

    mutable std::mutex lock_;
    AudioObjectID tapID_ = kAudioObjectUnknown;
    AudioObjectID aggregateID_ = kAudioObjectUnknown;
    std::optional<AudioDeviceIOProcID> ioProcID_;
    std::shared_ptr<TapRateMeter> meter_;
    bool running_ = false;
    SharedHandler onSamples_;
    std::shared_ptr<TapRebuildController> controller_;
    std::optional<std::function<void()>> stopObserving_;
    int rebuildCount_ = 0;
    std::optional<AudioStreamDescription> format_;

    mutable std::mutex silenceLock_;
    std::uint64_t framesSeen_ = 0;
    std::uint64_t framesSinceSound_ = 0;
    bool everHeardSound_ = false;
    SilenceAfterSoundPolicy silencePolicy_;
};

} // namespace velnor

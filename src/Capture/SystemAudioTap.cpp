/*
 * Captures the computer's sound through a process tap inside a private aggregate device, and
 * rebuilds both when the output route calls for it. A build connects an I/O procedure to a rate
 * meter, whose sink counts silence and passes buffers to the callback. The first build fixes the
 * delivery format; rebuilds hand the same one to their meter. Starting, stopping and rebuilding
 * run under lock_, while the sink itself takes only silenceLock_; where both are held, lock_ comes
 * first.
 */
#include "Capture/SystemAudioTap.hpp"

#include "Capture/OutputRoute.hpp"
#include "Capture/RebuildQueue.hpp"
#include "Capture/SystemAudioFormat.hpp"
#include "Capture/TapRateMeter.hpp"
#include "Platform/Audio/AggregateTapDevice.hpp"
#include "Platform/Audio/AudioBufferList.hpp"
#include "Platform/Audio/CaptureEngineError.hpp"
#include "Services/Log/VelLog.hpp"
#include "Support/Clock.hpp"
#include "Support/SerialQueue.hpp"
#include "Support/Uuid.hpp"

#include <cmath>

namespace velnor {

namespace {
// Drops the fraction instead of rounding: 10.9 becomes "10".
std::string whole(double value) {
    return std::to_string(static_cast<long long>(value));
}

// Any sample that is not exactly zero is sound: NaN counts, -0 does not.
bool containsSound(const AudioBufferList& list) {
    for (const AudioBuffer& buffer : list.buffers()) {
        if (!buffer.data)
            continue;
        const auto* samples = static_cast<const float*>(buffer.data);
        const std::size_t count = buffer.dataByteSize / sizeof(float);
        for (std::size_t i = 0; i < count; ++i)
            if (!(samples[i] == 0.0f))
                return true;
    }
    return false;
}
} // namespace

SystemAudioTap::SystemAudioTap(Dependencies dependencies)
    : deps_(std::move(dependencies)) {}

// The sink and the rebuild callback briefly hold a strong reference, so the last one may be
// released on the audio thread or the rebuild queue. The Core Audio objects are therefore only
// moved out here and torn down on the release queue, away from the callback that would have to
// stop.
SystemAudioTap::~SystemAudioTap() {
    AudioObjectID tap;
    AudioObjectID aggregate;
    std::optional<AudioDeviceIOProcID> proc;
    std::shared_ptr<TapRebuildController> controller;
    std::optional<std::function<void()>> stopObserving;
    {
        std::lock_guard lock(lock_);
        tap = std::exchange(tapID_, kAudioObjectUnknown);
        aggregate = std::exchange(aggregateID_, kAudioObjectUnknown);
        proc = std::exchange(ioProcID_, std::nullopt);
        controller = std::move(controller_);
        stopObserving = std::move(stopObserving_);
        meter_.reset();
    }
    if (controller)
        controller->stop();
    if (stopObserving)
        (*stopObserving)();
    if (tap == kAudioObjectUnknown && aggregate == kAudioObjectUnknown && !proc)
        return;
    // The job must not capture this, which is gone by the time it runs; it carries the IDs by
    // value, and owner along with the plain pointer to the api.
    deps_.releaseQueue.post([api = &deps_.api, owner = deps_.owner, tap, aggregate, proc] {
        CoreAudioTapTeardown::run(*api, tap, aggregate, proc);
    });
}

Executor& SystemAudioTap::releaseQueue() {
    // One queue shared by every tap, created on first use; as a static it outlives the tap whose
    // teardown it runs.
    static SerialQueue queue("com.velnor.app.systemaudiotap.deinit-teardown");
    return queue;
}

std::optional<AudioStreamDescription> SystemAudioTap::format() const {
    std::lock_guard lock(lock_);
    return format_;
}

bool SystemAudioTap::isRunning() const {
    std::lock_guard lock(lock_);
    return running_;
}

int SystemAudioTap::rebuildCount() const {
    std::lock_guard lock(lock_);
    return rebuildCount_;
}

TapDescription SystemAudioTap::tapDescription() {
    std::vector<AudioObjectID> excluded;
    // Without our own process object the tap records our sound too; that is accepted.
    if (auto own = deps_.api.processObject(deps_.ownPID))
        excluded.push_back(*own);
    TapDescription description = TapDescription::stereoGlobalTapButExcludeProcesses(std::move(excluded));
    description.uuid = Uuid::random().toString();
    description.name = "Velnor meeting capture";
    description.isPrivate = true;
    description.muteBehavior = TapDescription::MuteBehavior::unmuted;
    return description;
}

AudioPlistDictionary SystemAudioTap::aggregateDescription(const TapDescription& tap) {
    return AggregateTapDevice::privateOverTap(tap, "Velnor System Audio",
                                              std::string(kAggregateUIDPrefix) + Uuid::random().toString());
}

void SystemAudioTap::start(SampleHandler onSamples) {
    std::lock_guard lock(lock_);
    if (running_)
        return;
    // An empty format_ makes buildLocked() adopt whatever the new tap reports, rather than the
    // format of an earlier run.
    format_.reset();
    {
        std::lock_guard silence(silenceLock_);
        framesSeen_ = framesSinceSound_ = 0;
        everHeardSound_ = false;
        silencePolicy_ = SilenceAfterSoundPolicy{};
    }
    // The same route goes to the build and to the watcher, so a change of device during the build
    // still shows as a difference when the route is next evaluated.
    const auto route = deps_.routes.currentRoute();
    auto handler = std::make_shared<const SampleHandler>(std::move(onSamples));
    try {
        buildLocked(route, handler);
    } catch (...) {
        // A build can fail halfway, with the tap created but no aggregate device; buildLocked()
        // stores each ID as soon as it has it, so this can release what exists.
        teardownResourcesLocked();
        format_.reset();
        throw;
    }
    onSamples_ = std::move(handler);
    rebuildCount_ = 0;
    running_ = true;
    watchOutputLocked(route);
    logger_.log("system audio tap started: %.*f Hz, %u ch", 0, format_->sampleRate,
                format_->channelsPerFrame);
}

void SystemAudioTap::buildLocked(const std::optional<OutputRoute>& route, const SharedHandler& onSamples) {
    // The tap and the aggregate device must come from one description: tapDescription() draws a
    // new UUID at each call, so a second call would describe another tap.
    const TapDescription description = tapDescription();
    tapID_ = deps_.api.createProcessTap(description);
    aggregateID_ = deps_.api.createAggregateDevice(aggregateDescription(description));
    const AudioStreamDescription reported = deps_.api.inputFormat(aggregateID_);
    // If the first build reported 48000 Hz and a rebuild now reports 44100, delivery stays at
    // 48000 and the meter gets both.
    const AudioStreamDescription delivery = format_.value_or(reported);
    std::weak_ptr<SystemAudioTap> weak = weak_from_this();
    // The weak reference avoids a cycle, since the tap owns the meter and the meter owns this
    // sink. Once the tap is gone, late buffers are dropped. The callback is captured directly, so
    // the sink does not read onSamples_, which lock_ guards.
    auto sink = [weak, onSamples](const AudioBufferList& list, const AudioTimeStamp& time,
                                  TapDelivery& through) {
        auto self = weak.lock();
        if (!self)
            return;
        self->trackSilence(list, through.rateRatio());
        through.deliver(list, time, *onSamples);
    };
    std::shared_ptr<TapRateMeter> meter =
        TapRateMeter::make(reported, route ? std::optional(route->sampleRate) : std::nullopt, delivery,
                           kMeterWindow, std::move(sink));
    if (!meter)
        throw CaptureEngineError::systemAudioUnavailable("не удалось согласовать формат перехвата");
    meter_ = meter;
    // The handler keeps the meter alive for as long as the I/O procedure may call it.
    ioProcID_ = deps_.api.createIOProc(aggregateID_,
                                       [meter](const AudioBufferList* list, const AudioTimeStamp* time) {
                                           if (list && time)
                                               meter->receive(*list, *time);
                                       });
    // Started last, when the meter that receives the buffers is in place. format_ is set only
    // after this succeeds, so a first start that throws here leaves none.
    deps_.api.start(aggregateID_, *ioProcID_);
    if (!format_)
        format_ = reported;
    VelLog::info(VelLog::Category::capture, "systemTapStarted",
                 {{"tapReports", whole(reported.sampleRate)},
                  {"device", route ? whole(route->sampleRate) : "none"},
                  {"channels", std::to_string(reported.channelsPerFrame)}});
}

// Also serves half-built state, and clears the IDs so that a second call, as after a failed
// rebuild, does not release the same objects twice. The caller holds lock_, also while finish()
// hands on held buffers.
void SystemAudioTap::teardownResourcesLocked() {
    CoreAudioTapTeardown::run(deps_.api, tapID_, aggregateID_, ioProcID_);
    tapID_ = aggregateID_ = kAudioObjectUnknown;
    ioProcID_.reset();
    // The I/O procedure has stopped: an undecided meter decides now and delivers what it held.
    if (auto meter = std::move(meter_))
        meter->finish();
}

void SystemAudioTap::watchOutputLocked(const std::optional<OutputRoute>& route) {
    std::weak_ptr<SystemAudioTap> weak = weak_from_this();
    // A rebuild under way keeps the controller, and so the routes and the queue, beyond the tap.
    controller_ = std::make_shared<TapRebuildController>(
        deps_.rebuildQueue, deps_.rebuildTiming,
        [routes = &deps_.routes, owner = deps_.owner] { return routes->currentRoute(); },
        [weak](const std::optional<OutputRoute>& to) {
            if (auto self = weak.lock())
                self->rebuild(to);
        });
    controller_->start(route);
    // The observer holds the controller weakly, so a signal that arrives after the controller is
    // released does nothing.
    std::weak_ptr<TapRebuildController> controller = controller_;
    stopObserving_ = deps_.routes.observe([controller](bool force) {
        if (auto c = controller.lock())
            c->signal(force);
    });
    // The route is evaluated soon after the start even if no listener fires.
    controller_->signal(false);
}

void SystemAudioTap::rebuild(const std::optional<OutputRoute>& route) {
    std::lock_guard lock(lock_);
    // A rebuild already queued may get the lock only after stop(); without this check it would
    // bring the capture back.
    if (!running_ || !onSamples_)
        return;
    const MonotonicTime began = deps_.clock.monotonicNow();
    teardownResourcesLocked();
    try {
        buildLocked(route, onSamples_);
    } catch (...) {
        // running_ and onSamples_ stay set after a failure, so a later rebuild can try again with
        // the same callback. The exception goes on to the controller, and rebuildCount_ counts
        // successes only.
        teardownResourcesLocked();
        throw;
    }
    ++rebuildCount_;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deps_.clock.monotonicNow() - began);
    VelLog::info(VelLog::Category::streamRecovery, "systemTapRebuildTook",
                 {{"ms", std::to_string(ms.count())}});
}

// Waits on lock_ for a rebuild in progress, then ends the sources of new ones before releasing the
// audio objects. format_ is kept, so secondsCaptured() still answers after a stop.
void SystemAudioTap::stop() {
    std::lock_guard lock(lock_);
    const bool wasRunning = std::exchange(running_, false);
    if (auto controller = std::move(controller_))
        controller->stop();
    if (auto stopObserving = std::exchange(stopObserving_, std::nullopt))
        (*stopObserving)();
    // The meter's sink keeps its own reference to the callback, so held buffers still arrive below.
    onSamples_.reset();
    teardownResourcesLocked();
    if (wasRunning)
        logger_.log("system audio tap stopped");
}

void SystemAudioTap::trackSilence(const AudioBufferList& list, double ratio) {
    // The counters are later divided by the delivery rate, so frames are scaled to it first: with
    // a ratio of 48000 / 44100, 441 frames count as 480. Scanning the samples before taking the
    // lock keeps the lock short.
    const auto frames = static_cast<std::uint64_t>(std::llround(SystemAudioFormat::frameCount(list) * ratio));
    const bool sound = containsSound(list);
    std::lock_guard silence(silenceLock_);
    framesSeen_ += frames;
    if (sound) {
        everHeardSound_ = true;
        framesSinceSound_ = 0;
    } else {
        framesSinceSound_ += frames;
    }
}

bool SystemAudioTap::hasHeardSound() const {
    std::lock_guard silence(silenceLock_);
    return everHeardSound_;
}

double SystemAudioTap::secondsCaptured() const {
    // format() takes and releases lock_ before silenceLock_ is taken; asking for it inside would
    // reverse the order start() uses and could deadlock.
    const auto current = format();
    if (!current || current->sampleRate <= 0)
        return 0;
    std::lock_guard silence(silenceLock_);
    return double(framesSeen_) / current->sampleRate;
}

bool SystemAudioTap::looksLikePermissionDenied() const {
    const auto current = format();
    if (!current || current->sampleRate <= 0)
        return false;
    std::lock_guard silence(silenceLock_);
    // Until the first sound everything seen is silence; afterwards only the current run counts. At
    // 48000 Hz, 10 s of silence are 480000 frames.
    const std::uint64_t silent = everHeardSound_ ? framesSinceSound_ : framesSeen_;
    return double(silent) / current->sampleRate >= kPermissionSuspicionSeconds;
}

void SystemAudioTap::checkSilenceAfterSound() {
    const auto current = format();
    if (!current || current->sampleRate <= 0)
        return;
    // The policy decides under silenceLock_, but the action follows after its release, because
    // fetching the controller needs lock_.
    SilenceAfterSoundPolicy::Action action;
    {
        std::lock_guard silence(silenceLock_);
        action = silencePolicy_.observe(everHeardSound_, double(framesSinceSound_) / current->sampleRate);
    }
    using Kind = SilenceAfterSoundPolicy::Action::Kind;
    if (action.kind == Kind::rebuildNow) {
        VelLog::warn(
            VelLog::Category::streamRecovery, "systemSilenceAfterSound",
            {{"seconds", whole(action.seconds)}, {"rebuildAttempt", std::to_string(action.attempt)}});
        // The copy keeps the controller alive if stop() drops it meanwhile, and lets the signal be
        // sent without lock_. It is forced because the route itself may not have changed.
        std::shared_ptr<TapRebuildController> controller;
        {
            std::lock_guard lock(lock_);
            controller = controller_;
        }
        if (controller)
            controller->signal(true);
    } else if (action.kind == Kind::silenceEnded) {
        VelLog::info(VelLog::Category::streamRecovery, "systemSilenceRecovered",
                     {{"seconds", whole(action.seconds)}, {"rebuilds", std::to_string(action.rebuilds)}});
    }
}

} // namespace velnor

// The engine side of the recorder: building and rebuilding the capture graph, cold starts,
// configuration, default-input and wake changes, and the keep-alive idle stop.
#include "Dictation/DictationAudioEngine.hpp"
#include "Dictation/DictationAudioMix.hpp"
#include "Dictation/DictationError.hpp"
#include "Dictation/DictationObservation.hpp"
#include "Dictation/DictationRecorder.hpp"
#include "Dictation/DictationRecorderLog.hpp"
#include "Services/Log/VelLog.hpp"

#include <cmath>

namespace velnor {

namespace {
// A key already in into is overwritten, so the merge that runs last wins.
void merge(VelLog::Context& into, const std::map<std::string, std::string>& fields) {
    for (const auto& [key, value] : fields)
        into[key] = value;
}

// The stored exception is rethrown because its type can only be examined by catching it. error
// must hold an exception: rethrowing a null pointer is undefined.
bool isNoInputDevice(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const DictationError& dictation) {
        return dictation.kind() == DictationError::Kind::noInputDevice;
    } catch (...) {
        return false;
    }
}
} // namespace

// Replaces whatever engine exists with a new one, tapped and prepared but not started;
// startEngineLocked does the starting. Runs with engineLock_ held. On noInput and failed, engine_
// and graph_ stay empty because the old ones are torn down first. *error is written only for
// failed, and error may be null when the caller does not need it.
DictationRecorder::RebuildResult DictationRecorder::rebuildLocked(DictationRebuildReason reason,
                                                                  std::exception_ptr* error) {
    // Copied before teardownLocked clears graph_, so the log record can show the input on both
    // sides of the rebuild.
    const DictationInputSnapshot before = graph_ ? graph_->snapshot : DictationInputSnapshot{};
    // An idle stop scheduled for the old engine carries the old epoch and so leaves the new engine
    // alone.
    ++engineEpoch_;
    teardownLocked();
    // Read after the teardown, which bumps the generation. An earlier reading would make
    // handleConfigurationChange discard the new engine's own notifications as coming from a
    // replaced engine.
    const std::uint64_t generation = currentGeneration();
    std::unique_ptr<DictationAudioEngine> engine = audio_.makeEngine();
    VelLog::Context context = before.logFields("before");
    context["reason"] = std::string(toString(reason));

    // Shared by the two ways of finding no input: the first probe, and a tap installation that
    // fails for that reason. The new engine is still a local here and is destroyed on return.
    auto noInput = [&] {
        merge(context, DictationInputSnapshot{}.logFields("after"));
        context["ok"] = "0";
        VelLog::warn(VelLog::Category::system, "dictationRearm", context);
        log_.log("dictation graph not built (%{public}s): no input device", toString(reason));
        return RebuildResult::noInput;
    };

    const DictationInputSnapshot first = engine->probeInput();
    if (!first.hasInput())
        return noInput();

    AudioStreamDescription tapFormat;
    try {
        // The tap holds the shared gate and not the recorder, so a late buffer finds a live mutex
        // even when the recorder is gone. consume runs with the gate's mutex held, so code that
        // takes the mutex to clear gate->recorder waits for a buffer in progress, and later
        // buffers are dropped.
        tapFormat = engine->installTap([gate = gate_](const PcmBuffer& buffer) {
            std::lock_guard open(gate->mutex);
            if (gate->recorder)
                gate->recorder->consume(buffer);
        });
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        engine->removeTap();
        // The device can vanish between the probe and the tap. That counts as noInput, and the
        // caller receives no error object.
        if (isNoInputDevice(failure))
            return noInput();
        const auto fields = recorderlog::errorFields(failure);
        merge(context, fields);
        merge(context, first.logFields("after"));
        merge(context, engine->selectionNote());
        context["ok"] = "0";
        VelLog::error(VelLog::Category::system, "dictationRearm", context);
        log_.error("dictation graph build failed: %{public}s", fields.at("errorText"));
        if (error)
            *error = failure;
        return RebuildResult::failed;
    }
    engine->prepare();
    // The input may have changed while the tap was being installed. This later snapshot is the one
    // graph_ keeps, and later plans compare the current input with it.
    const DictationInputSnapshot second = engine->probeInput();
    engine_ = std::move(engine);
    graph_ = Graph{second, DictationAudioMix::monoFormat(tapFormat), false};
    // The callback holds no strong reference, so the observation does not keep the recorder alive.
    // The generation ties each notification to this engine.
    configObservation_ = engine_->observeConfigurationChange([weak = weak_from_this(), generation] {
        if (auto self = weak.lock())
            self->handleConfigurationChange(generation);
    });
    merge(context, second.logFields("after"));
    merge(context, engine_->selectionNote());
    context["channels"] = std::to_string(tapFormat.channelsPerFrame);
    context["ok"] = "1";
    VelLog::info(VelLog::Category::system, "dictationRearm", context);
    log_.log("dictation graph built (%{public}s, %{public}s, %{public}ld Hz, %{public}u ch)",
             toString(reason), toString(second.kind), static_cast<long>(std::lround(tapFormat.sampleRate)),
             tapFormat.channelsPerFrame);
    return RebuildResult::ready;
}

// Turns a rebuild result into a return or a DictationError. error is read only for failed, where
// rebuildLocked has filled it in.
void DictationRecorder::requireReady(RebuildResult result, const std::exception_ptr& error) {
    switch (result) {
    case RebuildResult::ready:
        return;
    case RebuildResult::noInput:
        throw DictationError::of(DictationError::Kind::noInputDevice);
    case RebuildResult::failed:
        throw DictationError::wrapping(error);
    }
}

// Also works when nothing, or only part, is built. The generation is bumped first, so work already
// queued for the old engine sees itself as outdated. The observation is cancelled before the tap
// and engine are touched, so that stopping them is not reported as a configuration change.
void DictationRecorder::teardownLocked() {
    bumpGeneration();
    if (configObservation_) {
        configObservation_->cancel();
        configObservation_.reset();
    }
    if (engine_) {
        engine_->removeTap();
        engine_->stop();
    }
    engine_.reset();
    graph_.reset();
}

// With a graph, the plan comes from comparing its stored snapshot with a new probe. Without one
// there is nothing to compare, and only the presence of a device decides between building and
// noInput.
DictationColdStartPlan DictationRecorder::currentPlanLocked() {
    if (engine_ && graph_)
        return DictationColdStartPlan::make(graph_->snapshot, engine_->probeInput());
    return audio_.hasInputDevice() ? DictationColdStartPlan::rebuild(DictationRebuildReason::notBuilt)
                                   : DictationColdStartPlan::noInput();
}

// Returns the graph's format and whether this call had to start the engine. Every failure handled
// here leaves as a DictationError. One failed start is tolerated: the graph is rebuilt and started
// once more.
DictationRecorder::Prepared DictationRecorder::prepareEngineLocked() {
    if (!engineArmed_)
        throw DictationError::of(DictationError::Kind::disarmed);
    // A pending idle stop can no longer release this engine.
    ++engineEpoch_;
    // The warm path: an engine still running from its keep-alive window is used as it is, with no
    // permission check, input probe or rebuild.
    if (engine_ && engine_->isRunning() && graph_)
        return {graph_->format, false};
    if (audio_.microphoneBlocked()) {
        VelLog::warn(VelLog::Category::system, "dictationStartBlocked", {{"reason", "microphonePermission"}});
        throw DictationError::of(DictationError::Kind::microphoneDenied);
    }
    // Without a graph this goes straight to a rebuild and does not ask for a device first;
    // rebuildLocked probes and reports noInput itself.
    const DictationColdStartPlan plan =
        engine_ && graph_ ? DictationColdStartPlan::make(graph_->snapshot, engine_->probeInput())
                          : DictationColdStartPlan::rebuild(DictationRebuildReason::notBuilt);
    switch (plan.kind) {
    case DictationColdStartPlan::Kind::noInput:
        // The graph was built for an input that is gone, so it is dropped and the next start plans
        // from nothing.
        teardownLocked();
        VelLog::warn(VelLog::Category::system, "dictationStartBlocked", {{"reason", "noInputDevice"}});
        throw DictationError::of(DictationError::Kind::noInputDevice);
    case DictationColdStartPlan::Kind::reuse:
        break;
    case DictationColdStartPlan::Kind::rebuild: {
        std::exception_ptr error;
        const RebuildResult result = rebuildLocked(plan.reason, &error);
        requireReady(result, error);
        break;
    }
    }
    // Taken after any planned rebuild, so the logged time covers starting the engine, plus the
    // second rebuild and start if the first attempt fails.
    const Date t0 = queues_.rebuild.clock().now();
    try {
        startEngineLocked();
    } catch (...) {
        logStartFailure(std::current_exception(), 1);
        // A blocked microphone would defeat a new graph as well, so the retry is skipped and the
        // caller gets the more exact error.
        if (audio_.microphoneBlocked()) {
            teardownLocked();
            throw DictationError::of(DictationError::Kind::microphoneDenied);
        }
        std::exception_ptr error;
        const RebuildResult result = rebuildLocked(DictationRebuildReason::startFailed, &error);
        requireReady(result, error);
        try {
            startEngineLocked();
        } catch (...) {
            const std::exception_ptr second = std::current_exception();
            logStartFailure(second, 2);
            // After two failures nothing is kept, so the next start builds a new graph and does
            // not reuse this one.
            teardownLocked();
            throw DictationError::wrapping(second);
        }
    }
    if (!graph_)
        throw DictationError::of(DictationError::Kind::noInputDevice);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(queues_.rebuild.clock().now() - t0);
    log_.log("dictation engine cold-started in %{public}ldms", static_cast<long>(ms.count()));
    VelLog::Context context = graph_->snapshot.logFields("input");
    context["ms"] = std::to_string(ms.count());
    VelLog::info(VelLog::Category::system, "dictationEngineColdStart", context);
    return {graph_->format, true};
}

// Throws what the engine throws. everStarted is set only once start() has returned, because
// isEchoOfBuilding uses it to judge configuration changes around a graph.
void DictationRecorder::startEngineLocked() {
    if (!engine_)
        throw DictationError::of(DictationError::Kind::noInputDevice);
    engine_->prepare();
    engine_->start();
    if (graph_)
        graph_->everStarted = true;
}

// Must run before a teardown or rebuild, while graph_ still describes the input that failed to
// start.
void DictationRecorder::logStartFailure(const std::exception_ptr& error, int attempt) {
    VelLog::Context context = recorderlog::errorFields(error);
    const std::string text = context.at("errorText");
    context["attempt"] = std::to_string(attempt);
    merge(context, (graph_ ? graph_->snapshot : DictationInputSnapshot{}).logFields("input"));
    VelLog::error(VelLog::Category::system, "dictationEngineStartFailed", context);
    log_.error("dictation engine start failed (attempt %{public}ld): %{public}s", static_cast<long>(attempt),
               text);
}

// Gives up the clip's hold on the engine and arms a timer that stops it after the keep-alive
// window. lock_ and engineLock_ are taken one after the other, not nested.
void DictationRecorder::scheduleIdleStop(bool inSeries) {
    {
        std::lock_guard clip(lock_);
        keepAliveStop_.cancel();
    }
    std::uint64_t epoch = 0;
    double window = 0;
    {
        std::lock_guard engine(engineLock_);
        clipOwnsEngine_ = false;
        // Read under the same lock that releases ownership. If the epoch is 7 here and a new start
        // raises it to 8, the timer later calls idleStop(7), which leaves the engine running.
        epoch = engineEpoch_;
        // Without a graph nothing tells the input: the longer window is the safe one.
        const bool isBluetooth = graph_ ? keepsLongWindow(graph_->snapshot.kind) : true;
        window = keepAliveWindow_(isBluetooth, inSeries);
    }
    TimerHandle handle = queues_.utility.postAfter(seconds(window), [weak = weak_from_this(), epoch] {
        if (auto self = weak.lock())
            self->idleStop(epoch);
    });
    std::lock_guard clip(lock_);
    keepAliveStop_ = std::move(handle);
}

// Stops the engine but keeps it and its graph, so the next start can reuse them if the input is
// the same. A recording or a start in progress cancels the stop.
void DictationRecorder::idleStop(std::uint64_t epoch) {
    {
        std::lock_guard clip(lock_);
        if (!isArmed_ || isRecording_ || isStarting_)
            return;
        emptyPreRollLocked();
    }
    {
        std::lock_guard engine(engineLock_);
        // A start can slip in after lock_ is released above. It raises the epoch, and the mismatch
        // keeps this stop away from an engine in use.
        if (engineEpoch_ == epoch && engine_) {
            engine_->stop();
            log_.log("dictation engine idle-stopped (mic released)");
        }
    }
    // The tap can deliver buffers between the first emptying and the stop, so the pre-roll is
    // emptied again unless a clip has begun by now.
    std::lock_guard clip(lock_);
    if (!isRecording_ && !isStarting_)
        emptyPreRollLocked();
}

void DictationRecorder::inputPolicyChanged() {
    defaultInputChanged();
}

void DictationRecorder::defaultInputChanged() {
    // Read now and not when the timer fires: a rebuild during the delay changes the generation,
    // and the check then does nothing. Of several changes in quick succession, the first check
    // that rebuilds makes the others obsolete.
    const std::uint64_t seen = currentGeneration();
    queues_.rebuild.postAfter(seconds(proactiveDelay_), [weak = weak_from_this(), seen] {
        if (auto self = weak.lock())
            self->reconcileIdleGraph(seen);
    });
}

// Brings an idle graph in line with the current input ahead of the next start. A graph owned by a
// clip is left alone.
void DictationRecorder::reconcileIdleGraph(std::uint64_t seen) {
    std::lock_guard engine(engineLock_);
    // A rebuild or teardown since the change makes this check obsolete.
    if (!engineArmed_ || clipOwnsEngine_ || seen != currentGeneration())
        return;
    const DictationColdStartPlan plan = currentPlanLocked();
    switch (plan.kind) {
    case DictationColdStartPlan::Kind::noInput:
        log_.log("default input changed: no input device now");
        VelLog::warn(VelLog::Category::system, "dictationDefaultInputChanged", {{"noInput", "1"}});
        teardownLocked();
        return;
    case DictationColdStartPlan::Kind::reuse:
        return;
    case DictationColdStartPlan::Kind::rebuild:
        // notBuilt is passed on as it is; any other cause found by the comparison is recorded as a
        // default-input change, since that is what led here.
        rebuildLocked(plan.reason == DictationRebuildReason::notBuilt
                          ? DictationRebuildReason::notBuilt
                          : DictationRebuildReason::defaultInputChanged);
        return;
    }
}

// Drops the idle graph without building another; the next start finds none and rebuilds. The epoch
// is raised so that a pending idle stop is void.
void DictationRecorder::systemWoke() {
    post(queues_.rebuild, [](DictationRecorder& self) {
        std::lock_guard engine(self.engineLock_);
        if (!self.engineArmed_ || self.clipOwnsEngine_)
            return;
        ++self.engineEpoch_;
        self.teardownLocked();
        VelLog::info(VelLog::Category::system, "dictationWake", {{"graphDropped", "1"}});
    });
}

void DictationRecorder::handleConfigurationChange(std::uint64_t generation) {
    // Tested here and again on the rebuild queue, since the engine may be replaced while the
    // posted work waits.
    if (generation != currentGeneration()) {
        log_.log("audio configuration change from a replaced engine — ignored");
        return;
    }
    post(queues_.rebuild,
         [generation](DictationRecorder& self) { self.processConfigurationChange(generation, false); });
}

// forced skips the echo test here and makes rebuildAfterConfigChange replace even a running
// engine.
void DictationRecorder::processConfigurationChange(std::uint64_t generation, bool forced) {
    if (generation != currentGeneration())
        return;
    if (!forced && isEchoOfBuilding(generation)) {
        log_.debug("audio configuration change from building the graph — ignored");
        return;
    }
    log_.log("audio configuration changed — rebuilding the dictation graph");
    bool recording = false;
    {
        std::lock_guard clip(lock_);
        recording = isRecording_;
        // A start that has not become a recording yet is only flagged.
        if (isStarting_ && !isRecording_)
            startInterrupted_ = true;
    }
    VelLog::info(VelLog::Category::system, "dictationConfigChange",
                 {{"recording", recording ? "1" : "0"}, {"forced", forced ? "1" : "0"}});
    // Called with lock_ released, so a handler can take it. onAutoStop is the fallback when no
    // onDeviceChange is set; only one of them runs.
    if (recording) {
        if (onDeviceChange)
            onDeviceChange();
        else if (onAutoStop)
            onAutoStop();
    }
    rebuildAfterConfigChange(generation, forced);
}

// Tells whether a change merely reflects the building of the current graph. A start in progress, a
// newer generation or a missing graph makes the answer false, and the change is then processed.
bool DictationRecorder::isEchoOfBuilding(std::uint64_t generation) {
    bool clipOpen = false;
    {
        std::lock_guard clip(lock_);
        clipOpen = isRecording_;
        if (isStarting_ && !isRecording_)
            return false;
    }
    std::lock_guard engine(engineLock_);
    if (generation != currentGeneration() || !engine_ || !graph_)
        return false;
    return DictationConfigChangeEcho::isEcho(clipOpen, graph_->everStarted, engine_->isRunning(),
                                             currentPlanLocked());
}

// Rebuilds an armed engine that no clip owns if it has stopped, or in any case when force is set,
// then reports through onReArmed whether a graph is ready.
void DictationRecorder::rebuildAfterConfigChange(std::uint64_t generation, bool force) {
    bool reArmed = true;
    bool armed = false;
    {
        std::lock_guard engine(engineLock_);
        armed = engineArmed_;
        if (armed && generation == currentGeneration() && !clipOwnsEngine_) {
            if (force || !engine_ || !engine_->isRunning()) {
                reArmed = false;
                // The guard can refuse a rebuild when changes keep coming. reArmed then stays
                // false, even if an old graph is still there.
                if (loopGuard_.allowRebuild(uptime())) {
                    rebuildLocked(DictationRebuildReason::configChange);
                    reArmed = true;
                }
            }
        }
        // rebuildLocked's result is not read: a rebuild ending in noInput or failed leaves graph_
        // empty, which turns reArmed false here.
        reArmed = reArmed && graph_.has_value();
    }
    // Called after engineLock_ is released, so the handler can call back into code that takes it.
    if (armed && onReArmed)
        onReArmed(reArmed);
}

} // namespace velnor

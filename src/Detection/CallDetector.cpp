/*
 * A repeating timer starts a tick, which chooses the processes to look at, has their window titles
 * read on the background executor and carries the result back to check(). There window and tab
 * candidates are gathered, the microphone candidate is used when there are none, and at most one
 * call goes to apply(). apply() compares it with the active call, fires the callbacks, and lets a
 * call end only after it has stayed missing for a while. The detector's state has no lock: it is
 * touched on the main executor, and the background step never dereferences the detector.
 */
#include "Detection/CallDetector.hpp"

#include "Detection/MeetingRules.hpp"
#include "Platform/AccessibilityWindows.hpp"
#include "Platform/NSWorkspaceLike.hpp"
#include "Services/Log/VelLog.hpp"

#include <algorithm>
#include <memory>

namespace velnor {

namespace {

// The pointer leads into `apps`, so the caller must keep that vector alive and unchanged while
// using it. Applications without a bundle identifier never match.
const RunningAppLike* firstRunning(const std::vector<RunningAppLike>& apps, const std::string& bundleID) {
    const auto it = std::ranges::find_if(
        apps, [&](const RunningAppLike& app) { return app.bundleIdentifier == bundleID; });
    return it == apps.end() ? nullptr : &*it;
}

void logEvent(std::string_view event, VelLog::Context context) {
    VelLog::info(VelLog::Category::system, event, std::move(context));
}

} // namespace

CallDetector::CallDetector(Dependencies deps)
    : CallDetector(deps, Timing{}) {}

// Discord is watched only once setWatched() turns it on. A service absent from the map counts as
// unwatched.
CallDetector::CallDetector(Dependencies deps, Timing timing)
    : deps_(deps)
    , timing_(timing)
    , logger_("com.velnor.app", "CallDetector", deps.logSink)
    , watched_{{CallService::zoom, true},
               {CallService::telemost, true},
               {CallService::meet, true},
               {CallService::teams, true},
               {CallService::discord, false}} {}

bool CallDetector::isWatched(CallService service) const {
    const auto it = watched_.find(service);
    return it != watched_.end() && it->second;
}

// False for an identifier that belongs to no native meeting application, whatever the service
// settings are.
bool CallDetector::isWatched(const std::string& bundleID) const {
    const auto native = nativeForProcessBundleID(bundleID);
    return native && isWatched(native->service);
}

std::optional<DetectedCall> CallDetector::detectBrowserCall(const BrowserTab& tab) const {
    // The qualified name is needed because this member hides the free function. The callback reads
    // watched_ at the time of the call, so a changed setting takes effect on the next tab.
    return velnor::detectBrowserCall(
        tab, TabContext{[this](CallService s) { return isWatched(s); }, browserMicBundleIDs_});
}

void CallDetector::start() {
    if (timer_) {
        return;
    }
    logger_.log("starting — interval=%fs grace=%fs tabGrace=%fs", toSeconds(timing_.checkInterval),
                toSeconds(timing_.graceSeconds), toSeconds(timing_.tabGraceSeconds));
    scheduleTick();
}

void CallDetector::stop() {
    timer_.cancel();
    // The empty handle makes isRunning() false, which start() needs to arm a new timer and which
    // makes a window read still under way drop its result.
    timer_ = TimerHandle();
    logger_.log("stopped");
}

void CallDetector::scheduleTick() {
    // A repeating timer: each firing arms the next one before it ticks.
    timer_ = deps_.main.postAfter(timing_.checkInterval, [weak = lifetime_.weak()] {
        if (auto* self = weak.get(); self && self->timer_) {
            // Arming first lets a stop() made during the tick cancel the new timer; armed
            // afterwards, it would bring a stopped detector back to life.
            self->scheduleTick();
            self->tick();
        }
    });
}

void CallDetector::tick() {
    if (tickInFlight_) {
        return; // the previous read still runs: skip, never queue
    }
    tickInFlight_ = true;
    const bool axOK = deps_.accessibility.isProcessTrusted();
    // Without the permission nothing is read, and check() then treats every window as unreadable
    // rather than absent.
    auto pids = axOK ? pidsToRead(deps_.workspace) : std::vector<std::int32_t>{};
    const bool posted =
        deps_.background.post([deps = deps_, pids = std::move(pids), axOK, weak = lifetime_.weak()] {
            // Shared and constant, so the map can pass from the background task to the main one
            // and into the copyable reader without copying the titles.
            auto reads = std::make_shared<const std::map<std::int32_t, WindowRead>>(
                readWindowTitles(deps.accessibility, pids));
            deps.main.post([deps, reads, axOK, weak] {
                auto* self = weak.get();
                if (!self) {
                    return;
                }
                self->tickInFlight_ = false;
                if (!self->timer_) {
                    return; // stopped while reading
                }
                const WindowReader reader = [reads](std::int32_t pid) {
                    const auto it = reads->find(pid);
                    // A process that was not in the list, such as one launched during the read,
                    // counts as unreadable, so its missing entry is not taken for a missing
                    // window.
                    return it == reads->end() ? WindowRead::failed() : it->second;
                };
                self->check(deps.clock.now(), deps.workspace, reader, deps.tabProvider, axOK);
            });
        });
    if (!posted) {
        // No task will come back to clear the flag, and every later tick would be skipped.
        tickInFlight_ = false;
    }
}

std::vector<std::int32_t> CallDetector::pidsToRead(const NSWorkspaceLike& workspace) const {
    std::set<std::string> wanted;
    for (const auto& native : nativeSpecs()) {
        if (isWatched(native.service)) {
            wanted.insert(native.bundleID);
        }
    }
    // guardedMicCandidate() checks this application's windows, so its titles must be among those
    // read.
    if (micCandidate_) {
        wanted.insert(micCandidate_->bundleID);
    }
    std::vector<std::int32_t> pids;
    for (const auto& app : workspace.runningApps()) {
        if (app.bundleIdentifier && wanted.contains(*app.bundleIdentifier)) {
            pids.push_back(app.processIdentifier);
        }
    }
    return pids;
}

std::set<std::string> CallDetector::prioritizedBrowsers() const {
    auto out = browserMicBundleIDs_;
    if (activeCall_ && activeCall_->source == Source::tab) {
        out.insert(activeCall_->bundleID);
    }
    return out;
}

// The order of steps matters: browsers are prioritized before their tabs are asked for, and health
// is reported before apply() can announce a call.
void CallDetector::check(Date now, const NSWorkspaceLike& workspace, const WindowReader& windowReader,
                         BrowserTabProviding& browserTabProvider, bool accessibilityTrusted) {
    const bool axOK = accessibilityTrusted;
    const WindowReader reader = [&](std::int32_t pid) {
        return axOK ? windowReader(pid) : WindowRead::failed();
    };

    browserTabProvider.prioritize(prioritizedBrowsers());
    const auto findings = findCandidates(workspace, reader, browserTabProvider);

    std::optional<DetectedCall> chosen;
    if (!findings.candidates.empty()) {
        const auto same = activeCall_
                              ? std::ranges::find_if(findings.candidates,
                                                     [&](const DetectedCall& c) {
                                                         return c.identity() == activeCall_->identity();
                                                     })
                              : findings.candidates.end();
        // The active call wins while it is still among the candidates, so a second meeting does
        // not take over. Otherwise the first is taken, and native windows come before tabs: with a
        // tab call active, a newly found meeting window changes nothing until the tab is gone.
        chosen = same != findings.candidates.end() ? *same : findings.candidates.front();
        // Window or tab evidence restarts the microphone-only time limit and lifts an earlier ban.
        clearMicOnly();
    } else {
        chosen = guardedMicCandidate(now, axOK, workspace, reader);
    }

    DetectionHealth health{!axOK, browserTabProvider.automationDenied(),
                           browserTabProvider.automationConsentNeeded()};
    if (health != health_) {
        health_ = health;
        if (onDetectionHealthChanged) {
            onDetectionHealthChanged(health_);
        }
    }

    logSummaryIfDue(now, axOK, findings.tabCount);
    apply(now, std::move(chosen), axOK, findings.unreadable);
}

CallDetector::Findings CallDetector::findCandidates(const NSWorkspaceLike& workspace,
                                                    const WindowReader& reader,
                                                    BrowserTabProviding& provider) const {
    Findings findings;
    const auto apps = workspace.runningApps();
    for (const auto& native : nativeSpecs()) {
        if (!isWatched(native.service)) {
            continue;
        }
        const auto* app = firstRunning(apps, native.bundleID);
        if (!app) {
            continue;
        }
        const auto read = reader(app->processIdentifier);
        if (read.unreadable) {
            // Kept apart from "no meeting window", because apply() holds an active call whose
            // window could not be read.
            findings.unreadable.insert(native.bundleID);
            continue;
        }
        if (std::ranges::any_of(read.titles,
                                [&](const std::string& title) { return native.titleMatches(title); })) {
            findings.candidates.push_back(DetectedCall{std::string(displayName(native.service)),
                                                       native.bundleID, std::nullopt, Source::window});
        }
    }
    // Discord is left out, so watching it alone neither asks for tabs nor schedules their refresh.
    const bool anyBrowserService = isWatched(CallService::zoom) || isWatched(CallService::telemost) ||
                                   isWatched(CallService::meet) || isWatched(CallService::teams);
    if (anyBrowserService) {
        const auto tabs = provider.tabs(apps);
        findings.tabCount = tabs.size();
        for (const auto& tab : tabs) {
            if (auto call = detectBrowserCall(tab)) {
                findings.candidates.push_back(std::move(*call));
            }
        }
    }
    return findings;
}

void CallDetector::clearMicOnly() {
    micOnlySince_.reset();
    micOnlyIdentity_.reset();
    micOnlyCappedIdentity_.reset();
    micNoWindowTicks_ = 0;
}

// Lets the microphone candidate through unless its application has shown no windows for three
// readable ticks in a row or it has been the only evidence for too long. Called only when no
// window or tab candidate exists.
std::optional<DetectedCall> CallDetector::guardedMicCandidate(Date now, bool axOK,
                                                              const NSWorkspaceLike& workspace,
                                                              const WindowReader& reader) {
    // Only native meeting applications: a browser on the microphone is evidence for its tabs only.
    if (!micCandidate_ || !isWatched(micCandidate_->bundleID)) {
        clearMicOnly();
        return std::nullopt;
    }
    const auto identity = micCandidate_->identity();
    // After the time limit the same identity stays banned until the candidate goes away, another
    // one replaces it, or window or tab evidence appears.
    if (micOnlyCappedIdentity_ == identity) {
        return std::nullopt;
    }
    micOnlyCappedIdentity_.reset();
    if (micOnlyIdentity_ != identity) {
        micNoWindowTicks_ = 0;
    }
    if (!micOnlySince_ || micOnlyIdentity_ != identity) {
        micOnlySince_ = now;
        micOnlyIdentity_ = identity;
    }

    if (axOK) {
        const auto apps = workspace.runningApps();
        const auto* app = firstRunning(apps, micCandidate_->bundleID);
        // An application that is not running counts as one without windows. An unreadable one
        // neither raises nor resets the count below.
        const auto read = app ? reader(app->processIdentifier) : WindowRead::of({});
        if (!read.unreadable) {
            if (!read.titles.empty()) {
                // Two empty reads are tolerated and the third drops the candidate. The count is
                // kept after that, so the candidate stays dropped until a title is seen or the
                // microphone-only state is cleared.
                micNoWindowTicks_ = 0;
            } else if (++micNoWindowTicks_ > 2) {
                logger_.log("mic-only candidate dropped: %s has no visible windows", micCandidate_->appName);
                logEvent("callMicDropped", {{"app", micCandidate_->appName}, {"why", "noWindows"}});
                micOnlySince_.reset();
                return std::nullopt;
            }
        }
    }

    // This limit also applies without accessibility permission, when the window check above cannot
    // run. By default it is four hours.
    if (micOnlySince_ && now - *micOnlySince_ >= timing_.micOnlyMaxDuration) {
        logger_.error("mic-only candidate force-dropped after %fs cap: %s",
                      toSeconds(timing_.micOnlyMaxDuration), micCandidate_->appName);
        logEvent("callMicDropped", {{"app", micCandidate_->appName}, {"why", "cap"}});
        micOnlySince_.reset();
        micOnlyIdentity_.reset();
        micOnlyCappedIdentity_ = identity;
        return std::nullopt;
    }
    return micCandidate_;
}

// Only window calls can be blind: tabs and the microphone do not depend on reading windows.
bool CallDetector::isBlind(const DetectedCall& call, bool axOK,
                           const std::set<std::string>& unreadable) const {
    return call.source == Source::window && (!axOK || unreadable.contains(call.bundleID));
}

void CallDetector::resetMissing() {
    missingSince_.reset();
    emptyTicks_ = 0;
    blindTicks_ = 0;
}

void CallDetector::logSummaryIfDue(Date now, bool axOK, std::size_t tabCount) {
    ++summaryTicks_;
    if (!summaryStartedAt_) {
        summaryStartedAt_ = now;
        // The first call only opens the period and is not counted. With ticks exactly 5 s apart,
        // the summary 60 s later reports 12.
        summaryTicks_ = 0;
        return;
    }
    if (now - *summaryStartedAt_ >= std::chrono::seconds(60)) {
        logEvent("callDetectorSummary", {{"ticks", std::to_string(summaryTicks_)},
                                         {"active", activeCall_ ? activeCall_->appName : "none"},
                                         {"mic", micCandidate_ ? micCandidate_->appName : "none"},
                                         {"axOK", axOK ? "1" : "0"},
                                         {"tabs", std::to_string(tabCount)}});
        summaryStartedAt_ = now;
        summaryTicks_ = 0;
    }
}

// Without an active call a candidate starts one at once. With one, the candidate either confirms
// it or replaces it, and no candidate means the call is held or counted as missing.
void CallDetector::apply(Date now, std::optional<DetectedCall> candidate, bool axOK,
                         const std::set<std::string>& unreadable) {
    if (!activeCall_) {
        resetMissing();
        if (candidate) {
            activeCall_ = std::move(candidate);
            logger_.log("call started: %s (%s) source=%s", activeCall_->appName, activeCall_->bundleID,
                        toString(activeCall_->source));
            logEvent("callDetected", {{"app", activeCall_->appName},
                                      {"source", std::string(toString(activeCall_->source))},
                                      {"id", activeCall_->logDescription()}});
            if (onCallStarted) {
                onCallStarted(*activeCall_);
            }
        }
        return;
    }
    if (candidate) {
        if (candidate->identity() != activeCall_->identity()) {
            activeCall_ = std::move(candidate);
            resetMissing();
            logger_.log("call identity changed → %s", activeCall_->appName);
            logEvent("callIdentityChanged", {{"app", activeCall_->appName},
                                             {"source", std::string(toString(activeCall_->source))},
                                             {"id", activeCall_->logDescription()}});
            // A replacement is announced as a start with no onCallEnded before it, so the receiver
            // must accept two starts in a row.
            if (onCallStarted) {
                onCallStarted(*activeCall_);
            }
            return;
        }
        // Same identity, but the stored call is still replaced so that its other details stay
        // current.
        activeCall_ = std::move(candidate);
        if (missingSince_) {
            logEvent("callReappeared",
                     {{"app", activeCall_->appName}, {"emptyTicks", std::to_string(emptyTicks_)}});
        }
        resetMissing();
        return;
    }
    if (isBlind(*activeCall_, axOK, unreadable)) {
        if (++blindTicks_ == 1) {
            logEvent("callDetectorHold",
                     {{"app", activeCall_->appName}, {"why", axOK ? "unreadable" : "noAccessibility"}});
        }
        // Blind ticks 1 to 18 hold the call, about 90 s at the default interval; from the 19th on,
        // each counts as missing. Held ticks do not raise emptyTicks_, but a grace period already
        // started keeps running.
        if (blindTicks_ <= maxBlindTicks) {
            return; // no evidence either way: hold the call
        }
    } else {
        blindTicks_ = 0;
    }
    markMissing(now);
}

void CallDetector::markMissing(Date now) {
    ++emptyTicks_;
    if (!missingSince_) {
        missingSince_ = now;
        logger_.log("call disappeared — grace period started");
        logEvent("callMissing",
                 {{"app", activeCall_->appName}, {"source", std::string(toString(activeCall_->source))}});
    }
    // Both conditions must hold. With the defaults and ticks 5 s apart, a window call first missed
    // at 0 s ends at 20 s, on the fifth empty tick, and a tab call at 30 s, on the seventh. The
    // tick minimum keeps one long gap between two ticks from ending a call.
    const auto grace = activeCall_->source == Source::tab ? timing_.tabGraceSeconds : timing_.graceSeconds;
    if (emptyTicks_ >= timing_.minEmptyTicks && now - *missingSince_ >= grace) {
        logger_.log("call ended (grace expired)");
        logEvent("callEnded", {{"app", activeCall_->appName}, {"emptyTicks", std::to_string(emptyTicks_)}});
        lastEndedCall_ = std::move(activeCall_);
        // A moved-from optional still holds a value, so without this reset the call would go on
        // counting as active.
        activeCall_.reset();
        resetMissing();
        // Comes last, so the receiver already finds activeCall() empty and the finished call in
        // lastEndedCall().
        if (onCallEnded) {
            onCallEnded();
        }
    }
}

} // namespace velnor

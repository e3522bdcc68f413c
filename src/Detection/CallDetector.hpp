#pragma once

// Notices that the user is in an online meeting and that it has ended, from native meeting windows,
// browser tabs and, failing both, a meeting application using the microphone. Lives on the main
// executor; only the blocking window read of a tick runs elsewhere.

#include "Detection/BrowserTabProviding.hpp"
#include "Detection/CallService.hpp"
#include "Detection/DetectedCall.hpp"
#include "Support/Clock.hpp"
#include "Support/Executor.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/SystemLog.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velnor {

class AccessibilityWindows;
class NSWorkspaceLike;

class CallDetector {
public:
    // The detector's vocabulary, under the names its callers use.
    using Source = CallSource;
    using DetectedCall = velnor::DetectedCall;
    using BrowserTab = velnor::BrowserTab;
    using WindowRead = velnor::WindowRead;
    using DetectionHealth = velnor::DetectionHealth;
    using WindowReader = std::function<WindowRead(std::int32_t pid)>;

    // All of these outlive the detector: a window read may still be running when it is destroyed.
    struct Dependencies {
        Executor& main;
        Executor& background; // runs the blocking window reads
        Clock& clock;
        NSWorkspaceLike& workspace;
        AccessibilityWindows& accessibility;
        BrowserTabProviding& tabProvider;
        LogSink* logSink = nullptr; // null: the process default
    };

    struct Timing {
        Duration checkInterval = std::chrono::seconds(5);
        Duration graceSeconds = std::chrono::seconds(20);
        Duration tabGraceSeconds = std::chrono::seconds(30);
        int minEmptyTicks = 3;
        Duration micOnlyMaxDuration = std::chrono::hours(4);
    };

    // A window call whose window cannot be read is held this many ticks before it counts as missing.
    static constexpr int maxBlindTicks = 18;

    explicit CallDetector(Dependencies deps);
    CallDetector(Dependencies deps, Timing timing);
    CallDetector(const CallDetector&) = delete;
    CallDetector& operator=(const CallDetector&) = delete;

    std::function<void(const DetectedCall&)> onCallStarted; // also on a change of identity
    std::function<void()> onCallEnded;
    std::function<void(const DetectionHealth&)> onDetectionHealthChanged;

    void start();
    void stop();
    bool isRunning() const { return static_cast<bool>(timer_); }

    // One decision step on the given inputs; the timer calls it once per tick.
    void check(Date now, const NSWorkspaceLike& workspace, const WindowReader& windowReader,
               BrowserTabProviding& browserTabProvider, bool accessibilityTrusted);

    const std::optional<DetectedCall>& activeCall() const { return activeCall_; }
    const std::optional<DetectedCall>& lastEndedCall() const { return lastEndedCall_; }
    const DetectionHealth& health() const { return health_; }
    int emptyTicks() const { return emptyTicks_; }

    // Set by the application from the microphone monitor and the settings.
    void setMicCandidate(std::optional<DetectedCall> candidate) { micCandidate_ = std::move(candidate); }
    void setBrowserMicBundleIDs(std::set<std::string> ids) { browserMicBundleIDs_ = std::move(ids); }
    const std::set<std::string>& browserMicBundleIDs() const { return browserMicBundleIDs_; }
    void setWatched(CallService service, bool watched) { watched_[service] = watched; }
    bool isWatched(CallService service) const;

    std::optional<DetectedCall> detectBrowserCall(const BrowserTab& tab) const;

private:
    struct Findings {
        std::vector<DetectedCall> candidates;
        std::set<std::string> unreadable;
        std::size_t tabCount = 0;
    };

    void scheduleTick();
    void tick();
    std::vector<std::int32_t> pidsToRead(const NSWorkspaceLike& workspace) const;
    bool isWatched(const std::string& bundleID) const;
    std::set<std::string> prioritizedBrowsers() const;
    Findings findCandidates(const NSWorkspaceLike& workspace, const WindowReader& reader,
                            BrowserTabProviding& provider) const;
    std::optional<DetectedCall> guardedMicCandidate(Date now, bool axOK, const NSWorkspaceLike& workspace,
                                                    const WindowReader& reader);
    bool isBlind(const DetectedCall& call, bool axOK, const std::set<std::string>& unreadable) const;
    void clearMicOnly();
    void resetMissing();
    void logSummaryIfDue(Date now, bool axOK, std::size_t tabCount);
    void apply(Date now, std::optional<DetectedCall> candidate, bool axOK,
               const std::set<std::string>& unreadable);
    void markMissing(Date now);

    Dependencies deps_;
    Timing timing_;
    SystemLog logger_;
    std::map<CallService, bool> watched_;
    DetectionHealth health_;
    std::optional<DetectedCall> micCandidate_;
    std::set<std::string> browserMicBundleIDs_;
    std::optional<DetectedCall> activeCall_;
    std::optional<DetectedCall> lastEndedCall_;
    TimerHandle timer_;
    std::optional<Date> missingSince_;
    int emptyTicks_ = 0;
    int blindTicks_ = 0;
    std::optional<Date> micOnlySince_;
    std::optional<std::string> micOnlyIdentity_;
    int micNoWindowTicks_ = 0;
    std::optional<std::string> micOnlyCappedIdentity_;
    std::optional<Date> summaryStartedAt_;
    int summaryTicks_ = 0;
    bool tickInFlight_ = false;
    LifetimeToken<CallDetector> lifetime_{this};
};

} // namespace velnor

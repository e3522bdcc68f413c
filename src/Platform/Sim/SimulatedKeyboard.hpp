#pragma once

#include "Platform/KeyEventTaps.hpp"
#include "Platform/KeyboardWatchers.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velnor::sim {

// The session's keyboard as the taps see it. A posted event goes through every enabled tap whose mask
// takes it, newest tap first (ours and other processes'), each callback run on its own tap's thread
// while the keyboard waits for the answer; what no active tap drops reaches the focused application,
// which keeps what it received. A test can switch our taps off (with or without the system's notice),
// lose an event on its way, withdraw this process's trust and make tap creation fail. As the system's
// watchers list it shows the live taps, the applications a test names and the secure-input state.
class SimulatedKeyboard final : public KeyEventTaps, public KeyboardWatchers {
public:
    // A tap as the system's tap list shows it.
    struct TapRecord {
        std::int32_t pid = 0;
        std::uint64_t eventsOfInterest = 0;
        bool listenOnly = false;
        bool enabled = false;
        bool operator==(const TapRecord&) const = default;
    };

    // `ownPid` is the id our own taps and our own posted events carry; 0: this process's.
    explicit SimulatedKeyboard(std::int32_t ownPid = 0);
    ~SimulatedKeyboard() override;
    SimulatedKeyboard(const SimulatedKeyboard&) = delete;
    SimulatedKeyboard& operator=(const SimulatedKeyboard&) = delete;

    std::shared_ptr<KeyEventTap> create(std::uint64_t eventMask, Callback callback) override;
    bool isProcessTrusted() const override;
    std::int32_t ownProcessId() const override { return ownPid_; }

    // Another process's tap, enabled, running its callback on a thread of its own; a listen-only tap
    // sees events but cannot drop them.
    void addProcessTap(std::int32_t pid, std::uint64_t eventMask, Callback callback, bool listenOnly = false);
    // The user withdraws (or gives back) this process's Accessibility trust. Taps already made keep
    // running, as on the real system.
    void setTrusted(bool trusted);
    // The next `count` creations fail as for an untrusted process.
    void failCreations(int count);

    // Hands the event to the taps; true when the focused application received it.
    bool post(const KeyTapEvent& event);
    bool keyDown(std::int64_t keyCode, std::uint64_t flags = 0, bool autorepeat = false,
                 std::int32_t pid = 0);
    bool keyUp(std::int64_t keyCode, std::uint64_t flags = 0, std::int32_t pid = 0);
    bool flagsChanged(std::int64_t keyCode, std::uint64_t flags, std::int32_t pid = 0);
    // The next posted event vanishes before any tap or application sees it (a lost key-up).
    void loseNextEvent();

    // The system switches our taps off and tells each with `notice` (tapDisabledByTimeout or
    // tapDisabledByUserInput); or switches them off without a word.
    void disableOwnTaps(std::uint32_t notice);
    void disableOwnTapsSilently();
    // Whether our newest live tap is enabled; false without one.
    bool ownTapEnabled() const;
    // How many taps we created that are still live.
    std::size_t liveOwnTaps() const;

    // What the focused application received, in order.
    std::vector<KeyTapEvent> received() const;
    void clearReceived();

    // The live taps, newest first.
    std::vector<TapRecord> tapList() const;

    // Waits until every tap's thread has run what was handed to it so far.
    void settle();

    // KeyboardWatchers: the live taps as the system lists them (none after failTapList()), the named
    // processes and the secure-input state.
    std::optional<std::vector<EventTapRecord>> eventTaps() const override;
    std::optional<RunningApplicationName> runningApplication(std::int32_t pid) const override;
    std::optional<std::string> processPath(std::int32_t pid) const override;
    SecureInputState secureInput() const override;
    // A running process: its application (none for a plain process) and its executable's path.
    void addApplication(std::int32_t pid, std::optional<RunningApplicationName> application,
                        std::optional<std::string> path);
    void failTapList();
    void setSecureInput(SecureInputState state);

private:
    class Tap;
    std::vector<std::shared_ptr<Tap>> liveTaps() const;

    const std::int32_t ownPid_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Tap>> taps_; // newest first
    std::vector<KeyTapEvent> received_;
    bool trusted_ = true;
    int failCreations_ = 0;
    bool loseNext_ = false;
    struct Process {
        std::optional<RunningApplicationName> application;
        std::optional<std::string> path;
    };
    std::map<std::int32_t, Process> processes_;
    bool tapListFails_ = false;
    SecureInputState secureInput_;
};

} // namespace velnor::sim

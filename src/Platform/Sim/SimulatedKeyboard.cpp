/*
 * Passes simulated key events through a chain of event taps, newest first, and records those that
 * get to the end. Each tap's callback runs on the executor it is attached to while the posting
 * thread waits for the verdict, so events must not be posted from a thread that such an executor
 * needs. The keyboard and each tap have their own mutex. The keyboard's may be held while a tap's
 * is taken, so a tap must not call into the keyboard with its own held.
 */
#include "Platform/Sim/SimulatedKeyboard.hpp"

#include "Support/SerialQueue.hpp"

#include <algorithm>
#include <future>
#include <optional>
#include <unistd.h>
#include <utility>

namespace velnor::sim {

// One event tap, ours or another process's. It starts disabled and without a loop, and gets key
// events only after attach() and setEnabled(true). Invalidation is final: both calls do nothing
// afterwards. It has to be owned by a shared_ptr, as deliver() takes a reference to itself.
class SimulatedKeyboard::Tap final : public KeyEventTap, public std::enable_shared_from_this<Tap> {
public:
    Tap(std::int32_t pid, std::uint64_t mask, Callback callback, bool listenOnly)
        : pid(pid)
        , mask(mask)
        , listenOnly(listenOnly)
        , callback_(std::move(callback)) {}

    ~Tap() override {
        invalidate();
        // Let go here because mutex_ and callback_ are declared later and would otherwise be
        // destroyed before the queue whose work uses them.
        ownThread.reset();
    }

    // The loop is borrowed, so it must outlive the tap or the tap must be invalidated first.
    void attach(Executor& loop) override {
        std::lock_guard lock(mutex_);
        if (!invalid_)
            loop_ = &loop;
    }
    void setEnabled(bool enabled) override {
        std::lock_guard lock(mutex_);
        if (!invalid_)
            enabled_ = enabled;
    }
    bool isEnabled() const override {
        std::lock_guard lock(mutex_);
        return enabled_;
    }
    void invalidate() override {
        std::lock_guard lock(mutex_);
        invalid_ = true;
        enabled_ = false;
        loop_ = nullptr;
    }
    bool isLive() const {
        std::lock_guard lock(mutex_);
        return !invalid_;
    }

    // Runs the callback on the tap's thread and waits for its answer; none when the tap is off, does
    // not take the event, or its thread has gone.
    std::optional<TapVerdict> deliver(const KeyTapEvent& event, bool notice) {
        auto answer = std::make_shared<std::promise<TapVerdict>>();
        auto future = answer->get_future();
        {
            std::lock_guard lock(mutex_);
            // A notice skips the enabled and mask tests, since it goes to a tap that has just been
            // turned off; it still needs a valid tap with a loop.
            if (invalid_ || !loop_ || (!notice && (!enabled_ || !(mask & KeyEventType::maskBit(event.type)))))
                return std::nullopt;
            // Posted under mutex_ so that invalidate() cannot clear loop_ between the test and its
            // use. The executor must queue the work, not run it in place, or a callback using this
            // tap would lock mutex_ twice. The captured self keeps the tap and its callback alive
            // until then.
            const bool posted = loop_->post(
                [self = shared_from_this(), event, answer] { answer->set_value(self->callback_(event)); });
            if (!posted)
                return std::nullopt;
        }
        try {
            return future.get();
        } catch (const std::future_error&) {
            return std::nullopt; // the thread went before it ran the callback
        }
    }

    // Waits until the tap's thread has run everything handed to it before.
    void settle() {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        {
            std::lock_guard lock(mutex_);
            // Works for a disabled tap too, since only the loop matters here; a tap without one
            // has nothing to wait for.
            if (!loop_ || !loop_->post([done] { done->set_value(); }))
                return;
        }
        try {
            future.get();
        } catch (const std::future_error&) {
        }
    }

    const std::int32_t pid;
    const std::uint64_t mask;
    const bool listenOnly;
    std::unique_ptr<SerialQueue> ownThread; // other processes' taps

private:
    mutable std::mutex mutex_;
    Callback callback_;
    Executor* loop_ = nullptr;
    bool enabled_ = false;
    bool invalid_ = false;
};

SimulatedKeyboard::SimulatedKeyboard(std::int32_t ownPid)
    : ownPid_(ownPid != 0 ? ownPid : static_cast<std::int32_t>(::getpid())) {}

SimulatedKeyboard::~SimulatedKeyboard() {
    // Owners may hold their taps longer than the keyboard lives; once invalidated, such taps take
    // no further events.
    for (const auto& tap : liveTaps())
        tap->invalidate();
}

std::shared_ptr<KeyEventTap> SimulatedKeyboard::create(std::uint64_t eventMask, Callback callback) {
    std::lock_guard lock(mutex_);
    // Tested before the failure count, so an attempt without trust does not use up one of the
    // failures set by failCreations().
    if (!trusted_)
        return nullptr;
    if (failCreations_ > 0) {
        --failCreations_;
        return nullptr;
    }
    auto tap = std::make_shared<Tap>(ownPid_, eventMask, std::move(callback), false);
    // Inserted in front, which makes the newest tap the first to see an event.
    taps_.insert(taps_.begin(), tap);
    return tap;
}

bool SimulatedKeyboard::isProcessTrusted() const {
    std::lock_guard lock(mutex_);
    return trusted_;
}

// Depends on neither trust nor the failure count. The tap is attached and enabled before it joins
// the list, so no event finds it half set up.
void SimulatedKeyboard::addProcessTap(std::int32_t pid, std::uint64_t eventMask, Callback callback,
                                      bool listenOnly) {
    auto tap = std::make_shared<Tap>(pid, eventMask, std::move(callback), listenOnly);
    tap->ownThread = std::make_unique<SerialQueue>("sim.keyboard.tap." + std::to_string(pid));
    tap->attach(*tap->ownThread);
    tap->setEnabled(true);
    std::lock_guard lock(mutex_);
    taps_.insert(taps_.begin(), std::move(tap));
}

void SimulatedKeyboard::setTrusted(bool trusted) {
    std::lock_guard lock(mutex_);
    trusted_ = trusted;
}

void SimulatedKeyboard::failCreations(int count) {
    std::lock_guard lock(mutex_);
    failCreations_ = count;
}

// Copies the live taps so that callers can wait on callbacks without holding mutex_. Invalidated
// taps are skipped here, not removed from taps_.
std::vector<std::shared_ptr<SimulatedKeyboard::Tap>> SimulatedKeyboard::liveTaps() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Tap>> live;
    for (const auto& tap : taps_)
        if (tap->isLive())
            live.push_back(tap);
    return live;
}

bool SimulatedKeyboard::post(const KeyTapEvent& event) {
    {
        std::lock_guard lock(mutex_);
        // A lost event uses up the flag and reaches neither the taps nor received_; false is also
        // the answer for a swallowed one.
        if (std::exchange(loseNext_, false))
            return false;
    }
    for (const auto& tap : liveTaps()) {
        const auto verdict = tap->deliver(event, false);
        // A tap that is off or does not want the event gives no verdict, which does not equal
        // swallow, so the event moves on. With two taps, a swallow by the newer one means the
        // older never sees the event, unless the newer only listens.
        if (verdict == TapVerdict::swallow && !tap->listenOnly)
            return false;
    }
    std::lock_guard lock(mutex_);
    received_.push_back(event);
    return true;
}

bool SimulatedKeyboard::keyDown(std::int64_t keyCode, std::uint64_t flags, bool autorepeat,
                                std::int32_t pid) {
    return post({KeyEventType::keyDown, keyCode, flags, autorepeat, pid});
}

bool SimulatedKeyboard::keyUp(std::int64_t keyCode, std::uint64_t flags, std::int32_t pid) {
    return post({KeyEventType::keyUp, keyCode, flags, false, pid});
}

bool SimulatedKeyboard::flagsChanged(std::int64_t keyCode, std::uint64_t flags, std::int32_t pid) {
    return post({KeyEventType::flagsChanged, keyCode, flags, false, pid});
}

void SimulatedKeyboard::loseNextEvent() {
    std::lock_guard lock(mutex_);
    loseNext_ = true;
}

// Turns each enabled tap of ours off first and then waits while its callback handles the notice,
// so a callback that enables the tap again has done so on return. Taps already off get no notice.
void SimulatedKeyboard::disableOwnTaps(std::uint32_t notice) {
    for (const auto& tap : liveTaps())
        if (tap->pid == ownPid_ && tap->isEnabled()) {
            tap->setEnabled(false);
            tap->deliver({.type = notice}, true);
        }
}

void SimulatedKeyboard::disableOwnTapsSilently() {
    for (const auto& tap : liveTaps())
        if (tap->pid == ownPid_)
            tap->setEnabled(false);
}

// Reports the newest live tap of ours only: a fresh one not yet enabled gives false even if an
// older one is on.
bool SimulatedKeyboard::ownTapEnabled() const {
    for (const auto& tap : liveTaps())
        if (tap->pid == ownPid_)
            return tap->isEnabled();
    return false;
}

std::size_t SimulatedKeyboard::liveOwnTaps() const {
    const auto live = liveTaps();
    return std::ranges::count_if(live, [&](const auto& tap) { return tap->pid == ownPid_; });
}

std::vector<KeyTapEvent> SimulatedKeyboard::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

void SimulatedKeyboard::clearReceived() {
    std::lock_guard lock(mutex_);
    received_.clear();
}

std::optional<std::vector<EventTapRecord>> SimulatedKeyboard::eventTaps() const {
    {
        // Held for the flag alone, because tapList() takes the same mutex through liveTaps().
        std::lock_guard lock(mutex_);
        if (tapListFails_)
            return std::nullopt;
    }
    std::vector<EventTapRecord> list;
    for (const auto& tap : tapList())
        list.push_back({tap.pid, tap.eventsOfInterest, tap.listenOnly, tap.enabled});
    return list;
}

// None stands both for an unknown process and for one added without an application name.
std::optional<RunningApplicationName> SimulatedKeyboard::runningApplication(std::int32_t pid) const {
    std::lock_guard lock(mutex_);
    const auto it = processes_.find(pid);
    return it != processes_.end() ? it->second.application : std::nullopt;
}

std::optional<std::string> SimulatedKeyboard::processPath(std::int32_t pid) const {
    std::lock_guard lock(mutex_);
    const auto it = processes_.find(pid);
    return it != processes_.end() ? it->second.path : std::nullopt;
}

SecureInputState SimulatedKeyboard::secureInput() const {
    std::lock_guard lock(mutex_);
    return secureInput_;
}

void SimulatedKeyboard::addApplication(std::int32_t pid, std::optional<RunningApplicationName> application,
                                       std::optional<std::string> path) {
    std::lock_guard lock(mutex_);
    processes_[pid] = {std::move(application), std::move(path)};
}

void SimulatedKeyboard::failTapList() {
    std::lock_guard lock(mutex_);
    tapListFails_ = true;
}

void SimulatedKeyboard::setSecureInput(SecureInputState state) {
    std::lock_guard lock(mutex_);
    secureInput_ = state;
}

std::vector<SimulatedKeyboard::TapRecord> SimulatedKeyboard::tapList() const {
    std::vector<TapRecord> list;
    for (const auto& tap : liveTaps())
        list.push_back({tap->pid, tap->mask, tap->listenOnly, tap->isEnabled()});
    return list;
}

// Handles the taps one after another, so work that a later tap's callback hands to an earlier one
// may still be pending on return.
void SimulatedKeyboard::settle() {
    for (const auto& tap : liveTaps())
        tap->settle();
}

} // namespace velnor::sim

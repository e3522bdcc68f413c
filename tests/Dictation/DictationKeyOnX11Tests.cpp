/*
 * Runs DictationHotkeyMonitor on X11KeyEventTaps against an X server that the suite starts once. A
 * second client fakes key events, the taps hand them to the monitor, and its callbacks append a
 * word to a list that the tests wait on and compare. The list sits behind a mutex and a condition
 * variable, so the callbacks may come from another thread. The monitor's clock is a
 * ManualScheduler moved by hand, so a test waits for "began" before it advances the time;
 * otherwise the press could be timed from the wrong moment.
 */
#include "Dictation/DictationHotkeyMonitor.hpp"
#include "Platform/Fixtures/XServer.hpp"
#include "Platform/Host/X11KeyEventTaps.hpp"
#include "Platform/Sim/SimulatedSessionState.hpp"
#include "Platform/Sim/SimulatedSystemPower.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/Fixtures/TokenTestSupport.hpp"
#include "Support/ManualScheduler.hpp"

#define XK_MISCELLANY
#define XK_LATIN1
#include <X11/keysym.h>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

namespace velnor {
namespace {

using namespace std::chrono_literals;

// A plain client whose window has the focus, keeping the key presses it receives.
class FocusedClient {
public:
    explicit FocusedClient(const std::string& display)
        : client_(display) {
        window_ = client_.show({});
        const std::uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE;
        xcb_change_window_attributes(client_.connection(), window_, XCB_CW_EVENT_MASK, &mask);
        // X refuses the focus to a window that is not viewable, so the window is shown first. The
        // sync after it lets the server take in the requests before a test fakes its first key.
        xcb_set_input_focus(client_.connection(), XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        client_.sync();
    }

    // The keycodes of the presses that reached the window so far.
    std::vector<std::uint8_t> presses() {
        // Syncing first brings in events the server has already sent, so the poll below does not
        // stop short of them.
        client_.sync();
        while (xcb_generic_event_t* event = xcb_poll_for_event(client_.connection())) {
            // The top bit of response_type marks events made with SendEvent; masking it off leaves
            // the plain event type.
            if ((event->response_type & 0x7F) == XCB_KEY_PRESS)
                presses_.push_back(reinterpret_cast<xcb_key_press_event_t*>(event)->detail);
            // XCB hands over events allocated with malloc, and the caller has to free them.
            std::free(event);
        }
        // A copy of everything gathered since the window was made, so a second call repeats the
        // earlier presses.
        return presses_;
    }

private:
    XClient client_;
    xcb_window_t window_ = 0;
    std::vector<std::uint8_t> presses_;
};

// The server is shared by the whole suite, while the faking client, the taps and the monitor are
// made anew for each test.
class DictationKeyOnX11Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new XServer();
        ASSERT_TRUE(server->start());
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    void SetUp() override { build(server->display()); }

    // Kept apart from SetUp so that a test can rebuild everything on a server of its own. The
    // monitor is given a reference to the taps, so they have to exist first.
    void build(const std::string& display) {
        other = std::make_unique<XClient>(display);
        taps = std::make_unique<X11KeyEventTaps>(display);
        monitor = std::make_unique<DictationHotkeyMonitor>(*taps, main, power, session);
        monitor->onHoldBegan = [this] { note("began"); };
        monitor->onHoldEnded = [this] { note("ended"); };
        monitor->onHoldCancelled = [this] { note("cancelled"); };
        monitor->onToggleCombo = [this] { note("combo"); };
        monitor->onEscDiscard = [this] { note("esc"); };
        monitor->isLongSessionActive = [] { return false; };
        // Keycodes depend on the server's keyboard map, so they are looked up from the keysyms
        // rather than written as numbers.
        altR = other->keycode(XK_Alt_R);
        space = other->keycode(XK_space);
        c = other->keycode(XK_c);
        escape = other->keycode(XK_Escape);
    }
    void TearDown() override {
        // The monitor refers to the taps and therefore goes before them. Resetting an empty
        // pointer does nothing, so calling this by hand in the middle of a test does no harm.
        monitor.reset();
        taps.reset();
        other.reset();
    }

    void note(std::string what) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(what));
        changed.notify_all();
    }
    // Waits until `count` calls in all have come, then hands them over.
    std::vector<std::string> callsAfter(std::size_t count) {
        std::unique_lock lock(mutex);
        // A timeout is not an error here: after 5 s whatever has come is returned, and the
        // caller's comparison fails instead of hanging.
        changed.wait_for(lock, 5s, [&] { return calls.size() >= count; });
        // Taking the list empties it, so the next wait counts from zero, and a word that arrives
        // late shows up in the next comparison.
        return std::exchange(calls, {});
    }
    void press(std::uint8_t key) {
        other->fake(XCB_KEY_PRESS, key);
        other->sync();
    }
    void release(std::uint8_t key) {
        other->fake(XCB_KEY_RELEASE, key);
        other->sync();
    }

    static inline XServer* server = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;
    TempHome home;
    tokentest::LogCapture log{home.path() / "velnor.log"};
    // The simulated power and session are built on this scheduler, so it has to be declared before
    // them.
    ManualScheduler main;
    sim::SimulatedSystemPower power{main};
    sim::SimulatedSessionState session{main};
    std::unique_ptr<XClient> other;
    std::unique_ptr<X11KeyEventTaps> taps;
    std::unique_ptr<DictationHotkeyMonitor> monitor;
    std::uint8_t altR = 0, space = 0, c = 0, escape = 0;
};

TEST_F(DictationKeyOnX11Test, HoldsCancelsCombinationAndEscAsOnTheMac) {
    FocusedClient focused(server->display());
    ASSERT_TRUE(monitor->start());

    press(altR);
    release(altR);
    EXPECT_EQ(callsAfter(2), (std::vector<std::string>{"began", "ended"}));

    // Another key within a second makes it a shortcut; after a second it does not.
    press(altR);
    ASSERT_EQ(callsAfter(1), (std::vector<std::string>{"began"}));
    // 500 ms is inside the one-second limit, so the C press turns the hold into a shortcut. The
    // later release of the key must not add "ended".
    main.advance(500ms);
    press(c);
    release(c);
    release(altR);
    EXPECT_EQ(callsAfter(1), (std::vector<std::string>{"cancelled"}));
    press(altR);
    ASSERT_EQ(callsAfter(1), (std::vector<std::string>{"began"}));
    // 1500 ms is past the limit, so the same C press changes nothing and the release ends the hold
    // as usual.
    main.advance(1500ms);
    press(c);
    release(c);
    release(altR);
    EXPECT_EQ(callsAfter(1), (std::vector<std::string>{"ended"}));

    // The combination, once despite the repeat, and Esc during the hold.
    press(altR);
    ASSERT_EQ(callsAfter(1), (std::vector<std::string>{"began"}));
    press(space);
    // A second press with no release between stands for the keyboard's auto-repeat.
    press(space);
    release(space);
    press(escape);
    release(escape);
    release(altR);
    // Esc has already closed the hold, so releasing the key adds no "ended".
    EXPECT_EQ(callsAfter(2), (std::vector<std::string>{"combo", "esc"}));

    // Esc with no hold discards nothing; after stop the key is the window's again.
    press(escape);
    release(escape);
    monitor->stop();
    press(altR);
    release(altR);
    const auto presses = focused.presses();
    // The four holds above were kept from the window; the fifth press, made after stop, is the one
    // counted.
    EXPECT_EQ(std::ranges::count(presses, altR), 1) << "only the press after stop reaches the window";
    // A count of zero returns at once with anything left over, such as a callback from the lone
    // Esc or from the key after stop.
    EXPECT_TRUE(callsAfter(0).empty());
}

TEST_F(DictationKeyOnX11Test, AKeyAnotherClientGrabbedIsLoggedAndStillHeld) {
    // The grab has to be in place before start, because that is when the monitor's side runs into
    // it and logs it.
    ASSERT_EQ(other->grabKey(altR, 0), 0);
    ASSERT_TRUE(monitor->start());
    EXPECT_TRUE(log.mentions("another client holds key " + std::to_string(altR)));
    press(altR);
    release(altR);
    EXPECT_EQ(callsAfter(2), (std::vector<std::string>{"began", "ended"}));
    other->ungrabKey(altR, 0);
}

TEST_F(DictationKeyOnX11Test, OurOwnPostedKeysNeverStartADictation) {
    ASSERT_TRUE(monitor->start());
    // A press and a release are announced before they are faked, so the first pair is taken as our
    // own and skipped.
    taps->willPost(altR, true);
    taps->willPost(altR, false);
    press(altR);
    release(altR);
    // The user's own press that follows is the first the monitor takes.
    press(altR);
    release(altR);
    EXPECT_EQ(callsAfter(2), (std::vector<std::string>{"began", "ended"}));
}

TEST_F(DictationKeyOnX11Test, AKilledServerIsADisabledTapThatTheWatchdogTriesToEnable) {
    // This test kills its server, so it cannot use the one the suite shares.
    XServer own;
    ASSERT_TRUE(own.start());
    // Drops the objects SetUp built on the shared server. The framework calls TearDown again after
    // the body, for those built here.
    TearDown();
    build(own.display());
    ASSERT_TRUE(monitor->start());
    press(altR);
    ASSERT_EQ(callsAfter(1), (std::vector<std::string>{"began"}));
    other.reset();
    own.kill();
    // The watchdog finds the tap off, ends the hold and tries again; the server is gone for good.
    std::vector<std::string> seen;
    // The lost connection shows up in real time, while the watchdog runs on the manual clock, so
    // each round moves both: 2 s simulated and up to 250 ms real. Twenty rounds allow 40 s and 5
    // s.
    for (int tick = 0; tick < 20 && seen.empty(); ++tick) {
        main.advance(2s);
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 250ms, [&] { return !calls.empty(); });
        seen = std::exchange(calls, {});
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"ended"}));
    // Losing the server does not stop the monitor; it stays started and keeps trying.
    EXPECT_TRUE(monitor->isRunning());
    EXPECT_FALSE(log.events("dictationTapReenabled").empty());
    EXPECT_EQ(log.events("dictationTapReenabled").front().context->at("source"), "poll");
}

// Needs no server and so no fixture. Constructing the taps on an unreachable display goes through;
// the failure comes out as false from start.
TEST(DictationKeyOnX11, WithoutADisplayTheTapCannotBeMade) {
    X11KeyEventTaps taps(":65000");
    ManualScheduler main;
    sim::SimulatedSystemPower power{main};
    sim::SimulatedSessionState session{main};
    DictationHotkeyMonitor monitor(taps, main, power, session);
    EXPECT_FALSE(monitor.start());
    EXPECT_FALSE(monitor.isRunning());
}

} // namespace
} // namespace velnor

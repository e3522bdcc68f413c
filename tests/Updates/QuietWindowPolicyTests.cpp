// When an install may replace the running application: every rule at run time and at quit.

#include "Updates/QuietWindowPolicy.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using QuietWindowPolicy::Decision;
using State = QuietWindowPolicy::State;

// Runs one table of states through the policy's three questions: may an install replace the
// application now, may it do so at quit, and which trigger is named. Rows start from the same
// state and change just what they test, and where several rules apply the expected answer shows
// which one wins. The limits the rows probe are an offer age of 24 hours and 600 seconds of
// idleness, both inclusive. The clock is a fixed instant, so ages are exact to the second whenever
// the tests run.
const Date now = Date{} + 1'000'000'000s;

// An ordinary update offered two days ago, nothing busy, the screen unlocked and the user active.
State ordinary() {
    // The fields are filled by position, so a new or moved State field shifts the meaning of these
    // values. The offer is 48 hours old, past the 24 hours an ordinary update has to wait, which
    // leaves the active user as the one thing that holds back an install at run time.
    return State{now, false, false, false, false, false, false, 0, false, false, now - 48h};
}

TEST(QuietWindowPolicyTest, DecisionsAndTriggers) {
    struct Case {
        const char* name;
        std::function<void(State&)> change;
        Decision running;
        Decision atQuit;
        // Follows the run-time answer alone: it is empty when that answer is wait, even where
        // quitting would install.
        std::optional<std::string> trigger;
    };
    const Case cases[] = {
        {"user active", [](State&) {}, Decision::wait, Decision::install, std::nullopt},
        {"locked", [](State& s) { s.screenLocked = true; }, Decision::install, Decision::install, "locked"},
        {"idle 600 s", [](State& s) { s.idleSeconds = 600; }, Decision::install, Decision::install, "idle"},
        {"idle 599 s", [](State& s) { s.idleSeconds = 599.9; }, Decision::wait, Decision::install,
         std::nullopt},
        {"locked and idle",
         [](State& s) {
             // Both triggers apply; the lock is named before idleness.
             s.screenLocked = true;
             s.idleSeconds = 900;
         },
         Decision::install, Decision::install, "locked"},
        {"no first offer, revoked and urgent",
         [](State& s) {
             // Everything else here favours an install, yet without an offer date the answer stays
             // wait, also at quit.
             s.offeredAt.reset();
             s.isRevokedRollback = true;
             s.isUrgent = true;
             s.screenLocked = true;
         },
         Decision::wait, Decision::wait, std::nullopt},
        {"recording",
         [](State& s) {
             // A recording outranks even a revoked roll-back, which would otherwise install under
             // an active user. The four busy states after it block in the same way, at quit too.
             s.isRecording = true;
             s.screenLocked = true;
             s.isRevokedRollback = true;
         },
         Decision::wait, Decision::wait, std::nullopt},
        {"dictating",
         [](State& s) {
             s.isDictating = true;
             s.screenLocked = true;
             s.isUrgent = true;
         },
         Decision::wait, Decision::wait, std::nullopt},
        {"transcribing",
         [](State& s) {
             s.isTranscribing = true;
             s.idleSeconds = 10'000;
         },
         Decision::wait, Decision::wait, std::nullopt},
        {"uploads pending",
         [](State& s) {
             s.hasPendingUploads = true;
             s.screenLocked = true;
         },
         Decision::wait, Decision::wait, std::nullopt},
        {"call",
         [](State& s) {
             s.callDetected = true;
             s.screenLocked = true;
         },
         Decision::wait, Decision::wait, std::nullopt},
        {"revoked roll-back, user active, offered a minute ago",
         [](State& s) {
             // While the application runs, a revoked roll-back waits neither for the lock nor for
             // the 24 hours, but at quit an offer 60 seconds old is still too young.
             s.isRevokedRollback = true;
             s.offeredAt = now - 60s;
         },
         Decision::install, Decision::wait, "revoked"},
        {"revoked roll-back that is also urgent",
         [](State& s) {
             s.isRevokedRollback = true;
             s.isUrgent = true;
         },
         Decision::install, Decision::install, "revoked"},
        {"urgent, active",
         [](State& s) {
             // Urgency lifts the 24 hours (the offer is of this very moment) but not the need for
             // a lock or 600 idle seconds, so under an active user the install comes at quit.
             s.isUrgent = true;
             s.offeredAt = now;
         },
         Decision::wait, Decision::install, std::nullopt},
        {"urgent, idle 599 s",
         [](State& s) {
             s.isUrgent = true;
             s.offeredAt = now;
             s.idleSeconds = 599;
         },
         Decision::wait, Decision::install, std::nullopt},
        {"urgent, idle 600 s",
         [](State& s) {
             s.isUrgent = true;
             s.offeredAt = now;
             s.idleSeconds = 600;
         },
         Decision::install, Decision::install, "urgent"},
        {"urgent, locked",
         [](State& s) {
             s.isUrgent = true;
             s.offeredAt = now;
             s.screenLocked = true;
         },
         Decision::install, Decision::install, "urgent"},
        {"offered 86 399 s ago, locked",
         [](State& s) {
             // One second short of 24 hours, so the lock does not help; the next row, one second
             // older, installs.
             s.offeredAt = now - 86'399s;
             s.screenLocked = true;
         },
         Decision::wait, Decision::wait, std::nullopt},
        {"offered 86 400 s ago, locked",
         [](State& s) {
             s.offeredAt = now - 86'400s;
             s.screenLocked = true;
         },
         Decision::install, Decision::install, "locked"},
        {"offered 86 400 s ago, idle 900 s",
         [](State& s) {
             s.offeredAt = now - 86'400s;
             s.idleSeconds = 900;
         },
         Decision::install, Decision::install, "idle"},
        {"offered in the future (clock set back)",
         [](State& s) {
             // The age comes out as minus 48 hours, which counts as too young.
             s.offeredAt = now + 48h;
             s.screenLocked = true;
         },
         Decision::wait, Decision::wait, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        State state = ordinary();
        c.change(state);
        EXPECT_EQ(QuietWindowPolicy::decide(state), c.running);
        EXPECT_EQ(QuietWindowPolicy::decideOnQuit(state), c.atQuit);
        EXPECT_EQ(QuietWindowPolicy::trigger(state), c.trigger);
    }
}

} // namespace
} // namespace velnor

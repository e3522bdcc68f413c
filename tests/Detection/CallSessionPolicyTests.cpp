/*
 * Checks the decisions made around a detected call: whether a prompt may appear, and what the end
 * of a call does to a running recording. The policy is told of skips, recordings and call starts
 * and ends, and its answers depend on what it was told earlier, so the order of calls in each test
 * matters. Time is passed in by the caller, which lets the tests step over limits of minutes and
 * hours without waiting. The gate checked at the end keeps no state and answers from its arguments
 * alone.
 */
#include "Detection/CallSessionPolicy.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using Origin = CallSessionPolicy::RecordingOrigin;
using Action = CallSessionPolicy::CallEndAction;
using namespace std::chrono_literals;

// Fixed instead of read from the clock, so an offset such as t0 + 6h - 1s lands exactly on the
// intended side of a limit.
const Date t0 = Date{} + std::chrono::hours(24 * 20000); // an arbitrary 10:00

TEST(CallSessionPolicyTests, SkippedCallComesBackWithinFiveMinutesOfItsEnd) {
    CallSessionPolicy policy;
    // A skip is held per identity: it silences this application while another one may still prompt
    // at the same moment.
    policy.skip("us.zoom.xos", t0);
    EXPECT_TRUE(policy.shouldSuppressPrompt("us.zoom.xos", t0 + 20min)); // still going
    EXPECT_FALSE(policy.shouldSuppressPrompt("com.hnc.Discord", t0 + 20min));

    // The end starts the five minutes, not the skip: t0 + 33min is 3 minutes after it and still
    // quiet, t0 + 36min is 6 minutes after it and may prompt again.
    policy.callEnded("us.zoom.xos", t0 + 30min);
    EXPECT_TRUE(policy.shouldSuppressPrompt("us.zoom.xos", t0 + 33min));
    EXPECT_FALSE(policy.shouldSuppressPrompt("us.zoom.xos", t0 + 36min));
    EXPECT_TRUE(policy.skipped().empty());
}

TEST(CallSessionPolicyTests, SkipIsForgottenAfterSixHoursEvenWhileTheCallGoesOn) {
    CallSessionPolicy policy;
    policy.skip("us.zoom.xos", t0);
    // No end is ever reported here, so the age of the skip alone decides. The limit is exclusive:
    // one second before six hours still suppresses, exactly six hours does not.
    EXPECT_TRUE(policy.shouldSuppressPrompt("us.zoom.xos", t0 + 6h - 1s));
    EXPECT_FALSE(policy.shouldSuppressPrompt("us.zoom.xos", t0 + 6h));
    EXPECT_TRUE(policy.skipped().empty());

    // An end for an identity never skipped changes nothing; a new skip replaces the old entry.
    policy.callEnded("com.hnc.Discord", t0);
    policy.callEnded(std::nullopt, t0);
    EXPECT_TRUE(policy.skipped().empty());
    policy.skip("a", t0);
    policy.callEnded("a", t0 + 1min);
    policy.skip("a", t0 + 2min);
    // The second skip must not inherit the end at t0 + 1min. With that end kept, the prompt would
    // return about t0 + 6min, in the middle of the new call.
    EXPECT_EQ(policy.skipped().at("a"), (CallSessionPolicy::SkippedCall{t0 + 2min, std::nullopt}));
}

TEST(CallSessionPolicyTests, ActionOnCallEnd) {
    struct Case {
        const char* name;
        std::optional<Origin> origin;
        std::optional<std::string> ended;
        bool autoStop;
        bool recording;
        Action expected;
    };
    // The first two rows use a matching call that would otherwise stop the recording, so they show
    // that the switched-off setting and the missing recording each win over the match.
    const Case cases[] = {
        {"auto stop off", Origin::autoStarted("A"), "A", false, true, Action::ignore},
        {"not recording", Origin::autoStarted("A"), "A", true, false, Action::ignore},
        {"manual", Origin::manualStart(), "A", true, true, Action::keepAndNotify},
        {"unknown origin", std::nullopt, "A", true, true, Action::keepAndNotify},
        {"auto, other call", Origin::autoStarted("A"), "B", true, true, Action::ignore},
        {"auto, its call", Origin::autoStarted("A"), "A", true, true, Action::stop},
        {"auto, no identity", Origin::autoStarted("A"), std::nullopt, true, true, Action::stop},
        {"prompt, other call", Origin::prompted("A"), "B", true, true, Action::ignore},
        {"prompt without identity", Origin::prompted(std::nullopt), "B", true, true, Action::stop},
    };
    for (const auto& c : cases) {
        CallSessionPolicy policy;
        // Without an origin the policy is not told of a recording at all, although the recording
        // flag passed below is true. Such a recording is treated like a manual one: kept, with a
        // notice.
        if (c.origin) {
            policy.recordingStarted(*c.origin);
        }
        EXPECT_EQ(policy.actionOnCallEnded(c.ended, c.autoStop, c.recording), c.expected) << c.name;
    }
}

TEST(CallSessionPolicyTests, RecordingFollowsItsCallAcrossIdentityChanges) {
    struct Case {
        Origin origin;
        Origin afterChange;
    };
    // A started call replaces the identity of an automatic recording and fills in the missing one
    // of a prompted recording. A manual recording belongs to no call and stays as it is.
    const Case cases[] = {
        {Origin::autoStarted("com.google.Chrome#abc-defg-hij"),
         Origin::autoStarted("com.google.Chrome#xyz-wxyz-xyz")},
        {Origin::prompted(std::nullopt), Origin::prompted("com.google.Chrome#xyz-wxyz-xyz")},
        {Origin::manualStart(), Origin::manualStart()},
    };
    for (const auto& c : cases) {
        CallSessionPolicy policy;
        policy.recordingStarted(c.origin);
        policy.callStarted("com.google.Chrome#xyz-wxyz-xyz");
        EXPECT_EQ(policy.origin(), c.afterChange);
    }

    CallSessionPolicy policy;
    policy.recordingStarted(Origin::autoStarted("com.google.Chrome#abc-defg-hij"));
    policy.callStarted("com.google.Chrome#xyz-wxyz-xyz");
    // Once the recording has moved to the new identity, a late end of the old one must not cut it
    // off; the end of the new one does.
    EXPECT_EQ(policy.actionOnCallEnded("com.google.Chrome#abc-defg-hij", true, true), Action::ignore);
    EXPECT_EQ(policy.actionOnCallEnded("com.google.Chrome#xyz-wxyz-xyz", true, true), Action::stop);

    policy.recordingStopped();
    policy.callStarted("x"); // nothing recorded: nothing to follow
    EXPECT_EQ(policy.origin(), std::nullopt);
}

TEST(CallDetectionGateTests, Rules) {
    EXPECT_TRUE(CallDetectionGate::mayStart(true));
    EXPECT_FALSE(CallDetectionGate::mayStart(false));
    // Each of the three flags is raised alone below, so any single one is enough to forbid the
    // interruption.
    EXPECT_TRUE(CallDetectionGate::mayInterruptUser(false, false, false));
    EXPECT_FALSE(CallDetectionGate::mayInterruptUser(true, false, false));
    EXPECT_FALSE(CallDetectionGate::mayInterruptUser(false, true, false));
    EXPECT_FALSE(CallDetectionGate::mayInterruptUser(false, false, true));
}

} // namespace
} // namespace velnor

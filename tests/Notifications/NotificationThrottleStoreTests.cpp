/*
 * Checks how the throttle store decides, from dates kept in the user defaults, whether a topic, a
 * cause or a custom key may be shown again. The recording calls and snooze write those dates, and
 * the queries compare them with a time passed in by the caller, so no test has to wait. Opening a
 * store also deletes entries that have lost their effect. Several tests use the raw keys and so
 * pin the stored format as well.
 */
#include "Notifications/NotificationThrottleStore.hpp"
#include "Support/Dates.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using std::nullopt;

// Whole seconds since 2001 survive the defaults' stored form exactly, so boundaries are exact.
const Date t0 = referenceDate() + 800'000'000s;

struct ThrottleStoreTest : ::testing::Test {
    std::shared_ptr<InMemoryDefaultsStore> backing = std::make_shared<InMemoryDefaultsStore>();
    UserDefaults defaults{"velnor-tests-notif-throttle", backing};

    // Each call builds a new store over the same defaults, so earlier records carry over, and the
    // constructor prunes relative to the given time.
    NotificationThrottleStore open(Date at = t0) { return NotificationThrottleStore(defaults, at); }
};

TEST_F(ThrottleStoreTest, NothingRecordedAllowsEverything) {
    auto store = open();
    EXPECT_TRUE(store.allows("t", nullopt, t0, true));
    EXPECT_TRUE(store.allows("t", "A", t0, true));
    EXPECT_TRUE(store.allowsCustomWindow("k", 60, t0));
    EXPECT_FALSE(store.isSnoozed("t", t0));
}

// A window holds while the elapsed time is below its length: 600 s for a topic, 86400 s for a
// repeated cause, the caller's 60 s for a custom key. At 599.9 s the answer is no, at 600 s yes.
TEST_F(ThrottleStoreTest, WindowsEndExactlyAtTheirLength) {
    struct Case {
        const char* name;
        Duration after;
        bool allowed;
    };
    const Case topicCases[] = {{"1 s", 1s, false}, {"599.9 s", 599'900ms, false}, {"600 s", 600s, true}};
    for (const auto& c : topicCases) {
        auto store = open();
        store.record("t", nullopt, t0);
        EXPECT_EQ(store.allows("t", nullopt, t0 + c.after, true), c.allowed) << "topic window " << c.name;
        EXPECT_TRUE(store.allows("t", nullopt, t0 + c.after, false)) << "without the topic window " << c.name;
    }
    const Case causeCases[] = {
        {"1 min", 1min, false}, {"86399.9 s", 86'399'900ms, false}, {"86400 s", 86'400s, true}};
    for (const auto& c : causeCases) {
        auto store = open();
        store.record("t", "A", t0);
        // The topic window is switched off here, so a refusal can come only from the cause.
        EXPECT_EQ(store.allows("t", "A", t0 + c.after, false), c.allowed) << "repeated cause " << c.name;
    }
    const Case customCases[] = {{"59.9 s", 59'900ms, false}, {"60 s", 60s, true}};
    for (const auto& c : customCases) {
        auto store = open();
        store.recordCustomWindow("k", t0);
        EXPECT_EQ(store.allowsCustomWindow("k", 60, t0 + c.after), c.allowed) << "custom window " << c.name;
    }
}

// Only the latest cause of a topic is compared. A at 0 s, B at 10 s and A at 20 s pass, as each
// differs from the one before. At 30 s A is refused, while B passes although it was shown 20 s
// ago.
TEST_F(ThrottleStoreTest, OnlyTheLastCauseIsHeldBack) {
    auto store = open();
    for (auto [cause, at] : {std::pair{"A", 0s}, {"B", 10s}, {"A", 20s}}) {
        EXPECT_TRUE(store.allows("t", cause, t0 + at, true)) << cause << " at " << at.count();
        store.record("t", cause, t0 + at);
    }
    EXPECT_FALSE(store.allows("t", "A", t0 + 30s, true));
    EXPECT_TRUE(store.allows("t", "B", t0 + 30s, true));

    // Removes the last cause together with its date, so A passes 1 s after it was refused.
    store.clearLastCause("t");
    EXPECT_TRUE(store.allows("t", "A", t0 + 31s, true));
    EXPECT_FALSE(defaults.object(NotificationThrottleStore::causeKey("t", "A")));
    EXPECT_FALSE(defaults.object(NotificationThrottleStore::lastCauseKey("t")));
}

// A post with a cause is judged by that cause even when the topic window is asked for. Recording
// it still moves the topic date, here to t0 + 2 s, so posts without a cause are measured from
// then.
TEST_F(ThrottleStoreTest, ACauseIgnoresTheTopicWindow) {
    auto store = open();
    store.record("t", nullopt, t0);
    EXPECT_TRUE(store.allows("t", "A", t0 + 1s, true));
    EXPECT_EQ(defaults.dateForKey("notif.throttle.topic.t"), t0);
    store.record("t", "A", t0 + 2s);
    EXPECT_EQ(defaults.dateForKey("notif.throttle.topic.t"), t0 + 2s);
    EXPECT_EQ(defaults.dateForKey("notif.throttle.cause.t|A"), t0 + 2s);
    EXPECT_EQ(defaults.stringForKey("notif.throttle.lastcause.t"), "A");
}

TEST_F(ThrottleStoreTest, ClearingWithoutALastCauseChangesNothing) {
    auto store = open();
    store.record("t", nullopt, t0);
    auto before = defaults.dictionaryRepresentation();
    store.clearLastCause("t");
    EXPECT_EQ(defaults.dictionaryRepresentation(), before);
}

// A snooze outranks the other rules: it refuses a new cause, and it refuses with the topic window
// off. Its end is already free, so at exactly t0 + 24 h the topic may be shown.
TEST_F(ThrottleStoreTest, ASnoozeRefusesEverythingUntilItsEnd) {
    auto store = open();
    store.snooze("update-available", 24, t0);
    EXPECT_EQ(defaults.dateForKey("notif.snooze.update-available"), t0 + 24h);
    EXPECT_TRUE(store.isSnoozed("update-available", t0 + 23h));
    EXPECT_FALSE(store.allows("update-available", nullopt, t0 + 1h, false));
    EXPECT_FALSE(store.allows("update-available", "A", t0 + 1h, false));
    EXPECT_FALSE(store.isSnoozed("update-available", t0 + 24h));
    EXPECT_TRUE(store.allows("update-available", nullopt, t0 + 24h, false));
}

// A date one week ahead gives an elapsed time of -604800 s, which a plain "less than the window"
// test would take as still inside it. Such dates must count as no record.
TEST_F(ThrottleStoreTest, AClockThatRanAheadSilencesNothingForLong) {
    // Recorded while the clock was a week ahead, read after it was put right.
    const Date ahead = t0 + 7 * 24h;
    auto store = open();
    store.record("t", "A", ahead);
    store.recordCustomWindow("k", ahead);
    EXPECT_TRUE(store.allows("t", nullopt, t0, true));
    EXPECT_TRUE(store.allows("t", "A", t0, true));
    EXPECT_TRUE(store.allowsCustomWindow("k", 600, t0));

    // A snooze reaches at most 24 h past now, also when it was stored further ahead.
    defaults.set(NotificationThrottleStore::snoozeKey("u"), ahead);
    // This query also writes: the stored end is cut to t0 + 24 h and saved. Cut in the answer
    // alone, the week-ahead date would be found again at the next look and the snooze would go on.
    EXPECT_TRUE(store.isSnoozed("u", t0));
    EXPECT_EQ(defaults.dateForKey("notif.snooze.u"), t0 + 24h);
    EXPECT_FALSE(store.isSnoozed("u", t0 + 24h));

    // 1000 h is cut to 24 h, and the negative length below gives a snooze that is already over.
    store.snooze("v", 1000, t0);
    EXPECT_EQ(defaults.dateForKey("notif.snooze.v"), t0 + 24h);
    store.snooze("w", -5, t0);
    EXPECT_FALSE(store.isSnoozed("w", t0));
}

TEST_F(ThrottleStoreTest, ValuesOfTheWrongTypeCountAsAbsent) {
    defaults.set("notif.throttle.topic.t", "yesterday");
    defaults.set("notif.throttle.cause.t|A", 12);
    defaults.set("notif.throttle.lastcause.t", 7);
    defaults.set("notif.throttle.custom.k", true);
    defaults.set("notif.snooze.t", 3.5);
    // Opened after the bad values are in place, so pruning in the constructor meets them too.
    NotificationThrottleStore store(defaults, t0);
    EXPECT_TRUE(store.allows("t", nullopt, t0, true));
    EXPECT_TRUE(store.allows("t", "7", t0, true));
    EXPECT_TRUE(store.allowsCustomWindow("k", 60, t0));
    EXPECT_FALSE(store.isSnoozed("t", t0));
}

// Dates 24 h old or older go, as do future throttle dates, wrong types and ended snoozes. A last
// cause needs its dated entry: c loses both at exactly 24 h, e never had a date and goes, d stays
// at 23 h.
TEST_F(ThrottleStoreTest, OpeningPrunesWhatCanNoLongerHoldAnythingBack) {
    defaults.set("notif.throttle.topic.old", t0 - 25h);
    // Kept although its 600 s window is long over, since pruning uses a wider limit than the topic
    // rule.
    defaults.set("notif.throttle.topic.recent", t0 - 1h);
    defaults.set("notif.throttle.topic.future", t0 + 1h);
    defaults.set("notif.throttle.topic.text", "x");
    defaults.set("notif.throttle.cause.c|old", t0 - 24h);
    defaults.set("notif.throttle.lastcause.c", "old");
    defaults.set("notif.throttle.cause.d|kept", t0 - 23h);
    defaults.set("notif.throttle.lastcause.d", "kept");
    defaults.set("notif.throttle.lastcause.e", "never dated");
    defaults.set("notif.throttle.custom.mic-switched-60s", t0 - 30h);
    defaults.set("notif.throttle.custom.recent", t0 - 10s);
    defaults.set("notif.snooze.ended", t0 - 1s);
    defaults.set("notif.snooze.running", t0 + 1h);
    defaults.set("recordShortcut", "⌘⇧R");

    // The returned store is discarded; its constructor does the pruning.
    open();
    std::vector<std::string> kept;
    for (const auto& [key, value] : defaults.dictionaryRepresentation())
        kept.push_back(key);
    EXPECT_EQ(kept, (std::vector<std::string>{"notif.snooze.running", "notif.throttle.cause.d|kept",
                                              "notif.throttle.custom.recent", "notif.throttle.lastcause.d",
                                              "notif.throttle.topic.recent", "recordShortcut"}));
}

} // namespace
} // namespace velnor

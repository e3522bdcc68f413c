/*
 * Exercises the permissions model against a rig that stands in for the system. A test sets the
 * answer the rig will give, asks for a refresh and lets the scheduler settle, then checks what the
 * model derives from the stored snapshot. Tests of the derivation rules mostly hand a snapshot to
 * apply and so skip the read, while timing tests count the rig's reads and advance the scheduler
 * by hand. The model also keeps a history of what was asked for and granted, so earlier steps of a
 * test shape the later answers.
 */
#include "Permissions/PermissionsModel.hpp"
#include "Platform/PrivacyAccess.hpp"
#include "Support/Fixtures/PermissionsRig.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using Kind = PermissionKind;
using Status = PermissionStatus;
using testing::PermissionsRig;

const std::string chrome = "com.google.Chrome";
const std::string safari = "com.apple.Safari";

PermissionsSnapshot allGranted() {
    return PermissionsRig::allGranted();
}

class PermissionsModelTest : public ::testing::Test {
protected:
    // Goes through the rig's owning pointer on each call, so it must not be used once a test has
    // reset that pointer.
    PermissionsModel& model() { return *rig.model; }
    // The answer has to be in place before the refresh, and settling lets the read finish, so a
    // caller can check the new snapshot on the next line. With reads held by the rig it returns
    // while the read is still open.
    void read(const PermissionsSnapshot& snapshot) {
        rig.answer = snapshot;
        model().refresh();
        rig.settle();
    }
    PermissionsRig rig;
};

TEST_F(PermissionsModelTest, AccessibilityIsDeniedOnlyOnceAskedForOrHeldBefore) {
    PermissionsSnapshot untrusted;
    read(untrusted);
    // The snapshot has just a flag for Accessibility, which cannot tell a refusal from a question
    // never put. With an empty history the model picks the milder answer.
    EXPECT_EQ(model().status(Kind::accessibility), Status::notChecked);
    EXPECT_EQ(model().missingRequired(), (std::vector<Kind>{Kind::microphone, Kind::accessibility}))
        << "still missing while dictation is on";
    // No reading follows this mark, yet the status changes: it is worked out from the history as
    // well as the snapshot.
    model().history().markRequested(Kind::accessibility);
    EXPECT_EQ(model().status(Kind::accessibility), Status::denied);

    // Drops the request mark first, so that the next check rests on the grant mark alone.
    model().history().forget(Kind::accessibility);
    model().history().markGranted(Kind::accessibility);
    EXPECT_EQ(model().status(Kind::accessibility), Status::denied);
    // A trusted flag outranks whatever the history says.
    untrusted.accessibilityTrusted = true;
    read(untrusted);
    EXPECT_EQ(model().status(Kind::accessibility), Status::granted);
}

TEST_F(PermissionsModelTest, AutomationIsTheAggregateOfTheRunningBrowsers) {
    struct Case {
        std::vector<Status> browsers;
        Status expected;
    };
    // Denied outweighs not checked, which outweighs granted, and an empty list counts as not
    // checked. So granted with denied gives denied, and granted with not checked gives not
    // checked.
    const Case cases[] = {
        {{}, Status::notChecked},
        {{Status::granted}, Status::granted},
        {{Status::granted, Status::notChecked}, Status::notChecked},
        {{Status::granted, Status::denied}, Status::denied},
        {{Status::notChecked, Status::denied}, Status::denied},
    };
    for (const Case& c : cases) {
        PermissionsSnapshot snapshot;
        for (std::size_t i = 0; i < c.browsers.size(); ++i)
            snapshot.browsers.push_back({"b" + std::to_string(i), "B", c.browsers[i]});
        // Applied directly, since the aggregate depends on the snapshot and not on how it was
        // read.
        model().apply(snapshot);
        EXPECT_EQ(model().status(Kind::automation), c.expected) << c.browsers.size();
    }
}

TEST_F(PermissionsModelTest, MissingAndLostAreEmptyBeforeTheFirstReadingAndFollowTheirRulesAfter) {
    EXPECT_TRUE(model().missingRequired().empty()) << "every status is unchecked, yet nothing is missing";
    EXPECT_TRUE(model().lostGrants().empty());

    // Granted once, everything: the history remembers it.
    model().apply(allGranted());
    // Being lost requires an earlier grant. Had this one snapshot not recorded all the kinds, the
    // lost columns below would have nothing to report.
    for (const Kind kind : allPermissionKinds)
        EXPECT_TRUE(model().history().wasGranted(kind)) << toString(kind);

    struct Case {
        const char* label;
        PermissionsSnapshot snapshot;
        // Accessibility is required just while dictation is on, so this flag moves it in and out
        // of the missing list but not the lost one.
        bool dictation;
        std::vector<Kind> missing;
        std::vector<Kind> lost;
    };
    // Starts from a fresh all-granted copy, so a row differs from it in nothing but the change it
    // names.
    auto with = [](auto change) {
        PermissionsSnapshot snapshot = allGranted();
        change(snapshot);
        return snapshot;
    };
    // Missing and lost follow different rules. Automation and notifications can be lost but do not
    // become missing, and system audio has to be refused, not merely unchecked, to be either.
    const Case cases[] = {
        {"all granted", allGranted(), true, {}, {}},
        {"system audio unchecked is neither missing nor lost",
         with([](auto& s) { s.systemAudio = Status::notChecked; }),
         true,
         {},
         {}},
        {"system audio refused",
         with([](auto& s) { s.systemAudio = Status::denied; }),
         true,
         {Kind::systemAudio},
         {Kind::systemAudio}},
        {"no browser running", with([](auto& s) { s.browsers.clear(); }), true, {}, {}},
        {"a browser refused",
         with([](auto& s) { s.browsers[0].status = Status::denied; }),
         true,
         {},
         {Kind::automation}},
        {"Accessibility lost with dictation off",
         with([](auto& s) { s.accessibilityTrusted = false; }),
         false,
         {},
         {Kind::accessibility}},
        {"Accessibility lost with dictation on",
         with([](auto& s) { s.accessibilityTrusted = false; }),
         true,
         {Kind::accessibility},
         {Kind::accessibility}},
        {"microphone unasked and notifications refused",
         with([](auto& s) {
             // Unlike system audio, a microphone that is back to unasked after a grant counts as
             // both missing and lost.
             s.microphone = Status::notChecked;
             s.notifications = Status::denied;
         }),
         true,
         {Kind::microphone},
         {Kind::microphone, Kind::notifications}},
    };
    // The rows share one model, so the grants recorded above must survive the losses:
    // Accessibility is untrusted in two rows running and is still reported as lost in the second.
    for (const Case& c : cases) {
        model().dictationEnabled().set(c.dictation);
        model().apply(c.snapshot);
        EXPECT_EQ(model().missingRequired(), c.missing) << c.label;
        EXPECT_EQ(model().lostGrants(), c.lost) << c.label;
    }
}

TEST_F(PermissionsModelTest, RowsOfferOneActionAHintAndAResetByStatus) {
    struct Case {
        Kind kind;
        Status status;
        std::optional<PermissionAction> action;
        bool reset;
    };
    // Unchecked system audio offers a check where the microphone offers a request. Automation has
    // no action of its own because the browsers carry theirs, and denied notifications can be
    // opened in settings but not reset.
    const Case cases[] = {
        {Kind::microphone, Status::notChecked, PermissionAction::request, false},
        {Kind::microphone, Status::granted, std::nullopt, false},
        {Kind::microphone, Status::denied, PermissionAction::openSettings, true},
        {Kind::systemAudio, Status::notChecked, PermissionAction::check, false},
        {Kind::systemAudio, Status::denied, PermissionAction::openSettings, true},
        {Kind::automation, Status::denied, std::nullopt, true},
        {Kind::automation, Status::notChecked, std::nullopt, false},
        {Kind::notifications, Status::notChecked, PermissionAction::request, false},
        {Kind::notifications, Status::denied, PermissionAction::openSettings, false},
    };
    const std::string resetHint =
        "Если Velnor в списке уже включён, это запись от прошлой версии — сбросьте её и "
        "выдайте разрешение заново.";
    for (const Case& c : cases) {
        PermissionsSnapshot snapshot = allGranted();
        // Sets three kinds at once although a row looks at one of them; Accessibility stays
        // granted.
        snapshot.microphone = snapshot.systemAudio = snapshot.notifications = c.status;
        // With Safari granted, Chrome's status decides the aggregate: denied beside granted makes
        // automation denied, and not checked beside granted makes it not checked.
        snapshot.browsers = {{chrome, "Google Chrome", c.status}, {safari, "Safari", Status::granted}};
        model().apply(snapshot);
        EXPECT_EQ(model().primaryAction(c.kind), c.action) << toString(c.kind) << toString(c.status);
        EXPECT_EQ(model().canReset(c.kind), c.reset) << toString(c.kind) << toString(c.status);
        if (c.reset) {
            EXPECT_EQ(model().hint(c.kind), resetHint) << toString(c.kind);
        }
    }
    // Relies on the last row of the table having left notifications denied, so that row must stay
    // last.
    EXPECT_EQ(model().hint(Kind::notifications), "Включите «Уведомления» для Velnor в Системных настройках.")
        << "never the reset hint: notifications cannot be reset";
    // A single browser follows the microphone's pattern: request, nothing, then settings.
    EXPECT_EQ(model().action({chrome, "", Status::notChecked}), PermissionAction::request);
    EXPECT_EQ(model().action({chrome, "", Status::granted}), std::nullopt);
    EXPECT_EQ(model().action({chrome, "", Status::denied}), PermissionAction::openSettings);
}

TEST_F(PermissionsModelTest, SystemAudioAndAutomationHintsWaitForAReading) {
    EXPECT_EQ(model().hint(Kind::systemAudio), std::nullopt);
    EXPECT_EQ(model().hint(Kind::automation), std::nullopt);
    // Even an empty snapshot counts as a reading, which is what lets the hints appear.
    read(PermissionsSnapshot{});
    EXPECT_EQ(model().hint(Kind::automation),
              "Сейчас не запущен ни один браузер: откройте его — он появится здесь.");
    EXPECT_EQ(model().hint(Kind::systemAudio),
              "Проверим при первой записи. Кнопка «Проверить» узнает сейчас; в "
              "первый раз macOS может показать запрос.");
}

TEST_F(PermissionsModelTest, ThreeRefreshesDuringAReadGiveExactlyOneMoreRead) {
    // Keeps the read open until the test answers it, so the refreshes below arrive while it is
    // running.
    rig.holdReads = true;
    model().refresh();
    rig.settle();
    ASSERT_EQ(rig.reads, 1);
    EXPECT_TRUE(model().isReading());
    model().refresh();
    model().refresh();
    auto third = spawn(rig.scheduler, model().refreshNow());
    rig.settle();
    EXPECT_TRUE(third.isDone()) << "a refresh during a read does not wait for it";
    EXPECT_EQ(rig.reads, 1);

    rig.answer.microphone = Status::denied;
    // Finishing the first read starts the one owed to the refreshes that came in meanwhile.
    rig.answerRead();
    rig.settle();
    EXPECT_EQ(rig.reads, 2) << "one more read for all three";
    // The first result is already published while the second read is still open.
    EXPECT_TRUE(model().hasRead().get());
    // Nothing was asked for during the second read, so its end starts no third.
    rig.answerRead();
    rig.settle();
    EXPECT_EQ(rig.reads, 2);
    EXPECT_FALSE(model().isReading());
}

TEST_F(PermissionsModelTest, AReadingThatFailsLeavesTheLastSnapshot) {
    read(allGranted());
    rig.failNextRead();
    // The failing read is paired with an answer that differs from the stored snapshot, so applying
    // it by mistake would show.
    read(PermissionsSnapshot{});
    EXPECT_EQ(model().snapshot().get(), allGranted());
    // A flag left set after a failure would turn later refreshes into waiting ones.
    EXPECT_FALSE(model().isReading());
    read(PermissionsSnapshot{});
    EXPECT_EQ(model().snapshot().get(), PermissionsSnapshot{});
}

TEST_F(PermissionsModelTest, AnUnchangedReadingDoesNotNotifyAndBrowserOrderCounts) {
    int notified = 0;
    auto subscription = model().snapshot().observe([&notified](const auto&) { ++notified; });
    read(allGranted());
    read(allGranted());
    // The first reading changes the empty snapshot and notifies; the second equals it and stays
    // silent.
    EXPECT_EQ(notified, 1);

    PermissionsSnapshot reordered = allGranted();
    reordered.browsers = {{safari, "Safari", Status::granted}, {chrome, "Google Chrome", Status::granted}};
    PermissionsSnapshot ordered = reordered;
    // Same two browsers, swapped, so order is the sole difference between the snapshots.
    std::swap(ordered.browsers[0], ordered.browsers[1]);
    EXPECT_FALSE(reordered == ordered) << "browser order counts";
}

TEST_F(PermissionsModelTest, FiveAccessibilityNoticesWithinADelayGiveOneRefresh) {
    // An interval of a minute keeps the periodic reading out of the half second this test spends
    // on notices.
    model().startLiveUpdates(60s);
    rig.settle();
    const int before = rig.reads;
    // Notices fall at 0, 50, 100, 150 and 200 ms and the loop ends at 250 ms. A delay counted from
    // the first notice would already have fired by then, so each notice must restart it.
    for (int i = 0; i < 5; ++i) {
        rig.distributedCenter.post(std::string(accessibilityApiNotification));
        rig.scheduler.advance(50ms);
    }
    EXPECT_EQ(rig.reads, before) << "nothing before the 0.25 s after the last notice";
    rig.scheduler.advance(250ms);
    EXPECT_EQ(rig.reads, before + 1);

    // Settling without advancing the time is enough here, as this notice has no delay.
    rig.defaultCenter.post(std::string(systemAudioPermissionDidChange));
    rig.settle();
    EXPECT_EQ(rig.reads, before + 2) << "the system-audio change refreshes at once";
    rig.defaultCenter.post(std::string(PermissionsModel::didBecomeActiveNotification));
    rig.settle();
    EXPECT_EQ(rig.reads, before + 3);
}

TEST_F(PermissionsModelTest, LiveUpdatesReadEveryIntervalUntilStoppedAndRegisterOnce) {
    model().startLiveUpdates(1s);
    model().startLiveUpdates(1s);
    rig.settle();
    EXPECT_TRUE(model().isLive());
    EXPECT_EQ(rig.reads, 1);
    EXPECT_EQ(rig.systemAudio.rechecks, 1) << "a live reading re-checks system audio";
    // The first reading came at the start, and three intervals of a second add three more.
    rig.scheduler.advance(3s);
    EXPECT_EQ(rig.reads, 4);

    // Posted just after a tick, so the quarter-second delay ends well before the next one and adds
    // a single read.
    rig.distributedCenter.post(std::string(accessibilityApiNotification));
    rig.scheduler.advance(250ms);
    EXPECT_EQ(rig.reads, 5) << "observed once, though started twice";

    model().stopLiveUpdates();
    EXPECT_FALSE(model().isLive());
    // Stopping must end both the notice observation and the interval loop; ten seconds would
    // otherwise add ten reads.
    rig.distributedCenter.post(std::string(accessibilityApiNotification));
    rig.scheduler.advance(10s);
    EXPECT_EQ(rig.reads, 5);

    model().startLiveUpdates(1s);
    rig.settle();
    rig.distributedCenter.post(std::string(accessibilityApiNotification));
    rig.scheduler.advance(250ms);
    EXPECT_EQ(rig.reads, 7) << "restarted: a reading, then the notice's";
    model().stopLiveUpdates();
    model().refresh();
    rig.settle();
    EXPECT_EQ(rig.reads, 8);
    // Reads one to seven happened while live, including those set off by notices. The eighth came
    // from a plain refresh after the stop.
    EXPECT_EQ(rig.systemAudio.rechecks, 7) << "every live reading re-checks, an idle one does not";
}

TEST_F(PermissionsModelTest, AReleasedModelEndsItsLoop) {
    model().startLiveUpdates(1s);
    rig.settle();
    // Destroys the model without stopping it first, while its loop is waiting for the next tick.
    // The loop must neither keep the model alive nor touch it afterwards; the read counter belongs
    // to the rig and stays readable.
    rig.model.reset();
    rig.scheduler.advance(5s);
    EXPECT_EQ(rig.reads, 1);
}

} // namespace
} // namespace velnor

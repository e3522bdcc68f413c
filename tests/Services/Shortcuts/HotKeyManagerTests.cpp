/*
 * Drives the hotkey manager against a simulated registry and a scheduler that moves only when a
 * test runs it, so presses and time limits happen at chosen moments. Calls that change the manager
 * are mostly posted as main-thread work, and a press enters through the registry and reaches its
 * handler once the scheduler has run. Results are read from the status map, the log events and the
 * vectors filled by callbacks. The first fixture serves registration, failure and suspension; the
 * derived one adds timed checks, during which a press is reported as a hit instead of running its
 * action.
 */
#include "Capture/Fixtures/CaptureRig.hpp"
#include "Platform/Sim/SimulatedGlobalHotKeys.hpp"
#include "Services/Shortcuts/HotKeyManager.hpp"
#include "Support/ManualScheduler.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using namespace ShortcutModifier;

// The registry sees control | command as 0x1100, which is why tests below use that number for this
// combination.
const AppShortcut kRecord{15, control | command};
const AppShortcut kPause{35, control | command};
const AppShortcut kDictation{49, control | option};

class HotKeyManagerTest : public ::testing::Test {
protected:
    // Runs `f` as main-thread work, as the application would.
    template <class F> auto onMain(F f) {
        using R = decltype(f());
        // An optional cannot hold void, so work without a result takes its own branch.
        if constexpr (std::is_void_v<R>) {
            main.post([&] { f(); });
            main.runUntilIdle();
        } else {
            // The optional spares R a default constructor. The captures by reference and the final
            // dereference both depend on runUntilIdle having run the posted work before this
            // function returns.
            std::optional<R> result;
            main.post([&] { result.emplace(f()); });
            main.runUntilIdle();
            return *result;
        }
    }

    // Registers a handler that appends its action to `fired`, which shows what ran, how often and
    // in what order. The action is captured by value because the handler outlives this call.
    ShortcutStatus registerCounting(ShortcutAction action, AppShortcut shortcut) {
        return onMain([&] {
            return manager->registerShortcut(action, shortcut, [this, action] { fired.push_back(action); });
        });
    }

    // The result says whether the registry delivered the press, not whether an action ran. Running
    // the scheduler afterwards lets posted work finish, so callers can check `fired` at once.
    bool press(const AppShortcut& shortcut) {
        bool delivered = hotKeys.press(shortcut.keyCode, shortcut.modifiers);
        main.runUntilIdle();
        return delivered;
    }

    // Empty means the action has no entry at all, which is different from an entry that says
    // failed or suspended.
    std::optional<ShortcutStatus> statusOf(ShortcutAction action) {
        auto map = manager->status().get();
        auto found = map.find(action);
        return found == map.end() ? std::nullopt : std::optional(found->second);
    }

    CaptureLogs logs;
    // Declared before the registry and the manager because both are built with it; destruction
    // runs in reverse, so the manager goes first.
    ManualScheduler main;
    sim::SimulatedGlobalHotKeys hotKeys{main};
    std::unique_ptr<HotKeyManager> manager = std::make_unique<HotKeyManager>(hotKeys, main);
    std::vector<ShortcutAction> fired;
};

TEST_F(HotKeyManagerTest, RegistersTheCombinationAndRunsItsHandlerOnAPress) {
    EXPECT_EQ(registerCounting(ShortcutAction::record, kRecord), ShortcutStatus::active());
    EXPECT_EQ(statusOf(ShortcutAction::record), ShortcutStatus::active());
    EXPECT_TRUE(hotKeys.isRegistered(15, 0x1100));
    EXPECT_EQ(logs.lines("global hotkey record registered: ⌃⌘R"), 1u);

    EXPECT_TRUE(press(kRecord));
    EXPECT_EQ(fired, std::vector{ShortcutAction::record});
    EXPECT_EQ(hotKeys.handlerAnswers(), std::vector{HotKeyStatus::noErr});

    auto registered = logs.named("shortcutRegistered");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].context,
              (VelLog::Context{{"action", "record"}, {"shortcut", "⌃⌘R"}, {"status", "active"}}));
    auto pressed = logs.named("shortcutFired");
    ASSERT_EQ(pressed.size(), 1u);
    // "checking" is "0" for an ordinary press and "1" for one made during a check.
    EXPECT_EQ(pressed[0].context, (VelLog::Context{{"action", "record"}, {"checking", "0"}}));
}

TEST_F(HotKeyManagerTest, ReportsWhyARegistrationFailed) {
    const std::string taken = "Сочетание занято другой программой — Velnor его не получит. Выберите другое.";
    struct Case {
        const char* name;
        std::function<void(sim::SimulatedGlobalHotKeys&)> arrange;
        ShortcutStatus expected;
        std::optional<std::string> text;
    };
    // The code in the status is not always the system's own: -50 is passed through, a missing
    // reference becomes 0, and a handler install that fails with -108 is reported as -2, with -108
    // kept in the log line.
    const Case cases[] = {
        {"another application holds it", [](auto& hk) { hk.takeByOtherApp(15, 0x1100); },
         ShortcutStatus::takenByOtherApp(), taken},
        {"the system refuses", [](auto& hk) { hk.failNextRegistration(-50); }, ShortcutStatus::failed(-50),
         "Не удалось включить сочетание (код -50). Выберите другое."},
        {"no reference comes back", [](auto& hk) { hk.withholdNextReference(); }, ShortcutStatus::failed(0),
         "Не удалось включить сочетание (код 0). Выберите другое."},
        {"the press handler cannot be installed", [](auto& hk) { hk.failHandlerInstall(-108); },
         ShortcutStatus::failed(-2), "Не удалось включить сочетание (код -2). Выберите другое."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own registry and manager, so an arranged failure cannot carry over.
        // The logs belong to the fixture and add up over the cases, which is why they are counted
        // after the loop.
        sim::SimulatedGlobalHotKeys registry(main);
        // Has to come before the manager is built, so the failure is in place however early the
        // manager turns to the registry.
        c.arrange(registry);
        HotKeyManager subject(registry, main);
        auto status =
            onMain([&] { return subject.registerShortcut(ShortcutAction::record, kRecord, [] {}); });
        EXPECT_EQ(status, c.expected);
        // at() throws when the entry is missing, so this also proves that a failed registration
        // leaves a status behind.
        EXPECT_EQ(subject.status().get().at(ShortcutAction::record), c.expected);
        EXPECT_EQ(status.text(), c.text);
        EXPECT_EQ(registry.registrationCount(), 0u);
    }
    EXPECT_EQ(logs.lines("global hotkey record ⌃⌘R is taken by another app"), 1u);
    EXPECT_EQ(logs.lines("RegisterEventHotKey failed: OSStatus=-50 ⌃⌘R"), 1u);
    EXPECT_EQ(logs.lines("InstallEventHandler failed: OSStatus=-108"), 1u);
    std::vector<std::string> statuses;
    for (const auto& event : logs.named("shortcutRegistered"))
        statuses.push_back(event.context->at("status"));
    // The handler failure is reported by its status alone.
    EXPECT_EQ(statuses, (std::vector<std::string>{"takenByOtherApp", "failed(-50)", "failed(0)"}));
}

TEST_F(HotKeyManagerTest, AFailedShortcutStaysFailedUntilRegisteredAgain) {
    hotKeys.takeByOtherApp(15, 0x1100);
    EXPECT_EQ(registerCounting(ShortcutAction::record, kRecord), ShortcutStatus::takenByOtherApp());
    // The combination is free again and ten minutes pass, yet the status stays: nothing retries by
    // itself, and only a new registration brings the shortcut back.
    hotKeys.releaseByOtherApp(15, 0x1100);
    main.advance(10min);
    EXPECT_EQ(statusOf(ShortcutAction::record), ShortcutStatus::takenByOtherApp());
    EXPECT_EQ(registerCounting(ShortcutAction::record, kRecord), ShortcutStatus::active());
}

TEST_F(HotKeyManagerTest, ANewCombinationReplacesTheOldHotKey) {
    registerCounting(ShortcutAction::record, kRecord);
    const AppShortcut other{2, control | option};
    registerCounting(ShortcutAction::record, other);
    EXPECT_FALSE(press(kRecord));
    EXPECT_TRUE(press(other));
    EXPECT_EQ(fired, std::vector{ShortcutAction::record});
    // A count of one shows that the old combination was given back and not merely left without a
    // handler.
    EXPECT_EQ(hotKeys.registrationCount(), 1u);
}

TEST_F(HotKeyManagerTest, PressesItDoesNotKnowAreIgnoredOrNotTaken) {
    registerCounting(ShortcutAction::record, kRecord);
    // An id that is unknown and an id whose action has no handler are both answered with noErr
    // although nothing runs. Only the event whose id cannot be read is answered with
    // eventNotHandledErr.
    hotKeys.pressWithID({HotKeyManager::signature, 9});
    hotKeys.pressWithID({0x41424344, hotKeyID(ShortcutAction::pause)}); // no handler stored for pause
    hotKeys.pressUnreadable();
    main.runUntilIdle();
    EXPECT_TRUE(fired.empty());
    EXPECT_EQ(hotKeys.handlerAnswers(),
              (std::vector{HotKeyStatus::noErr, HotKeyStatus::noErr, HotKeyStatus::eventNotHandledErr}));
    EXPECT_EQ(logs.count("shortcutFired"), 1u); // the pause id; unknown ids leave no line
}

TEST_F(HotKeyManagerTest, UnregisteringRemovesHotKeyHandlerAndStatus) {
    registerCounting(ShortcutAction::record, kRecord);
    registerCounting(ShortcutAction::longDictation, kDictation);
    onMain([&] { manager->unregister(ShortcutAction::longDictation); });
    EXPECT_FALSE(statusOf(ShortcutAction::longDictation));
    EXPECT_FALSE(hotKeys.isRegistered(kDictation.keyCode, kDictation.modifiers));
    // Sent by id because the combination is no longer registered; this checks that the stored
    // handler is gone as well.
    hotKeys.pressWithID({HotKeyManager::signature, hotKeyID(ShortcutAction::longDictation)});
    main.runUntilIdle();
    EXPECT_TRUE(fired.empty());

    onMain([&] { manager->unregisterAll(); });
    EXPECT_TRUE(manager->status().get().empty());
    EXPECT_EQ(hotKeys.registrationCount(), 0u);
    EXPECT_FALSE(hotKeys.hasHandler());
}

TEST_F(HotKeyManagerTest, DroppingTheManagerUnregistersEverything) {
    registerCounting(ShortcutAction::record, kRecord);
    registerCounting(ShortcutAction::pause, kPause);
    // The scheduler is not run between this press and the reset, so work posted by the press is
    // still queued when the manager is destroyed.
    hotKeys.pressWithID({HotKeyManager::signature, hotKeyID(ShortcutAction::record)});
    manager.reset();
    EXPECT_EQ(hotKeys.registrationCount(), 0u);
    EXPECT_FALSE(hotKeys.hasHandler());
    main.runUntilIdle(); // a press already on its way finds no manager
    EXPECT_TRUE(fired.empty());
}

TEST_F(HotKeyManagerTest, SuspensionUnregistersAndResumeRegistersAgain) {
    registerCounting(ShortcutAction::record, kRecord);
    registerCounting(ShortcutAction::pause, kPause);
    // Suspending gives the combinations back to the system but keeps the shortcuts: the registry
    // count drops to 0 while the status entries stay, marked as suspended.
    onMain([&] { manager->setSuspended(true); });
    EXPECT_EQ(hotKeys.registrationCount(), 0u);
    EXPECT_EQ(statusOf(ShortcutAction::record), ShortcutStatus::suspended());
    EXPECT_EQ(statusOf(ShortcutAction::pause), ShortcutStatus::suspended());
    EXPECT_FALSE(press(kRecord));

    // A combination chosen while suspended waits for the resume.
    EXPECT_EQ(registerCounting(ShortcutAction::longDictation, kDictation), ShortcutStatus::suspended());
    EXPECT_EQ(hotKeys.registrationCount(), 0u);

    onMain([&] { manager->setSuspended(false); });
    // Two shortcuts from before the suspension and the one chosen during it.
    EXPECT_EQ(hotKeys.registrationCount(), 3u);
    for (auto action : allShortcutActions)
        EXPECT_EQ(statusOf(action), ShortcutStatus::active());
    EXPECT_TRUE(press(kDictation));
    EXPECT_EQ(fired, std::vector{ShortcutAction::longDictation});
}

TEST_F(HotKeyManagerTest, ASuspensionNobodyEndsEndsAfter35Seconds) {
    registerCounting(ShortcutAction::record, kRecord);
    onMain([&] { manager->setSuspended(true); });
    // Stops one second short of the limit, so the two checks pin it from both sides.
    main.advance(34s);
    EXPECT_TRUE(manager->isSuspended());
    main.advance(1s);
    EXPECT_FALSE(manager->isSuspended());
    EXPECT_EQ(statusOf(ShortcutAction::record), ShortcutStatus::active());
    EXPECT_TRUE(press(kRecord));
}

TEST_F(HotKeyManagerTest, ANewSuspensionGetsAFresh35Seconds) {
    registerCounting(ShortcutAction::record, kRecord);
    onMain([&] { manager->setSuspended(true); });
    main.advance(20s);
    onMain([&] { manager->setSuspended(false); });
    onMain([&] { manager->setSuspended(true); });
    // The clock is now at 40 s, past the 35 s at which the first suspension would have ended. The
    // second began at 20 s and runs until 55 s, which the next 15 s reach.
    main.advance(20s); // the first watchdog is stale by now
    EXPECT_TRUE(manager->isSuspended());
    main.advance(15s);
    EXPECT_FALSE(manager->isSuspended());

    // Repeating the current value also makes a pending watchdog stale.
    onMain([&] { manager->setSuspended(true); });
    main.advance(30s);
    onMain([&] { manager->setSuspended(true); });
    // This is 40 s after the suspension began but only 10 s after it was repeated, so the limit
    // counted from the first call has not ended it.
    main.advance(10s);
    EXPECT_TRUE(manager->isSuspended());
    EXPECT_EQ(hotKeys.registrationCount(), 0u);
}

// Adds what a check reports: presses go to `hits` and the reason for its end goes to `ends`, while
// `fired` from the base still shows actions that really ran.
class HotKeyCheckTest : public HotKeyManagerTest {
protected:
    // Returns whether the check was started; a refusal is a normal result that tests look at.
    bool start(Duration limit = 120s) {
        return onMain([&] {
            return manager->startCheck(
                limit, [this](ShortcutAction action) { hits.push_back(action); },
                [this](ShortcutCheckEnd end) { ends.push_back(end); });
        });
    }

    std::vector<ShortcutAction> hits;
    std::vector<ShortcutCheckEnd> ends;
};

TEST_F(HotKeyCheckTest, APressDuringACheckIsAHitAndStartsNothing) {
    registerCounting(ShortcutAction::record, kRecord);
    ASSERT_TRUE(start());
    EXPECT_TRUE(manager->isProbing());
    press(kRecord);
    EXPECT_EQ(hits, std::vector{ShortcutAction::record});
    EXPECT_TRUE(fired.empty());
    auto pressed = logs.named("shortcutFired");
    ASSERT_EQ(pressed.size(), 1u);
    EXPECT_EQ(pressed[0].context->at("checking"), "1");

    onMain([&] { manager->endCheck(ShortcutCheckEnd::user); });
    // The second call finds no check running and must not report another end.
    onMain([&] { manager->endCheck(ShortcutCheckEnd::user); });
    EXPECT_EQ(ends, std::vector{ShortcutCheckEnd::user});
    EXPECT_FALSE(manager->isProbing());
    press(kRecord);
    EXPECT_EQ(fired, std::vector{ShortcutAction::record});
}

TEST_F(HotKeyCheckTest, APressWhileAMeetingRecordsEndsTheCheckAndToggles) {
    registerCounting(ShortcutAction::record, kRecord);
    ASSERT_TRUE(start());
    // The published flag read by the settings window, set without going through the manager.
    manager->meetingRecording().set(true);
    // Nothing told the manager that a meeting began, so it has to read the flag when the press
    // arrives. It then ends the check first and runs the action, and the press does not count as a
    // hit.
    press(kRecord);
    EXPECT_TRUE(hits.empty());
    EXPECT_EQ(ends, std::vector{ShortcutCheckEnd::meetingStarted});
    EXPECT_EQ(fired, std::vector{ShortcutAction::record});
}

TEST_F(HotKeyCheckTest, EachCheckEndsExactlyOnceWithItsReason) {
    ASSERT_TRUE(start(120s));
    ASSERT_TRUE(start(120s)); // the first one is interrupted
    // One second before the second check's limit only the interruption has been reported; the next
    // second adds the timeout.
    main.advance(119s);
    EXPECT_EQ(ends, std::vector{ShortcutCheckEnd::interrupted});
    main.advance(1s);
    EXPECT_EQ(ends, (std::vector{ShortcutCheckEnd::interrupted, ShortcutCheckEnd::timeout}));

    // An ended check's limit does not end the next one.
    ASSERT_TRUE(start(10s));
    onMain([&] { manager->endCheck(ShortcutCheckEnd::user); });
    ASSERT_TRUE(start(60s));
    // Passes the 10 s limit of the check ended by the user, but only half of the running one's 60
    // s.
    main.advance(30s);
    EXPECT_TRUE(manager->isProbing());

    // A suspension takes the hotkeys away, so a running check ends with it, as interrupted.
    onMain([&] { manager->setSuspended(true); });
    EXPECT_FALSE(manager->isProbing());
    EXPECT_EQ(ends.back(), ShortcutCheckEnd::interrupted);
    onMain([&] { manager->setSuspended(false); });

    ASSERT_TRUE(start());
    onMain([&] { manager->setMeetingRecording(true); });
    EXPECT_EQ(ends.back(), ShortcutCheckEnd::meetingStarted);
    // Longer than any limit used above, so a leftover timer would show up as a sixth end.
    main.advance(10min);
    EXPECT_EQ(ends.size(), 5u);

    std::vector<std::string> reasons;
    for (const auto& event : logs.named("shortcutCheck"))
        if (event.context->at("event") == "end")
            reasons.push_back(event.context->at("reason"));
    EXPECT_EQ(reasons,
              (std::vector<std::string>{"interrupted", "timeout", "user", "interrupted", "meetingStarted"}));
    // Five checks were started and each logs two events, one of them its end.
    EXPECT_EQ(logs.count("shortcutCheck"), 10u);
}

TEST_F(HotKeyCheckTest, NoCheckStartsWhileAMeetingRecords) {
    ASSERT_TRUE(start());
    onMain([&] { manager->meetingRecording().set(true); });
    EXPECT_FALSE(start());
    // The refused start does not leave the earlier check running: it has ended, with interrupted
    // rather than meetingStarted as the reason.
    EXPECT_EQ(ends, std::vector{ShortcutCheckEnd::interrupted});
    EXPECT_FALSE(manager->isProbing());

    // The setter and the published flag are one state: this clears the value set directly above,
    // and a check can start again.
    onMain([&] { manager->setMeetingRecording(false); });
    EXPECT_FALSE(manager->meetingRecording().get());
    EXPECT_TRUE(start());
}

} // namespace
} // namespace velnor

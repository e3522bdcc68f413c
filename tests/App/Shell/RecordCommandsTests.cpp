/*
 * Checks the rules that decide whether a recording may start, and the commands that start, stop
 * and pause it, in mock time. The table test feeds plain inputs to the static decision functions.
 * The fixture builds a real RecordCommands whose shell callbacks only count calls or keep their
 * arguments, so a test can tell which remedy was chosen. Commands start their work as tasks, so
 * tests call settle() before they read the recording state. Conditions such as the probe and the
 * reachability are read through lambdas, which lets a test change them between two presses.
 */
#include "App/RecordingControlFixture.hpp"
#include "App/Shell/RecordCommands.hpp"
#include "App/Shell/ScriptedAlertPresenter.hpp"
#include "Detection/CallSessionPolicy.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using Kind = RecordBlockReason::Kind;
using Inputs = RecordCommands::Inputs;

TEST(RecordBlockReason, TheFirstCheckThatAppliesDecidesAndGivesItsText) {
    // Passes every check. Each case changes a copy of it, so the expected result comes from that
    // change alone.
    const Inputs ready{.tokenState = DeviceTokenState::present(),
                       .userName = "Анна",
                       .isPaired = true,
                       .modelReady = true,
                       .reachability = ServerReachability::online,
                       .hasAttemptedPoll = true};
    struct Case {
        const char* name;
        std::function<void(Inputs&)> change;
        RecordBlockReason reason;
        std::optional<std::string> text;
        bool canRecord;
    };
    // Reason, text and canRecord are listed separately because they do not follow from one
    // another: a token not read yet has a text but still allows recording, and an offline server
    // gives a reason with no text.
    const Case cases[] = {
        {"ready", [](Inputs&) {}, RecordBlockReason::of(Kind::none), std::nullopt, true},
        {"token unreadable before a missing name",
         [](Inputs& i) {
             // Two checks fail at once here. The expected keychainUnavailable shows that the token
             // is looked at before the name.
             i.tokenState = DeviceTokenState::unavailable(-25308);
             i.userName = "";
         },
         RecordBlockReason::of(Kind::keychainUnavailable), "нет доступа к Связке ключей", false},
        {"token not read yet (does not take part in canRecord)",
         [](Inputs& i) { i.tokenState = DeviceTokenState::unknown(); },
         RecordBlockReason::of(Kind::checkingPairing), "привязка ещё проверяется", true},
        {"absent token of a paired Mac passes", [](Inputs& i) { i.tokenState = DeviceTokenState::absent(); },
         RecordBlockReason::of(Kind::none), std::nullopt, true},
        {"name of spaces and tabs", [](Inputs& i) { i.userName = " \t "; },
         RecordBlockReason::of(Kind::nameMissing), "устройство не привязано", false},
        {"name of no-break spaces", [](Inputs& i) { i.userName = "\u00A0\u00A0"; },
         RecordBlockReason::of(Kind::nameMissing), "устройство не привязано", false},
        {"name of a line break is a name here", [](Inputs& i) { i.userName = "\n"; },
         RecordBlockReason::of(Kind::none), std::nullopt, true},
        {"not paired", [](Inputs& i) { i.isPaired = false; }, RecordBlockReason::of(Kind::notPaired),
         "устройство не привязано", false},
        {"model missing", [](Inputs& i) { i.modelReady = false; }, RecordBlockReason::of(Kind::modelMissing),
         "модель не загружена", false},
        {"network before the first poll",
         [](Inputs& i) {
             // The next case has the same reachability and yields serverOffline. Only the missing
             // first poll makes the difference, so an unreachable server is not reported before
             // anyone has asked it.
             i.reachability = ServerReachability::network;
             i.hasAttemptedPoll = false;
         },
         RecordBlockReason::of(Kind::none), std::nullopt, true},
        {"network after a poll still records",
         [](Inputs& i) { i.reachability = ServerReachability::network; },
         RecordBlockReason::of(Kind::serverOffline), std::nullopt, true},
        {"server refuses the device", [](Inputs& i) { i.reachability = ServerReachability::requiresPairing; },
         RecordBlockReason::serverUnconfirmed(ServerReachability::requiresPairing), "устройство не привязано",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Inputs inputs = ready;
        c.change(inputs);
        const RecordBlockReason reason = RecordCommands::recordBlockReason(inputs);
        EXPECT_EQ(reason, c.reason) << toString(reason);
        EXPECT_EQ(RecordCommands::blockText(reason, false), c.text);
        EXPECT_EQ(RecordCommands::canRecord(inputs), c.canRecord);
    }
    // The table passes false as the second argument throughout. With true the same reason gets
    // another wording, so the flag changes the text and not the decision.
    EXPECT_EQ(RecordCommands::blockText(RecordBlockReason::of(Kind::keychainUnavailable), true),
              "нет доступа к ключу привязки");
    // An unconfirmed server has a text only for some states: requiresPairing gave one in the
    // table, online gives none.
    EXPECT_EQ(
        RecordCommands::blockText(RecordBlockReason::serverUnconfirmed(ServerReachability::online), false),
        std::nullopt);
    EXPECT_EQ(toString(RecordBlockReason::serverUnconfirmed(ServerReachability::requiresPairing)),
              "serverUnconfirmed(requiresPairing)");
}

// Mock time as the commands see it, moved on by `shift` without running any work.
struct ShiftedClock final : Clock {
    explicit ShiftedClock(Clock& base)
        : base(base) {}
    // Both readings move by the same shift, so wall time and monotonic time stay consistent with
    // each other.
    Date now() const override { return base.now() + shift; }
    MonotonicTime monotonicNow() const override { return base.monotonicNow() + shift; }
    // Held by reference, so the base clock must outlive this object.
    Clock& base;
    Duration shift{};
};

class RecordCommandsTest : public RecordingControl {
protected:
    RecordCommandsTest() { run(settings->storeDeviceToken("device-token")); }

    // Called while `commands` is being initialised. The lambdas capture the fixture and touch its
    // members only when a command invokes them, so a value set later in a test is the one the
    // command sees.
    RecordCommands::Shell shell() {
        return {.isProbingShortcut = [this] { return probing; },
                .activate = [this] { ++activations; },
                .showStartFailure = [this](const std::string& text) { startFailures.push_back(text); },
                .retryKeychainAccess = [this] { ++keychainRetries; },
                .notifySetupRequired = [this](bool paired) { setupRequired.push_back(paired); },
                .refreshPermissions = [this] { ++permissionRefreshes; },
                .openPermissionsWindow = [this] { ++permissionWindows; },
                .microphoneDenied = [this] { return microphoneDenied; },
                .openMicrophoneSettings = [this] { ++microphoneSettings; },
                .requestReauthorization = [this] { ++reauthorizations; }};
    }

    // Lets the tasks the commands started run to their ends, moving mock time on in small steps as a
    // start needs (the devices deliver their buffers on it).
    void settle() {
        // 300 steps of 10ms move time on by 3s, so a settle() between two presses also carries the
        // second one past the 200ms debounce.
        for (int i = 0; i < 300; ++i)
            rig.scheduler.advance(10ms);
    }

    bool probing = false;
    bool microphoneDenied = false;
    int activations = 0;
    std::vector<std::string> startFailures;
    int keychainRetries = 0;
    std::vector<bool> setupRequired;
    int permissionRefreshes = 0;
    int permissionWindows = 0;
    int microphoneSettings = 0;
    int reauthorizations = 0;
    ServerReachability reachability = ServerReachability::online;
    CallSessionPolicy callSession;
    ScriptedAlertPresenter alerts;
    ShiftedClock commandClock{rig.scheduler};
    // Declared last because it is built from the clock, call session and alerts above, which have
    // to exist before it and go after it. The coordinator and the reachability are passed as
    // callables, so each use gets the current value. The first poll counts as already made.
    RecordCommands commands{{.mainQueue = rig.scheduler,
                             .clock = commandClock,
                             .settings = *settings,
                             .coordinator = [this]() -> MeetingCoordinator& { return *coordinator; },
                             .reachability = [this] { return reachability; },
                             .hasAttemptedPoll = [] { return true; },
                             .callSession = callSession,
                             .alerts = alerts,
                             .shell = shell(),
                             .logger = SystemLog("com.velnor.app", "AppDelegate", &systemLog)}};
};

TEST_F(RecordCommandsTest, PressesCloserThanTheDebounceStartOneRecordingMarkedAsManual) {
    ASSERT_TRUE(commands.canRecord());
    commands.toggleRecording();
    const auto first = commands.lastToggleAt();
    // 150ms is inside the 200ms window, so the next press is dropped. Were it accepted, it would
    // act on the start that is still under way.
    rig.scheduler.advance(150ms);
    commands.toggleRecording();
    settle();

    EXPECT_TRUE(state().isRecording());
    // The dropped press leaves the time of the first one in place. If it moved the time, a series
    // of quick presses would keep extending the window.
    EXPECT_EQ(commands.lastToggleAt(), first);
    EXPECT_EQ(systemLines("toggleRecording: debounced (<200ms since last fire)"), 1u);
    EXPECT_EQ(callSession.origin(), CallSessionPolicy::RecordingOrigin::manualStart());

    rig.scheduler.advance(1s);
    commands.toggleRecording();
    settle();
    EXPECT_EQ(state(), State::idle());
    EXPECT_EQ(jobs().size(), 1u) << "the second press stopped and queued the recording";
}

TEST_F(RecordCommandsTest, AShortcutProbeBlocksAStartButNotAStop) {
    probing = true;
    commands.toggleRecording();
    settle();
    EXPECT_EQ(state(), State::idle());
    // The ignored press leaves no time behind, so it cannot debounce the press that follows the
    // probe.
    EXPECT_EQ(commands.lastToggleAt(), std::nullopt);
    EXPECT_EQ(systemLines("toggleRecording: ignored — shortcut probe running"), 1u);

    probing = false;
    commands.toggleRecording();
    settle();
    ASSERT_TRUE(state().isRecording());
    // With a recording running, the probe must not hold the press back, or the recording could not
    // be stopped from here until the probe ended.
    probing = true;
    rig.scheduler.advance(1s);
    commands.toggleRecording();
    settle();
    EXPECT_EQ(state(), State::idle());
}

TEST_F(RecordCommandsTest, ABlockedStartShowsTheAlertOfItsReasonAndItsRemedy) {
    reachability = ServerReachability::requiresPairing;
    // Index 0 picks the wizard button, which leads to requestReauthorization. With no scripted
    // answer the presenter would take the last button, the cancelling one.
    alerts.answers = {0};
    commands.toggleRecording();
    settle();
    EXPECT_EQ(state(), State::idle());
    EXPECT_EQ(systemLines("toggleRecording blocked — serverUnconfirmed(requiresPairing)"), 1u);
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].message, "Требуется привязка");
    EXPECT_EQ(alerts.shown[0].buttons, (std::vector<std::string>{"Открыть мастер настройки", "Отмена"}));
    EXPECT_EQ(reauthorizations, 1);
    EXPECT_EQ(commands.lastToggleAt(), std::nullopt) << "a refused command does not move the debounce";

    reachability = ServerReachability::online;
    modelAvailable = false;
    commands.toggleRecording();
    settle();
    ASSERT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(alerts.shown[1].message, "Модель распознавания не найдена");
    EXPECT_EQ(alerts.shown[1].buttons, std::vector<std::string>{"OK"});

    // The model is available again, so the blank name is the only block left. Two spaces count as
    // a missing name, and this block is reported through notifySetupRequired.
    modelAvailable = true;
    settings->userName().set("  ");
    commands.toggleRecording();
    settle();
    EXPECT_EQ(setupRequired, std::vector<bool>{false});
    // Three starts were refused, so at least three activations are due. The lower bound leaves
    // room for more than one in a press.
    EXPECT_GE(activations, 3);
}

TEST_F(RecordCommandsTest, AFailedStartShowsTheFailureAndTheAlertThatFitsIt) {
    // None of the inputs of the block check covers the hardware, so the press passes it and the
    // failure comes from the start itself.
    rig.hardware->unplug(rig.builtIn);
    commands.toggleRecording();
    settle();
    ASSERT_EQ(startFailures.size(), 1u);
    EXPECT_NE(startFailures[0].find("Микрофон недоступен"), std::string::npos) << startFailures[0];
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].message, "Ошибка записи");
    EXPECT_EQ(alerts.shown[0].informativeText, startFailures[0]);
    EXPECT_EQ(alerts.shown[0].buttons, std::vector<std::string>{"ОК"});
    // A failed start must not leave its origin behind, or the call session would hold a manual
    // start with no recording to go with it.
    EXPECT_EQ(callSession.origin(), std::nullopt);

    // With the microphone refused, any failure is explained as that.
    microphoneDenied = true;
    // The device is still unplugged, so the start fails as before and the denied flag alone
    // changes the alert. Index 0 opens the microphone settings.
    alerts.answers = {0};
    rig.scheduler.advance(1s);
    commands.toggleRecording();
    settle();
    ASSERT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(alerts.shown[1].message, "Нет доступа к микрофону");
    EXPECT_EQ(microphoneSettings, 1);

    // A start failing for the model gets the model's alert, not the error alert.
    const auto failure = std::make_exception_ptr(RecordingError::modelMissing());
    // Called directly with the error, because a model known to be missing is already refused by
    // the block check and would not get as far as a failing start.
    runNow(commands.showRecordingBlockedAlert(failure));
    ASSERT_EQ(alerts.shown.size(), 3u);
    EXPECT_EQ(alerts.shown[2].message, "Модель распознавания не найдена");
}

TEST_F(RecordCommandsTest, RefusedSystemAudioOffersThePermissionsOrTheMicrophoneAlone) {
    // The refused verdict stays in force for both presses, so only the answer to the alert decides
    // between the two outcomes.
    systemAudio.verdict = SystemAudioProbeResult::denied();
    alerts.answers = {0};
    commands.toggleRecording();
    settle();
    EXPECT_EQ(state(), State::idle());
    EXPECT_EQ(permissionWindows, 1);
    EXPECT_EQ(permissionRefreshes, 1);
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].message, "Не будет записан звук собеседников");
    EXPECT_TRUE(startFailures.empty()) << "choosing the permissions is not a failure";

    // Index 1 goes on without the system audio: the recording starts, still counts as a manual
    // start, and the choice is written as an event.
    alerts.answers = {1};
    rig.scheduler.advance(1s);
    commands.toggleRecording();
    settle();
    EXPECT_TRUE(state().isRecording());
    EXPECT_EQ(callSession.origin(), CallSessionPolicy::RecordingOrigin::manualStart());
    EXPECT_EQ(events("recordMicrophoneOnlyChosen").size(), 1u);
}

TEST_F(RecordCommandsTest, PauseTogglesOnlyARunningRecordingOneAtATime) {
    commands.togglePause();
    settle();
    // A press with nothing to pause leaves no time behind, so it cannot debounce the first real
    // pause.
    EXPECT_EQ(commands.lastPauseToggleAt(), std::nullopt);
    EXPECT_EQ(systemLines("togglePause"), 0u) << "nothing written when nothing records";

    commands.toggleRecording();
    settle();
    ASSERT_TRUE(state().isRecording());

    commands.togglePause();
    EXPECT_TRUE(commands.pauseToggleInFlight());
    commands.togglePause(); // same instant
    EXPECT_EQ(systemLines("togglePause: debounced (<200ms since last fire)"), 1u);
    // Only the commands' clock moves. Advancing the scheduler by 300ms would also run the first
    // toggle, and the in-flight check could not be seen. At 300ms the press is past the 200ms
    // debounce, so that check is what stops it.
    commandClock.shift = 300ms; // the first toggle has not run yet
    commands.togglePause();
    EXPECT_EQ(systemLines("togglePause: previous toggle still running — ignored"), 1u);
    settle();
    EXPECT_FALSE(commands.pauseToggleInFlight());
    // Of three presses only the first took effect. A second one getting through would have undone
    // the pause.
    EXPECT_TRUE(coordinator->isPaused().get());
}

} // namespace
} // namespace velnor

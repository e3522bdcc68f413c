// The model's user actions on mock time, over scripted prompts, tccutil outcomes and the system-audio
// probe.

#include "Permissions/PermissionsModel.hpp"
#include "Support/Fixtures/PermissionsRig.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using Kind = PermissionKind;
using Status = PermissionStatus;
using Pane = SystemSettingsPane;
using Probe = SystemAudioProbeResult;
using testing::PermissionsRig;

// Browsers are identified by bundle identifier: the requests, the answers and the busy state all
// use it as their key.
const std::string chrome = "com.google.Chrome";
const std::string safari = "com.apple.Safari";

// Each test sets what the next system reading will answer, calls read(), acts on the model and
// checks what the rig recorded. The start is everything granted, with Safari as a listed browser.
class PermissionsActionsTest : public ::testing::Test {
protected:
    PermissionsActionsTest() {
        rig.answer = PermissionsRig::allGranted();
        rig.answer.browsers.push_back({safari, "Safari", Status::granted});
    }
    PermissionsModel& model() { return *rig.model; }
    // The refresh completes only once the scheduler has run, so the snapshot matches rig.answer
    // after settle() and not before. While reads are held it stays as it was.
    void read() {
        model().refresh();
        rig.settle();
    }
    PermissionsRig rig;
};

// The button goes by the system's own authorization: while that is undetermined it prompts,
// otherwise it opens the settings pane, since macOS shows no second prompt after a refusal.
TEST_F(PermissionsActionsTest, TheMicrophoneButtonAsksOnlyWhileTheSystemStillWould) {
    struct Case {
        CaptureAuthorization system;
        Status shown;
        bool prompt;
    };
    // Denied and restricted are different to the system but share one shown status and one
    // outcome, the microphone pane.
    const Case cases[] = {
        {CaptureAuthorization::notDetermined, Status::notChecked, true},
        {CaptureAuthorization::denied, Status::denied, false},
        {CaptureAuthorization::restricted, Status::denied, false},
    };
    for (const Case& c : cases) {
        rig.answer.microphone = c.shown;
        read();
        rig.microphoneAuthorization = c.system;
        // The recorded calls are cleared after the reading, so the counts below belong to this one
        // press.
        rig.opener.opened.clear();
        rig.microphonePrompts.clear();
        model().perform(Kind::microphone);
        EXPECT_EQ(rig.microphonePrompts.size(), c.prompt ? 1u : 0u);
        EXPECT_EQ(rig.opener.opened, c.prompt ? std::vector<Pane>{} : std::vector<Pane>{Pane::microphone});
        if (!c.prompt) {
            EXPECT_EQ(model().snapshot().get().microphone, Status::denied);
        }
    }

    // An answer marks the row at once, tells the owner and reads again.
    rig.answer.microphone = Status::notChecked;
    read();
    rig.microphoneAuthorization = CaptureAuthorization::notDetermined;
    rig.microphonePrompts.clear();
    model().perform(Kind::microphone);
    // Counted after the press, so the increase at the end comes from the answer alone.
    const int reads = rig.reads;
    // With the reading held, the granted status can only come from the answer itself; rig.answer
    // still says not checked.
    rig.holdReads = true;
    rig.microphonePrompts.at(0)(true);
    rig.settle();
    EXPECT_EQ(model().snapshot().get().microphone, Status::granted);
    EXPECT_EQ(rig.promptsAnswered, 1);
    EXPECT_EQ(rig.reads, reads + 1);
}

// macOS reports only trusted or untrusted here, so the history tells "never asked" from "refused":
// untrusted shows as not checked before the first request and as denied after it.
TEST_F(PermissionsActionsTest, TheAccessibilityRequestMarksTheHistoryAndOpensThePaneWhileUntrusted) {
    rig.answer.accessibilityTrusted = false;
    read();
    EXPECT_EQ(model().status(Kind::accessibility), Status::notChecked);
    EXPECT_EQ(model().primaryAction(Kind::accessibility), PermissionAction::request);
    model().perform(Kind::accessibility);
    EXPECT_EQ(rig.accessibilityPrompts, std::vector<bool>{true});
    EXPECT_TRUE(model().history().wasRequested(Kind::accessibility));
    // The trust value has not changed since the first status; only the requested flag has.
    EXPECT_EQ(model().status(Kind::accessibility), Status::denied);
    EXPECT_EQ(rig.opener.opened, std::vector<Pane>{Pane::accessibility});

    // Trust now arrives with the prompt, so the status turns granted and the pane stays closed.
    rig.accessibilityTrustedAfterPrompt = true;
    rig.opener.opened.clear();
    model().requestAccessibility();
    EXPECT_TRUE(rig.opener.opened.empty());
    EXPECT_EQ(model().status(Kind::accessibility), Status::granted);
}

TEST_F(PermissionsActionsTest, BrowserButtonsAskRefusedOnesOpenTheirPaneAndAQuitBrowserKeepsItsEntry) {
    rig.answer.browsers = {{chrome, "Google Chrome", Status::notChecked}, {safari, "Safari", Status::denied}};
    read();
    // Index 1 is Safari, already denied, so the press leads to the automation pane and sends no
    // request.
    model().perform(model().snapshot().get().browsers[1]);
    EXPECT_EQ(rig.opener.opened, std::vector<Pane>{Pane::automation});
    EXPECT_TRUE(rig.browserRequests.empty());

    model().perform(model().snapshot().get().browsers[0]);
    rig.settle();
    EXPECT_EQ(rig.browserRequests, std::vector<std::string>{chrome});
    // The browser stays busy from the request until its answer, whatever that answer is.
    EXPECT_TRUE(model().isBusy(chrome));
    // A browser that is not running gives no verdict: the busy state ends and the status stays not
    // checked, but the owner is still told once.
    rig.answerBrowser(chrome, BrowserAutomationState::notRunning);
    rig.settle();
    EXPECT_FALSE(model().isBusy(chrome));
    EXPECT_EQ(model().snapshot().get().browsers[0].status, Status::notChecked)
        << "a browser that quit stays as it was";
    EXPECT_EQ(rig.promptsAnswered, 1);

    // The reading meanwhile no longer lists it: a request for it does nothing.
    rig.answer.browsers = {{safari, "Safari", Status::denied}};
    read();
    // Chrome has left the snapshot, so the task ends without waiting for an answer and the request
    // count stays at 1.
    auto gone = spawn(rig.scheduler, model().requestAutomation(chrome, false));
    rig.settle();
    EXPECT_TRUE(gone.isDone());
    EXPECT_EQ(rig.browserRequests.size(), 1u);

    // With true as the second argument even a denied browser is asked, where the button above only
    // opened the pane.
    auto forced = spawn(rig.scheduler, model().requestAutomation(safari, true));
    rig.settle();
    // Changed before the answer is given, so the reading that follows it agrees with the granted
    // status.
    rig.answer.browsers = {{safari, "Safari", Status::granted}};
    rig.answerBrowser(safari, BrowserAutomationState::granted);
    rig.settle();
    EXPECT_TRUE(forced.isDone());
    // Safari is the only browser listed, so its grant decides the status of the whole automation
    // row.
    EXPECT_EQ(model().status(Kind::automation), Status::granted);
    model().perform(Kind::automation);
    EXPECT_EQ(rig.browserRequests.size(), 2u) << "the automation row has no button of its own";
}

TEST_F(PermissionsActionsTest, TheSystemAudioCheckShowsEachProbeResult) {
    struct Case {
        Probe result;
        Status status;
        std::optional<SystemAudioNote> note;
        int answered;
    };
    // Only granted and denied settle the status and tell the owner. The unknown results leave it
    // at not checked and differ in the note: a timeout waits for the user's answer, a failed or
    // unsupported check says it could not check, and a running recording adds no note.
    const Case cases[] = {
        {Probe::granted(), Status::granted, std::nullopt, 1},
        {Probe::denied(), Status::denied, std::nullopt, 1},
        {Probe::unknown(Probe::Reason::timedOut), Status::notChecked, SystemAudioNote::waitingForAnswer, 0},
        {Probe::unknown(Probe::Reason::recording), Status::notChecked, std::nullopt, 0},
        {Probe::unknown(Probe::Reason::failed), Status::notChecked, SystemAudioNote::couldNotCheck, 0},
        {Probe::unknown(Probe::Reason::unsupported), Status::notChecked, SystemAudioNote::couldNotCheck, 0},
    };
    for (const Case& c : cases) {
        // The previous case may have left granted or denied behind, so each one starts from a
        // fresh reading of not checked.
        rig.answer.systemAudio = Status::notChecked;
        rig.holdReads = false;
        read();
        rig.promptsAnswered = 0;
        rig.systemAudio.checkAnswer = c.result;
        rig.holdReads = true; // the status shown is the check's own, before any reading
        model().perform(Kind::systemAudio);
        rig.settle();
        EXPECT_EQ(model().snapshot().get().systemAudio, c.status) << toString(c.status);
        EXPECT_EQ(model().systemAudioNote().get(), c.note);
        EXPECT_EQ(rig.promptsAnswered, c.answered);
        EXPECT_FALSE(model().isBusy("systemAudio"));
        // Releases the readings held in this case, so that none of them lands in the next one.
        while (!rig.heldReads.empty())
            rig.answerRead();
        rig.settle();
    }
    // The note of the last case, unsupported, is still set, and the hint text is drawn from it.
    EXPECT_EQ(model().hint(Kind::systemAudio),
              "Не удалось проверить разрешение. Проверим при первой записи.");
}

TEST_F(PermissionsActionsTest, ASecondCheckWhileOneRunsStartsNothing) {
    rig.answer.systemAudio = Status::notChecked;
    read();
    // The held check keeps the row busy, and the second press in that state is dropped, not
    // queued: the count is still 1 after it.
    rig.systemAudio.holdChecks = true;
    model().perform(Kind::systemAudio);
    rig.settle();
    EXPECT_TRUE(model().isBusy("systemAudio"));
    model().perform(Kind::systemAudio);
    rig.settle();
    EXPECT_EQ(rig.systemAudio.checks, 1);
    rig.systemAudio.answerCheck(Probe::unknown(Probe::Reason::timedOut));
    rig.settle();
    EXPECT_EQ(model().hint(Kind::systemAudio),
              "macOS ждёт ответа на запрос — ответьте на него, статус обновится сам.");
    // The timed-out answer ended the busy state, so a further press starts check number 2.
    model().perform(Kind::systemAudio);
    rig.settle();
    EXPECT_EQ(rig.systemAudio.checks, 2);
}

// A reset takes two steps: askReset() sets the candidate and confirmReset() acts on it. Without a
// candidate the confirmation does nothing.
TEST_F(PermissionsActionsTest, TheConfirmationOffersOnlyResettableKindsWithTheirTexts) {
    rig.answer.microphone = Status::denied;
    rig.answer.notifications = Status::denied;
    read();
    // Notifications are denied but have no TCC service that could be reset, so no candidate is
    // set.
    model().askReset(Kind::notifications);
    EXPECT_EQ(model().resetCandidate().get(), std::nullopt);
    model().confirmReset();
    rig.settle();
    EXPECT_TRUE(rig.resetter.resets.empty());
    model().askReset(Kind::microphone);
    EXPECT_EQ(model().resetCandidate().get(), Kind::microphone);
    model().cancelReset();
    EXPECT_EQ(model().resetCandidate().get(), std::nullopt);

    EXPECT_EQ(PermissionsModel::resetConfirmationTitle(Kind::microphone),
              "Сбросить «Микрофон» и выдать заново?");
    EXPECT_EQ(PermissionsModel::resetConfirmationMessage(Kind::microphone),
              "Velnor удалит свою запись о разрешении «Микрофон» в macOS и попросит его заново. Других "
              "программ это "
              "не касается.");
    // Only the closing sentence differs by kind: accessibility warns that dictation stops, and
    // automation that all browsers are affected.
    EXPECT_TRUE(PermissionsModel::resetConfirmationMessage(Kind::accessibility)
                    .ends_with(" Диктовка выключится, пока доступ не будет выдан снова."));
    EXPECT_TRUE(PermissionsModel::resetConfirmationMessage(Kind::automation)
                    .ends_with(" Сбросятся разрешения Автоматизации Velnor для всех браузеров."));
}

TEST_F(PermissionsActionsTest, AResetForgetsTheHistoryAndAsksAgainPerKind) {
    // Applying an all-granted reading marks the history first. Without it the later check that the
    // grant was forgotten would hold even if the reset forgot nothing.
    model().apply(PermissionsRig::allGranted());
    rig.answer.microphone = Status::denied;
    rig.answer.systemAudio = Status::denied;
    rig.answer.accessibilityTrusted = false;
    // Two refused browsers around a granted one show that the reset asks Chrome and Brave and
    // passes over Safari.
    rig.answer.browsers = {{chrome, "Google Chrome", Status::denied},
                           {safari, "Safari", Status::granted},
                           {"com.brave.Browser", "Brave Browser", Status::denied}};
    read();
    // The system keeps reporting denied after the reset, a state in which the ordinary button
    // would open the pane instead of prompting.
    rig.microphoneAuthorization = CaptureAuthorization::denied;
    rig.systemAudio.stored = Probe::denied();
    rig.systemAudio.checkAnswer = Probe::unknown(Probe::Reason::timedOut);

    for (const Kind kind : {Kind::microphone, Kind::systemAudio, Kind::accessibility, Kind::automation}) {
        const int reads = rig.reads;
        model().askReset(kind);
        model().confirmReset();
        rig.settle();
        EXPECT_EQ(rig.resetter.resets.back(), tccServices(kind)) << toString(kind);
        EXPECT_FALSE(model().history().wasGranted(kind)) << toString(kind);
        EXPECT_EQ(
            model().notice().get(),
            "«" + std::string(title(kind)) +
                "» сброшено — Velnor просит разрешение заново. Если окно запроса не появилось или статус не "
                "меняется, перезапустите Velnor (кнопка внизу).");
        // Chrome's answer is still outstanding, so this reset has not finished and its closing
        // reading cannot be expected yet.
        if (kind == Kind::automation) {
            EXPECT_TRUE(model().isBusy("automation")) << "until the refused browsers were asked";
            continue;
        }
        EXPECT_FALSE(model().isBusy(toString(kind)));
        EXPECT_GT(rig.reads, reads) << "read again at the end";
    }
    // Taken while the automation reset waits, so the last check sees only readings made after the
    // browsers begin to answer.
    const int readsBeforeBrowsers = rig.reads;
    // Four resets succeeded, and each closed the settings once.
    EXPECT_EQ(rig.opener.closes, 4);
    EXPECT_EQ(rig.microphonePrompts.size(), 1u) << "asked although the system still says refused";
    // The stored refusal is forgotten once and a single new check runs; its timeout does not keep
    // the row busy.
    EXPECT_EQ(rig.systemAudio.forgets, 1);
    EXPECT_EQ(rig.systemAudio.checks, 1);
    EXPECT_EQ(rig.accessibilityPrompts, std::vector<bool>{true});
    EXPECT_EQ(rig.browserRequests, (std::vector<std::string>{chrome}))
        << "the refused ones, one after the other";
    // Chrome's answer is what lets the request to Brave go out. After Brave's answer the list is
    // done, the busy state ends and the model reads again, although Brave refused.
    rig.answerBrowser(chrome, BrowserAutomationState::granted);
    rig.settle();
    EXPECT_EQ(rig.browserRequests, (std::vector<std::string>{chrome, "com.brave.Browser"}));
    rig.answerBrowser("com.brave.Browser", BrowserAutomationState::denied);
    rig.settle();
    EXPECT_FALSE(model().isBusy("automation"));
    EXPECT_GT(rig.reads, readsBeforeBrowsers);
}

TEST_F(PermissionsActionsTest,
       AFailedResetOnlySetsTheNoticeAndAnAutomationResetWithoutRefusalsAsksNoBrowser) {
    // Marks the microphone as granted in the history, so there is something a failed reset could
    // wrongly forget.
    model().apply(PermissionsRig::allGranted());
    rig.answer.microphone = Status::denied;
    read();
    rig.resetter.outcome = TCCResetOutcome::failed("Не получилось сбросить «Microphone»: код выхода 1.");
    // performReset() is run directly, without the confirmation step. On failure it stops after
    // setting the notice: the history stays, nothing is prompted, the settings stay open and the
    // busy state ends.
    auto failed = spawn(rig.scheduler, model().performReset(Kind::microphone));
    rig.settle();
    EXPECT_TRUE(failed.isDone());
    EXPECT_EQ(model().notice().get(), rig.resetter.outcome.failure);
    EXPECT_TRUE(model().history().wasGranted(Kind::microphone));
    EXPECT_TRUE(rig.microphonePrompts.empty());
    EXPECT_EQ(rig.opener.closes, 0);
    EXPECT_FALSE(model().isBusy("microphone"));

    rig.resetter.outcome = TCCResetOutcome::success();
    // Safari is the only browser listed and it is granted, so there is no answer to wait for and
    // the task completes at once.
    auto automation = spawn(rig.scheduler, model().performReset(Kind::automation));
    rig.settle();
    EXPECT_TRUE(automation.isDone());
    EXPECT_TRUE(rig.browserRequests.empty());
    EXPECT_TRUE(model().notice().get()->starts_with("«Автоматизация браузеров» сброшено"));

    auto notifications = spawn(rig.scheduler, model().performReset(Kind::notifications));
    rig.settle();
    // The two calls counted are the failed microphone reset and the automation one; the
    // notifications request never reaches the resetter.
    EXPECT_EQ(rig.resetter.resets.size(), 2u) << "notifications cannot be reset";
}

TEST_F(PermissionsActionsTest, ARefusedRestartLeavesANoticeAndAnAllowedOneRelaunchesTheBundle) {
    bool allowed = false;
    // The hook holds a reference to the local flag, so setting it to true changes the next answer
    // without replacing the hook. It must not be called after this test body ends.
    model().hooks().canRestart = [&allowed] { return allowed; };
    EXPECT_FALSE(model().restart());
    // A refusal is reported both ways, by the false result for the caller and by the notice for
    // the user, and nothing is relaunched.
    EXPECT_EQ(model().notice().get(), std::optional<std::string>(PermissionsModel::restartRefusedNotice));
    EXPECT_TRUE(rig.relauncher.relaunched.empty());
    allowed = true;
    model().clearNotice();
    EXPECT_TRUE(model().restart());
    // Exactly one relaunch is recorded, with the path of the app bundle and not of the program
    // inside it.
    EXPECT_EQ(rig.relauncher.relaunched, std::vector<std::filesystem::path>{"/Applications/Velnor.app"});
}

} // namespace
} // namespace velnor

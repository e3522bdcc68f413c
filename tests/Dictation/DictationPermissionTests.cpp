/*
 * Checks how missing dictation permissions are read, explained and fixed. The access object reads
 * the two grants from simulated privacy gates, the status turns them into a list of what is
 * missing, and the text functions build reasons, fixes and warnings from that list. Resolving a
 * permission either shows the system prompt or opens a settings pane, and that work goes through
 * the main scheduler. The text and policy tests are plain tables with no shared state; the status
 * and resolve tests each build their own PrivacyRig. The tables at the end cover the notices and
 * the names of permissions.
 */
#include "Dictation/DictationPermission.hpp"
#include "Permissions/SystemSettingsOpener.hpp"
#include "Platform/Sim/SimulatedPrivacy.hpp"
#include "Platform/Sim/SimulatedWorkspace.hpp"
#include "Services/Notifications/DictationNotice.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/NotificationCenter.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace velnor {
namespace {

using P = DictationPermission;
using State = DictationController::State;
using Missing = std::vector<DictationPermission>;

// Begins with a small letter because it is set into the middle of a sentence, after a colon or a
// dash. The launch notice opens with the same words, so its rows spell them out with a capital.
const std::string bothReason = "нет разрешений «Универсальный доступ» и «Микрофон»";
// The fixes are shared by the tables below, so a notice, a warning and the settings text are held
// to the same wording.
const std::string bothFix =
    "Включите Velnor в «Универсальном доступе» (если он там уже включён — выключите и "
    "включите снова) и разрешите ему микрофон — диктовка включится сама.";
const std::string micFix = "Разрешите Velnor доступ к микрофону — диктовка включится сама.";
const std::string axFix =
    "Откройте «Универсальный доступ» и включите Velnor (если он там уже включён — выключите "
    "и включите снова) — диктовка включится сама.";
// Used when no permission is missing and yet dictation does not run, so it advises the toggle and
// a restart instead of a permission.
const std::string noneFix = "Выключите и включите тумблер диктовки; не поможет — перезапустите Velnor.";

TEST(DictationPermissionTextTest, ReasonAndFixFollowWhatIsMissing) {
    struct Row {
        Missing missing;
        std::optional<std::string> reason;
        std::string fix;
    };
    // The first two rows differ only in the order of the list and expect the same text. With
    // nothing missing there is no reason to give, but there is still a fix.
    const Row rows[] = {
        {{P::accessibility, P::microphone}, bothReason, bothFix},
        {{P::microphone, P::accessibility}, bothReason, bothFix},
        {{P::accessibility}, "нет разрешения «Универсальный доступ»", axFix},
        {{P::microphone}, "нет доступа к микрофону", micFix},
        {{}, std::nullopt, noneFix},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(DictationPermissionText::reason(row.missing), row.reason);
        EXPECT_EQ(DictationPermissionText::fix(row.missing), row.fix);
    }
}

TEST(DictationPermissionTextTest, NoticesAndWarningsOnlyWhenEnabledDictationIsOff) {
    struct Row {
        bool enabled;
        State state;
        Missing missing;
        std::optional<std::string> launchNotice;
        std::optional<std::string> warning;
    };
    // Both texts need dictation to be enabled and its state to be off. With nothing missing, the
    // launch notice stays silent while the warning still says that dictation did not start. In the
    // idle and recording rows a missing permission gives no text, and neither does a switched-off
    // toggle.
    const Row rows[] = {
        {true,
         State::off,
         {P::accessibility, P::microphone},
         "Нет разрешений «Универсальный доступ» и «Микрофон». " + bothFix,
         "Диктовка включена, но не работает: " + bothReason + ". " + bothFix},
        {true,
         State::off,
         {P::microphone},
         "Нет доступа к микрофону. " + micFix,
         "Диктовка включена, но не работает: нет доступа к микрофону. " + micFix},
        {true, State::off, {}, std::nullopt, "Диктовка включена, но не запустилась. " + noneFix},
        {true, State::idle, {P::accessibility, P::microphone}, std::nullopt, std::nullopt},
        {true, State::recording, {P::microphone}, std::nullopt, std::nullopt},
        {false, State::off, {P::accessibility}, std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(DictationPermissionText::launchNotice(row.enabled, row.state, row.missing),
                  row.launchNotice);
        EXPECT_EQ(DictationPermissionText::warning(row.enabled, row.state, row.missing), row.warning);
    }
}

TEST(DictationPermissionTextTest, TheKeyProbeSaysWhyItCannotTest) {
    // The toggle comes first: while dictation is disabled the missing microphone is not mentioned,
    // since granting it would not help yet.
    EXPECT_EQ(DictationPermissionText::probeOff(false, {P::microphone}),
              "Диктовка выключена — включите тумблер выше и проверьте снова.");
    EXPECT_EQ(DictationPermissionText::probeOff(true, {P::accessibility}),
              "Клавишу не проверить: диктовка не работает — нет разрешения «Универсальный доступ». " + axFix);
    // Enabled with nothing missing: there is no permission to name, so the text sends the user
    // back to the toggle.
    EXPECT_EQ(DictationPermissionText::probeOff(true, {}),
              "Клавишу не проверить: диктовка не запустилась. Выключите и включите тумблер выше.");
}

TEST(DictationPromptPolicyTest, PromptsOnlyOnTheUsersOwnActionAndTheMicrophoneOnlyOnce) {
    // For accessibility, the user's own action alone decides; the current status is not asked for.
    EXPECT_TRUE(DictationPromptPolicy::accessibilityPrompt(true));
    EXPECT_FALSE(DictationPromptPolicy::accessibilityPrompt(false));
    // The columns are whether the user acted, the microphone's status and whether to ask. The
    // system shows its microphone prompt only while the status is undetermined, so asking in any
    // other state would get no dialog.
    const std::tuple<bool, CaptureAuthorization, bool> rows[] = {
        {true, CaptureAuthorization::notDetermined, true},
        {false, CaptureAuthorization::notDetermined, false},
        {true, CaptureAuthorization::denied, false},
        {true, CaptureAuthorization::restricted, false},
        {true, CaptureAuthorization::authorized, false},
    };
    for (const auto& [userInitiated, status, ask] : rows)
        EXPECT_EQ(DictationPromptPolicy::shouldRequestMicrophone(userInitiated, status), ask);
}

// Stands in for the settings opener and keeps the panes in the order they were requested, without
// opening anything.
class RecordingOpener final : public SystemSettingsOpening {
public:
    void open(SystemSettingsPane pane) override { opened.push_back(pane); }
    Task<bool> closeRunningSettings() override { co_return false; }
    std::vector<SystemSettingsPane> opened;
};

// Dictation's permissions read and fixed on the simulated Mac's privacy gates.
struct PrivacyRig {
    ManualScheduler main;
    sim::SimulatedWorkspace workspace;
    NotificationCenter distributed;
    // Built from the workspace and the notification centre above, and read by the access object
    // below, so the order of these fields matters.
    sim::SimulatedPrivacy privacy{workspace, distributed};
    DictationPermissionAccess access = DictationPermissionAccess::live(privacy);
    RecordingOpener opener;
};

TEST(DictationPermissionStatusTest, OnlyAnAuthorisedMicrophoneAndATrustedProcessCountAsGranted) {
    PrivacyRig rig;
    // Undetermined, restricted and denied all count as missing. When both are missing,
    // accessibility comes first in the list.
    const std::tuple<bool, CaptureAuthorization, Missing> rows[] = {
        {true, CaptureAuthorization::authorized, {}},
        {false, CaptureAuthorization::authorized, {P::accessibility}},
        {true, CaptureAuthorization::notDetermined, {P::microphone}},
        {true, CaptureAuthorization::restricted, {P::microphone}},
        {false, CaptureAuthorization::denied, {P::accessibility, P::microphone}},
    };
    for (const auto& [trusted, microphone, missing] : rows) {
        // Both gates are set for every row, so one rig can serve them all with nothing left over
        // from the row before.
        rig.privacy.setAccessibilityTrusted(trusted);
        rig.privacy.setMicrophoneAuthorization(microphone);
        // The status is read afresh through the same access object, so it follows a change made
        // after that object was created.
        EXPECT_EQ(DictationPermissionStatus::current(rig.access).missing(), missing);
    }
    EXPECT_EQ(rig.privacy.accessibilityPrompts(), 0) << "reading never prompts";
}

TEST(DictationPermissionResolveTest, TheFirstMicrophoneClickAsksLaterOnesOpenThePane) {
    PrivacyRig rig;
    // Undetermined means the user has not been asked yet, which is the one state where the button
    // offers the prompt itself.
    rig.privacy.setMicrophoneAuthorization(CaptureAuthorization::notDetermined);
    EXPECT_EQ(DictationPermissions::buttonTitle(P::microphone,
                                                DictationPermissions::microphoneNeverAsked(rig.access)),
              "Разрешить микрофон");
    DictationPermissions::resolve(P::microphone, rig.access, rig.main, &rig.opener);
    rig.main.runUntilIdle();
    EXPECT_TRUE(rig.privacy.isMicrophonePromptShown());
    // The first click shows the prompt and nothing else; a settings pane on top of it would be one
    // window too many.
    EXPECT_TRUE(rig.opener.opened.empty());

    // The user answers no, from the platform's own thread.
    std::thread([&] { rig.privacy.answerMicrophonePrompt(false); }).join();
    // Once answered, the microphone no longer counts as never asked, so the button now names the
    // settings pane.
    EXPECT_EQ(DictationPermissions::buttonTitle(P::microphone,
                                                DictationPermissions::microphoneNeverAsked(rig.access)),
              "Открыть «Микрофон»");
    // Two requests are made before the queue runs, which shows that the opener is called later and
    // in the order of the clicks.
    DictationPermissions::resolve(P::microphone, rig.access, rig.main, &rig.opener);
    DictationPermissions::resolve(P::accessibility, rig.access, rig.main, &rig.opener);
    EXPECT_TRUE(rig.opener.opened.empty()) << "opened on the main queue";
    rig.main.runUntilIdle();
    EXPECT_EQ(rig.opener.opened,
              (std::vector{SystemSettingsPane::microphone, SystemSettingsPane::accessibility}));
    // Still the one prompt from the first click; the second went to the pane instead.
    EXPECT_EQ(rig.privacy.microphonePrompts(), 1);
    // The second argument matters to the microphone only: even with true, the accessibility button
    // names its pane.
    EXPECT_EQ(DictationPermissions::buttonTitle(P::accessibility, true), "Открыть «Универсальный доступ»");
}

TEST(DictationPermissionResolveTest, ARestrictedMicrophoneOpensItsPane) {
    PrivacyRig rig;
    // Restricted has never been answered by the user, but it is not undetermined either, so no
    // prompt is shown and the pane opens at the first click.
    rig.privacy.setMicrophoneAuthorization(CaptureAuthorization::restricted);
    DictationPermissions::resolve(P::microphone, rig.access, rig.main, &rig.opener);
    rig.main.runUntilIdle();
    EXPECT_EQ(rig.opener.opened, std::vector{SystemSettingsPane::microphone});
    EXPECT_EQ(rig.privacy.microphonePrompts(), 0);
}

TEST(DictationNoticeTest, EachNoticeHasItsTextsWindowAndKey) {
    // Besides its texts, a notice has a window and a key for throttling.
    struct Row {
        DictationNotice notice;
        const char* title;
        const char* body;
        double window;
        const char* key;
    };
    // The key is a fixed prefix followed by the notice's name, so one notice cannot hold back
    // another. The password notice has the short window of 30, the other two have 600.
    const Row rows[] = {
        {DictationNotice::passwordField, "Диктовка", "Поле пароля — текст не вставлен.", 30,
         "dictation-notice-passwordField"},
        {DictationNotice::noSpeech, "Диктовка", "Речь не распознана — проверьте микрофон.", 600,
         "dictation-notice-noSpeech"},
        {DictationNotice::clipWriteFailed, "Диктовка остановлена",
         "Не удалось записать звук на диск — проверьте свободное место. Что успели записать, распознаём.",
         600, "dictation-notice-clipWriteFailed"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(DictationNotices::title(row.notice), row.title);
        EXPECT_EQ(DictationNotices::body(row.notice), row.body);
        EXPECT_EQ(DictationNotices::window(row.notice), row.window);
        EXPECT_EQ(DictationNotices::throttleKey(row.notice), row.key);
    }
    EXPECT_EQ(dictationPermissionFromString("microphone"), P::microphone);
    EXPECT_EQ(dictationPermissionFromString("accessibility"), P::accessibility);
    // An unknown name gives no value rather than falling back to one of the two permissions.
    EXPECT_EQ(dictationPermissionFromString("camera"), std::nullopt);
}

} // namespace
} // namespace velnor

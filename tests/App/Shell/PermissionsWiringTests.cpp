// The shell's permission wiring on mock time, over the permissions model with a scripted reading and
// the real coordinator (for the restart guard) on the simulated capture stack.

#include "App/RecordingControlFixture.hpp"
#include "App/Shell/PermissionsWiring.hpp"
#include "Permissions/AppSignature.hpp"
#include "Permissions/AppSignatureStore.hpp"
#include "Permissions/PermissionsAutoShow.hpp"
#include "Permissions/PermissionsModel.hpp"
#include "Permissions/PermissionsWindowController.hpp"
#include "Platform/Host/ManifestCodeSignatures.hpp"
#include "Platform/Menu.hpp"
#include "Support/Fixtures/PermissionsRig.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/Fixtures/TestSigner.hpp"
#include "Support/NotificationCenter.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using Status = PermissionStatus;

// Stands in for the reader of the app's own signature, so a test decides what this launch is
// signed with.
class FixedSignature final : public AppSignatureReading {
public:
    AppSignature current() override { return read ? read() : signature; }
    // Reads a real signature instead, when set.
    std::function<AppSignature()> read;
    // The LostGrant cases are written against these values: a previous record counts as the same
    // signature when its requirement text and certificate "AA" match.
    AppSignature signature{"identifier \"com.velnor.app\" and certificate leaf = H\"AA\"", "AA", "cd-2",
                           "2.0 (20)"};
};

// A test plays one launch: it first shapes the permission answer, settings and stored signature,
// then calls the wiring's set-up methods itself and advances the clock. The constructor leaves the
// wiring untouched so that this order stays in the test's hands.
class PermissionsLaunch : public RecordingControl {
protected:
    // Starts from a finished setup with everything granted, so a test needs to spoil just the one
    // thing it is about.
    PermissionsLaunch() {
        settings->setupCompleted().set(true);
        answer = testing::PermissionsRig::allGranted();
    }
    // Work still queued may refer to the members, so it is run while they all exist.
    ~PermissionsLaunch() override { rig.scheduler.runUntilIdle(); }

    void settle() { rig.scheduler.runUntilIdle(); }
    bool windowShown() const { return window.isVisible(); }
    // Gives show, missing and signatureChanged in that order. Unless there is exactly one record
    // it returns a single entry such as "records: 0", so a comparison fails with a readable
    // reason.
    std::vector<std::string> autoShowRecord() {
        const auto found = events("permissionsAutoShow");
        if (found.size() != 1 || !found[0].context)
            return {"records: " + std::to_string(found.size())};
        const auto& context = *found[0].context;
        return {context.at("show"), context.at("missing"), context.at("signatureChanged")};
    }

    UserDefaults defaults{"permissions-wiring-tests", std::make_shared<InMemoryDefaultsStore>()};
    FixedSignature signature;
    testing::PermissionsRig permissions{rig.scheduler, false};
    // This reference and the answer below point into the rig, so they have to be declared after
    // it.
    PermissionsModel& model = *permissions.model;
    // Editing the answer does not touch the model by itself; it takes effect at the next reading,
    // for example after model.refresh().
    PermissionsSnapshot& answer = permissions.answer;
    int activations = 0;
    PermissionsWindowController window{model, rig.scheduler, [this] { ++activations; }};
    NotificationCenter center;
    // Both items start with an empty title, so a title that is still empty shows that no warning
    // was ever written to it.
    std::shared_ptr<MenuItem> permissionsItem = MenuItem::make("", [](MenuItem&) {});
    std::shared_ptr<MenuItem> detectionItem = MenuItem::make("", [](MenuItem&) {});
    // The wiring reads this value and the flags below through closures at the moment it needs
    // them. Changing one announces nothing, so a test must trigger the next look itself.
    CallRecordingWiring::Issue issue;
    bool userBusy = false;
    bool wizardVisible = false;
    bool dictationOff = true;
    bool dictating = false;
    bool recognising = false;
    std::vector<std::string> missingForDictation;
    std::function<void()> dictationChanged;
    // Declared last because it refers to nearly everything above, and so it is destroyed first.
    PermissionsWiring wiring{{
        .mainQueue = rig.scheduler,
        .clock = rig.scheduler,
        .background = rig.scheduler.makeExecutor("com.velnor.test.signature"),
        .settings = *settings,
        .permissionsModel = [this]() -> PermissionsModel& { return model; },
        .permissionsWindow = [this]() -> PermissionsWindowController& { return window; },
        .coordinator = [this]() -> MeetingCoordinator& { return *coordinator; },
        .signatureReader = signature,
        .defaults = defaults,
        .notificationCenter = center,
        .notifications = notifications,
        .permissionsWarningItem = permissionsItem,
        .callDetectionWarningItem = detectionItem,
        .callDetectionIssue = [this] { return issue; },
        .isUserBusy = [this] { return userBusy; },
        .isWizardVisible = [this] { return wizardVisible; },
        .dictation =
            {
                .isOff = [this] { return dictationOff; },
                .isRecording = [this] { return dictating; },
                .isProcessingClips = [this] { return recognising; },
                .observeState =
                    [this](std::function<void()> changed) {
                        // Keeps the callback until the subscription ends, which clears it. The
                        // member outlives the wiring, so a subscription the wiring holds can still
                        // clear it on the way out.
                        dictationChanged = std::move(changed);
                        return Subscription([this] { dictationChanged = nullptr; });
                    },
                .missingPermissions = [this] { return missingForDictation; },
                .launchNotice = [](const std::vector<std::string>& missing) -> std::optional<std::string> {
                    if (missing.empty())
                        return std::nullopt;
                    // Ends with a full stop on purpose: the notice test checks that the last one
                    // is removed while the one between the sentences stays.
                    return "Нет доступа к микрофону. Откройте окно «Разрешения».";
                },
            },
    }};
};

// The decision alone: setup, wizard, interruption, then a missing permission or a lost grant after a
// signature change.
TEST(PermissionsAutoShowRule, OpensOnlyForAnIdleCompletedSetupWithSomethingMissingOrLost) {
    struct Case {
        bool setup, wizard;
        std::size_t missing;
        bool signatureChanged, lost, mayInterrupt, show;
    };
    // The first two rows are the two reasons to open: something missing, or a grant lost together
    // with a changed signature. The next two show that a loss or a change alone is not enough. The
    // last three have both reasons and are each stopped by one condition: unfinished setup, a
    // visible wizard, or a user who may not be interrupted.
    const Case cases[] = {
        {true, false, 1, false, false, true, true}, {true, false, 0, true, true, true, true},
        {true, false, 0, false, true, true, false}, {true, false, 0, true, false, true, false},
        {false, false, 2, true, true, true, false}, {true, true, 2, true, true, true, false},
        {true, false, 2, true, true, false, false},
    };
    // A failure prints the inputs as one run of digits; the last row would read 102110.
    for (const Case& c : cases)
        EXPECT_EQ(PermissionsAutoShow::shouldShow(c.setup, c.wizard, c.missing, c.signatureChanged, c.lost,
                                                  c.mayInterrupt),
                  c.show)
            << c.setup << c.wizard << c.missing << c.signatureChanged << c.lost << c.mayInterrupt;
}

TEST_F(PermissionsLaunch, AFirstLaunchOpensTheWindowAfterTheDelayOnlyForAMissingPermission) {
    answer.microphone = Status::denied;
    wiring.setupPermissions();
    wiring.schedulePermissionsAutoShow();
    // The second call must add nothing: autoShowRecord() below accepts exactly one record.
    wiring.schedulePermissionsAutoShow();
    // The delay is 1.5 s, so the window is still closed at 1400 ms and opens with the next 100 ms.
    rig.scheduler.advance(1400ms);
    EXPECT_FALSE(windowShown());
    rig.scheduler.advance(100ms);
    settle();
    EXPECT_TRUE(windowShown());
    EXPECT_EQ(window.window()->title(), "Разрешения Velnor");
    EXPECT_TRUE(model.isLive());
    const auto signatureRecords = events("appSignature");
    ASSERT_EQ(signatureRecords.size(), 1u);
    // With no signature stored from before there is nothing to compare, and a first launch does
    // not count as a change.
    EXPECT_EQ(signatureRecords[0].context->at("changed"), "false");
    EXPECT_EQ(signatureRecords[0].context->at("adHoc"), "false");
    EXPECT_EQ(autoShowRecord(), (std::vector<std::string>{"true", "1", "false"}));
    // The launch stores its own signature, which is what the next launch will be compared with.
    EXPECT_EQ(AppSignatureStore(defaults).load(), signature.signature);
    EXPECT_EQ(permissionsItem->title(), "⚠️ Разрешения: не выдано 1");
    EXPECT_FALSE(permissionsItem->isHidden());
}

// A permission granted before and refused now, nothing required missing: the window opens only when
// the signature changed since the last launch.
struct LostGrantCase {
    // Becomes the suffix of the test's name, so it must be unique and keep to characters
    // GoogleTest accepts in names.
    const char* label;
    // Empty means that no earlier launch left a record.
    std::optional<AppSignature> previous;
    bool show;
};

class LostGrant : public PermissionsLaunch, public ::testing::WithParamInterface<LostGrantCase> {};

TEST_P(LostGrant, OpensTheWindowOnlyAfterASignatureChange) {
    // The record has to be in place before setupPermissions(), as the comparison belongs to this
    // launch.
    if (GetParam().previous)
        AppSignatureStore(defaults).save(*GetParam().previous);
    model.apply(answer); // an earlier launch had them all
    // Refusing a browser after the full set was applied makes automation a lost grant, but it is
    // not counted as a missing required permission.
    answer.browsers[0].status = Status::denied;
    wiring.setupPermissions();
    wiring.schedulePermissionsAutoShow();
    rig.scheduler.advance(2s);
    settle();
    EXPECT_EQ(windowShown(), GetParam().show);
    EXPECT_EQ(model.lostGrants(), std::vector<PermissionKind>{PermissionKind::automation});
    EXPECT_EQ(autoShowRecord()[0], GetParam().show ? "true" : "false");
}

// "sameSignature" still differs from the current signature in "cd-1" against "cd-2" and in version
// 1.0 against 2.0. An ordinary update looks like this and must not count as a change.
INSTANTIATE_TEST_SUITE_P(
    Cases, LostGrant,
    ::testing::Values(
        LostGrantCase{"resigned", AppSignature{"identifier \"com.velnor.app\" old", "BB", "cd-1", "1.0 (10)"},
                      true},
        LostGrantCase{"sameSignature",
                      AppSignature{"identifier \"com.velnor.app\" and certificate leaf = H\"AA\"", "AA",
                                   "cd-1", "1.0 (10)"},
                      false},
        LostGrantCase{"noPreviousRecord", std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.label); });

// A bundle signed with one certificate, then re-signed with another: the second launch reports the
// change and, with an earlier grant lost, opens the window by itself 1.5 s after launch.
TEST_F(PermissionsLaunch, ABundleResignedWithAnotherCertificateOpensTheWindowAfterTheDelay) {
    TempHome home;
    const auto bundle = home.path() / "Velnor.app";
    std::filesystem::create_directories(bundle / "Contents/MacOS");
    // The temporary stream closes at the end of the statement, so the program is fully written
    // before the bundle is signed.
    std::ofstream(bundle / "Contents/MacOS/velnor") << "program";
    const BundleInfo info(bundle, BundleInfo::Dictionary{{"CFBundleShortVersionString", std::string("2.4.1")},
                                                         {"CFBundleVersion", std::string("318")}});
    ManifestCodeSignatures signatures(bundle);
    // Reads the bundle anew on each call, so the result follows whichever certificate signed it
    // last.
    signature.read = [&] { return AppSignatureReader::current(info, signatures); };
    // Signs the same bundle under the same identifier each time, leaving the certificate and its
    // key as the difference between the two launches.
    const auto signWith = [&](const char* name) {
        const auto signer = testing::TestSigner::make(name);
        ManifestCodeSignatures::sign(
            bundle, {.identifier = "com.velnor.app",
                     .signer = ManifestCodeSignatures::Signer{signer.certificatePEM, signer.privateKeyPEM}});
    };
    signWith("Velnor Test A");
    // Stores the signature made with the first certificate and reports no change. It has to come
    // before the second signing, or the two launches would look alike.
    EXPECT_FALSE(AppSignatureStore(defaults).compareAndStore(signature.current())) << "the first launch";

    signWith("Velnor Test B");
    model.apply(answer); // an earlier launch had them all
    answer.browsers[0].status = Status::denied;
    wiring.setupPermissions();
    wiring.schedulePermissionsAutoShow();
    rig.scheduler.advance(1400ms);
    EXPECT_FALSE(windowShown());
    rig.scheduler.advance(100ms);
    settle();
    EXPECT_TRUE(windowShown());
    const auto records = events("appSignature");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].context->at("changed"), "true");
    // The middle "0" shows that nothing required was missing: the changed signature and the lost
    // grant opened the window.
    EXPECT_EQ(autoShowRecord(), (std::vector<std::string>{"true", "0", "true"}));
}

TEST_F(PermissionsLaunch, AnIncompleteSetupShowsNoWarningAndNeverOpensTheWindow) {
    settings->setupCompleted().set(false);
    answer = {Status::denied, Status::denied, false, {}, Status::denied};
    wiring.setupPermissions();
    wiring.schedulePermissionsAutoShow();
    rig.scheduler.advance(5s);
    settle();
    // Shows that the reading did take place, so the hidden item is due to the unfinished setup and
    // not to a lack of data.
    EXPECT_TRUE(model.hasRead().get());
    EXPECT_TRUE(permissionsItem->isHidden());
    EXPECT_EQ(permissionsItem->title(), "");
    EXPECT_FALSE(windowShown());
    // An unfinished setup leaves no record at all, whereas a busy user leaves one with show set to
    // "false".
    EXPECT_TRUE(events("permissionsAutoShow").empty());
    // The launch's single chance is used up even though the window was never considered further,
    // which the last check below depends on.
    EXPECT_TRUE(wiring.didSchedulePermissionsAutoShow());

    settings->setupCompleted().set(true);
    EXPECT_FALSE(permissionsItem->isHidden()) << "the warning follows the setting";
    wiring.schedulePermissionsAutoShow();
    rig.scheduler.advance(5s);
    EXPECT_FALSE(windowShown()) << "considered once per launch";
}

TEST_F(PermissionsLaunch, ABusyUserAtTheMomentOfTheCheckKeepsTheWindowClosedForTheLaunch) {
    answer.systemAudio = Status::denied;
    wiring.setupPermissions();
    wiring.schedulePermissionsAutoShow();
    // Set after scheduling but before the delay runs out, so the test shows that the flag is read
    // at the check and not when it was scheduled.
    userBusy = true;
    rig.scheduler.advance(2s);
    settle();
    EXPECT_FALSE(windowShown());
    EXPECT_EQ(autoShowRecord(), (std::vector<std::string>{"false", "1", "false"}));
    userBusy = false;
    // Ten more seconds with a free user show that the check is not repeated.
    rig.scheduler.advance(10s);
    EXPECT_FALSE(windowShown());
}

TEST_F(PermissionsLaunch, OnlyOneWarningShowsAndThePermissionsWarningComesFirst) {
    // Both call detection problems exist from the start, so the detection item is hidden here only
    // because the permissions warning takes precedence.
    issue = {true, true};
    answer.microphone = Status::denied;
    wiring.setupPermissions();
    settle();
    EXPECT_FALSE(permissionsItem->isHidden());
    EXPECT_TRUE(detectionItem->isHidden());

    // Once the microphone is granted the permissions item gives way, and the detection warning
    // appears without being asked for.
    answer.microphone = Status::granted;
    model.refresh();
    settle();
    EXPECT_TRUE(permissionsItem->isHidden());
    EXPECT_FALSE(detectionItem->isHidden());
    EXPECT_EQ(detectionItem->title(), PermissionsWiring::callDetectionBothTitle);

    issue = {false, true};
    // Called by hand because the changed issue causes no new permission reading that would update
    // the item.
    wiring.refreshCallDetectionWarningItem();
    EXPECT_EQ(detectionItem->title(), PermissionsWiring::callDetectionAutomationTitle);
    issue = {};
    wiring.refreshCallDetectionWarningItem();
    EXPECT_TRUE(detectionItem->isHidden());
    EXPECT_EQ(detectionItem->title(), PermissionsWiring::callDetectionAutomationTitle)
        << "keeps its old title";
}

TEST_F(PermissionsLaunch, TheDictationNoticeComesFiveSecondsAfterLaunchWithoutItsFullStop) {
    settings->dictationEnabled().set(true);
    missingForDictation = {"microphone"};
    wiring.setupDictationPermissionNotice();
    // 4900 ms and then 100 ms bracket the five-second delay from both sides.
    rig.scheduler.advance(4900ms);
    EXPECT_EQ(notifications.count("notifyDictationUnavailable"), 0u);
    rig.scheduler.advance(100ms);
    ASSERT_EQ(notifications.count("notifyDictationUnavailable"), 1u);
    EXPECT_EQ(notifications.callsNamed("notifyDictationUnavailable")[0].args.at(0),
              "Нет доступа к микрофону. Откройте окно «Разрешения»");
    const auto missing = events("dictationPermissionMissing");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].context->at("missing"), "microphone");
    EXPECT_EQ(missing[0].level, VelLog::Level::warn);
}

TEST_F(PermissionsLaunch, TheDictationNoticeIsNotShownOverAnOpenPermissionsWindow) {
    settings->dictationEnabled().set(true);
    missingForDictation = {"accessibility", "microphone"};
    wiring.setupDictationPermissionNotice();
    // The window opens after the notice was scheduled, so the check for it has to happen when the
    // delay ends. Neither the banner nor its log record may appear.
    wiring.openPermissionsWindow();
    rig.scheduler.advance(6s);
    EXPECT_EQ(notifications.count("notifyDictationUnavailable"), 0u);
    EXPECT_TRUE(events("dictationPermissionMissing").empty());
}

TEST_F(PermissionsLaunch, GrantedPermissionsOrDictationSwitchedOffWithdrawTheDictationBanner) {
    settings->dictationEnabled().set(true);
    // Starts without the permission so that granting it below is a real change; the first count
    // confirms that a refusal withdraws nothing.
    answer.accessibilityTrusted = false;
    wiring.setupPermissions();
    wiring.setupDictationPermissionNotice();
    settle();
    EXPECT_EQ(notifications.count("withdrawDictationUnavailable"), 0u);

    answer.accessibilityTrusted = true;
    model.refresh();
    settle();
    ASSERT_GE(notifications.count("withdrawDictationUnavailable"), 1u);
    EXPECT_EQ(notifications.callsNamed("withdrawDictationUnavailable")[0].args.at(0), "permissionGranted");

    // Later checks compare with this count because the grant may have withdrawn the banner more
    // than once.
    const auto before = notifications.count("withdrawDictationUnavailable");
    answer.accessibilityTrusted = false;
    model.refresh();
    settle();
    EXPECT_EQ(notifications.count("withdrawDictationUnavailable"), before);
    // No settle() follows: switching dictation off must withdraw the banner at once.
    settings->dictationEnabled().set(false);
    EXPECT_GT(notifications.count("withdrawDictationUnavailable"), before);
}

TEST_F(PermissionsLaunch, TheRestartGuardRefusesDuringARecordingItsStartAndADictation) {
    wiring.setupPermissions();
    EXPECT_TRUE(wiring.canRestart());

    // Holding back the system audio answer keeps the start halfway, a state in which no recording
    // exists yet but a restart would already break one.
    systemAudio.hold = true;
    auto starting = spawn(rig.scheduler, coordinator->startRecording(SystemAudioStartMode::withSystemAudio));
    rig.scheduler.runUntilIdle();
    ASSERT_TRUE(coordinator->isStartingRecording());
    EXPECT_FALSE(wiring.canRestart());
    // A refusal ends this start without a recording, so the guard must open again.
    systemAudio.answer(SystemAudioProbeResult::denied());
    rig.scheduler.runUntilIdle();
    ASSERT_TRUE(starting.isDone());
    EXPECT_TRUE(wiring.canRestart());

    systemAudio.hold = false;
    ASSERT_TRUE(run(coordinator->startRecording(SystemAudioStartMode::withSystemAudio)));
    EXPECT_FALSE(wiring.canRestart());
    // Goes through the model to show that it asks the wiring's guard and tells the user why
    // nothing happened.
    model.restart();
    EXPECT_EQ(model.notice().get(), std::optional<std::string>(PermissionsModel::restartRefusedNotice));
    run(coordinator->stopRecording("manual"));

    EXPECT_TRUE(wiring.canRestart());
    dictating = true;
    EXPECT_FALSE(wiring.canRestart());
    dictating = false;

    // A long dictation's clip still being recognised: its text would be lost.
    recognising = true;
    // Clears the notice left by the refusal during the recording, so the one checked next must
    // come from this attempt.
    model.clearNotice();
    EXPECT_FALSE(model.restart());
    EXPECT_EQ(model.notice().get(), std::optional<std::string>(PermissionsModel::restartRefusedNotice));
    EXPECT_TRUE(permissions.relauncher.relaunched.empty());
    recognising = false;
    // The same call succeeds once the clip is done, which shows that recognition alone was
    // blocking it.
    EXPECT_TRUE(model.restart());
    EXPECT_EQ(permissions.relauncher.relaunched.size(), 1u);
}

TEST_F(PermissionsLaunch, TheOpenPermissionsNotificationOpensTheWindowWithTheDictationSetting) {
    wiring.setupPermissions();
    settings->dictationEnabled().set(true);
    // Set to the opposite of the setting, so the value checked at the end can only be right if
    // opening the window copied it across.
    model.dictationEnabled().set(false);
    center.post(std::string(velnorOpenPermissionsWindow));
    settle();
    EXPECT_TRUE(windowShown());
    EXPECT_TRUE(model.dictationEnabled().get());
    EXPECT_GE(activations, 1);
}

} // namespace
} // namespace velnor

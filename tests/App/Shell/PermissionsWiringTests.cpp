// The shell's permission wiring on mock time, over the permissions model with a scripted reading and
// the real coordinator (for the restart guard) on the simulated capture stack.

#include "App/RecordingControlFixture.hpp"
#include "App/Shell/PermissionsWiring.hpp"
#include "Permissions/AppSignature.hpp"
#include "Permissions/AppSignatureStore.hpp"
#include "Permissions/PermissionReading.hpp"
#include "Permissions/PermissionsAutoShow.hpp"
#include "Permissions/PermissionsModel.hpp"
#include "Permissions/PermissionsWindowController.hpp"
#include "Platform/Menu.hpp"
#include "Support/NotificationCenter.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using Status = PermissionStatus;

class ScriptedPermissions final : public PermissionReading {
public:
    Task<PermissionsSnapshot> read() override {
        ++reads;
        co_return answer;
    }
    PermissionsSnapshot answer = PermissionsSnapshot::all(Status::granted);
    int reads = 0;
};

class FixedSignature final : public AppSignatureReading {
public:
    AppSignature current() override { return signature; }
    AppSignature signature{"identifier \"com.velnor.app\" and certificate leaf = H\"AA\"", "AA", "cd-2",
                           "2.0 (20)"};
};

class PermissionsLaunch : public RecordingControl {
protected:
    PermissionsLaunch() { settings->setupCompleted().set(true); }
    ~PermissionsLaunch() override { rig.scheduler.runUntilIdle(); }

    void settle() { rig.scheduler.runUntilIdle(); }
    bool windowShown() const { return window.isVisible(); }
    std::vector<std::string> autoShowRecord() {
        const auto found = events("permissionsAutoShow");
        if (found.size() != 1 || !found[0].context)
            return {"records: " + std::to_string(found.size())};
        const auto& context = *found[0].context;
        return {context.at("show"), context.at("missing"), context.at("signatureChanged")};
    }

    UserDefaults defaults{"permissions-wiring-tests", std::make_shared<InMemoryDefaultsStore>()};
    ScriptedPermissions reader;
    FixedSignature signature;
    int relaunches = 0;
    PermissionsModel model{
        {.mainQueue = rig.scheduler, .reader = reader, .defaults = defaults, .relaunch = [this] {
             ++relaunches;
         }}};
    int activations = 0;
    PermissionsWindowController window{model, [this] { ++activations; }};
    NotificationCenter center;
    std::shared_ptr<MenuItem> permissionsItem = MenuItem::make("", [](MenuItem&) {});
    std::shared_ptr<MenuItem> detectionItem = MenuItem::make("", [](MenuItem&) {});
    CallRecordingWiring::Issue issue;
    bool userBusy = false;
    bool wizardVisible = false;
    bool dictationOff = true;
    bool dictating = false;
    std::vector<std::string> missingForDictation;
    std::function<void()> dictationChanged;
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
                .observeState =
                    [this](std::function<void()> changed) {
                        dictationChanged = std::move(changed);
                        return Subscription([this] { dictationChanged = nullptr; });
                    },
                .missingPermissions = [this] { return missingForDictation; },
                .launchNotice = [](const std::vector<std::string>& missing) -> std::optional<std::string> {
                    if (missing.empty())
                        return std::nullopt;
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
    const Case cases[] = {
        {true, false, 1, false, false, true, true}, {true, false, 0, true, true, true, true},
        {true, false, 0, false, true, true, false}, {true, false, 0, true, false, true, false},
        {false, false, 2, true, true, true, false}, {true, true, 2, true, true, true, false},
        {true, false, 2, true, true, false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PermissionsAutoShow::shouldShow(c.setup, c.wizard, c.missing, c.signatureChanged, c.lost,
                                                  c.mayInterrupt),
                  c.show)
            << c.setup << c.wizard << c.missing << c.signatureChanged << c.lost << c.mayInterrupt;
}

TEST_F(PermissionsLaunch, AFirstLaunchOpensTheWindowAfterTheDelayOnlyForAMissingPermission) {
    reader.answer.microphone = Status::denied;
    wiring.setupPermissions();
    wiring.schedulePermissionsAutoShow();
    wiring.schedulePermissionsAutoShow();
    rig.scheduler.advance(1400ms);
    EXPECT_FALSE(windowShown());
    rig.scheduler.advance(100ms);
    settle();
    EXPECT_TRUE(windowShown());
    EXPECT_EQ(window.window()->title(), "Разрешения");
    EXPECT_TRUE(model.hasLiveUpdates());
    const auto signatureRecords = events("appSignature");
    ASSERT_EQ(signatureRecords.size(), 1u);
    EXPECT_EQ(signatureRecords[0].context->at("changed"), "false");
    EXPECT_EQ(signatureRecords[0].context->at("adHoc"), "false");
    EXPECT_EQ(autoShowRecord(), (std::vector<std::string>{"true", "1", "false"}));
    EXPECT_EQ(AppSignatureStore(defaults).load(), signature.signature);
    EXPECT_EQ(permissionsItem->title(), "⚠️ Разрешения: не выдано 1");
    EXPECT_FALSE(permissionsItem->isHidden());
}

// A permission granted before and refused now, nothing required missing: the window opens only when
// the signature changed since the last launch.
struct LostGrantCase {
    const char* label;
    std::optional<AppSignature> previous;
    bool show;
};

class LostGrant : public PermissionsLaunch, public ::testing::WithParamInterface<LostGrantCase> {};

TEST_P(LostGrant, OpensTheWindowOnlyAfterASignatureChange) {
    if (GetParam().previous)
        AppSignatureStore(defaults).save(*GetParam().previous);
    model.apply(PermissionsSnapshot::all(Status::granted)); // an earlier launch had them all
    reader.answer.automation = Status::denied;
    wiring.setupPermissions();
    wiring.schedulePermissionsAutoShow();
    rig.scheduler.advance(2s);
    settle();
    EXPECT_EQ(windowShown(), GetParam().show);
    EXPECT_EQ(model.lostGrants(), std::vector<PermissionKind>{PermissionKind::automation});
    EXPECT_EQ(autoShowRecord()[0], GetParam().show ? "true" : "false");
}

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

TEST_F(PermissionsLaunch, AnIncompleteSetupShowsNoWarningAndNeverOpensTheWindow) {
    settings->setupCompleted().set(false);
    reader.answer = PermissionsSnapshot::all(Status::denied);
    wiring.setupPermissions();
    wiring.schedulePermissionsAutoShow();
    rig.scheduler.advance(5s);
    settle();
    EXPECT_TRUE(model.hasRead().get());
    EXPECT_TRUE(permissionsItem->isHidden());
    EXPECT_EQ(permissionsItem->title(), "");
    EXPECT_FALSE(windowShown());
    EXPECT_TRUE(events("permissionsAutoShow").empty());
    EXPECT_TRUE(wiring.didSchedulePermissionsAutoShow());

    settings->setupCompleted().set(true);
    EXPECT_FALSE(permissionsItem->isHidden()) << "the warning follows the setting";
    wiring.schedulePermissionsAutoShow();
    rig.scheduler.advance(5s);
    EXPECT_FALSE(windowShown()) << "considered once per launch";
}

TEST_F(PermissionsLaunch, ABusyUserAtTheMomentOfTheCheckKeepsTheWindowClosedForTheLaunch) {
    reader.answer.systemAudio = Status::denied;
    wiring.setupPermissions();
    wiring.schedulePermissionsAutoShow();
    userBusy = true;
    rig.scheduler.advance(2s);
    settle();
    EXPECT_FALSE(windowShown());
    EXPECT_EQ(autoShowRecord(), (std::vector<std::string>{"false", "1", "false"}));
    userBusy = false;
    rig.scheduler.advance(10s);
    EXPECT_FALSE(windowShown());
}

TEST_F(PermissionsLaunch, OnlyOneWarningShowsAndThePermissionsWarningComesFirst) {
    issue = {true, true};
    reader.answer.microphone = Status::denied;
    wiring.setupPermissions();
    settle();
    EXPECT_FALSE(permissionsItem->isHidden());
    EXPECT_TRUE(detectionItem->isHidden());

    reader.answer.microphone = Status::granted;
    model.refresh();
    settle();
    EXPECT_TRUE(permissionsItem->isHidden());
    EXPECT_FALSE(detectionItem->isHidden());
    EXPECT_EQ(detectionItem->title(), PermissionsWiring::callDetectionBothTitle);

    issue = {false, true};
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
    wiring.openPermissionsWindow();
    rig.scheduler.advance(6s);
    EXPECT_EQ(notifications.count("notifyDictationUnavailable"), 0u);
    EXPECT_TRUE(events("dictationPermissionMissing").empty());
}

TEST_F(PermissionsLaunch, GrantedPermissionsOrDictationSwitchedOffWithdrawTheDictationBanner) {
    settings->dictationEnabled().set(true);
    reader.answer.accessibility = Status::denied;
    wiring.setupPermissions();
    wiring.setupDictationPermissionNotice();
    settle();
    EXPECT_EQ(notifications.count("withdrawDictationUnavailable"), 0u);

    reader.answer.accessibility = Status::granted;
    model.refresh();
    settle();
    ASSERT_GE(notifications.count("withdrawDictationUnavailable"), 1u);
    EXPECT_EQ(notifications.callsNamed("withdrawDictationUnavailable")[0].args.at(0), "permissionGranted");

    const auto before = notifications.count("withdrawDictationUnavailable");
    reader.answer.accessibility = Status::denied;
    model.refresh();
    settle();
    EXPECT_EQ(notifications.count("withdrawDictationUnavailable"), before);
    settings->dictationEnabled().set(false);
    EXPECT_GT(notifications.count("withdrawDictationUnavailable"), before);
}

TEST_F(PermissionsLaunch, TheRestartGuardRefusesDuringARecordingItsStartAndADictation) {
    wiring.setupPermissions();
    EXPECT_TRUE(wiring.canRestart());

    systemAudio.hold = true;
    auto starting = spawn(rig.scheduler, coordinator->startRecording(SystemAudioStartMode::withSystemAudio));
    rig.scheduler.runUntilIdle();
    ASSERT_TRUE(coordinator->isStartingRecording());
    EXPECT_FALSE(wiring.canRestart());
    systemAudio.answer(SystemAudioProbeResult::denied());
    rig.scheduler.runUntilIdle();
    ASSERT_TRUE(starting.isDone());
    EXPECT_TRUE(wiring.canRestart());

    systemAudio.hold = false;
    ASSERT_TRUE(run(coordinator->startRecording(SystemAudioStartMode::withSystemAudio)));
    EXPECT_FALSE(wiring.canRestart());
    model.restart();
    EXPECT_EQ(model.notice().get(), std::optional<std::string>(PermissionsModel::restartRefusedNotice));
    run(coordinator->stopRecording("manual"));

    EXPECT_TRUE(wiring.canRestart());
    dictating = true;
    EXPECT_FALSE(wiring.canRestart());
    dictating = false;
    model.restart();
    EXPECT_EQ(relaunches, 1);
}

TEST_F(PermissionsLaunch, TheOpenPermissionsNotificationOpensTheWindowWithTheDictationSetting) {
    wiring.setupPermissions();
    settings->dictationEnabled().set(true);
    model.dictationEnabled().set(false);
    center.post(std::string(velnorOpenPermissionsWindow));
    settle();
    EXPECT_TRUE(windowShown());
    EXPECT_TRUE(model.dictationEnabled().get());
    EXPECT_GE(activations, 1);
}

} // namespace
} // namespace velnor

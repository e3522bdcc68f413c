// The reader's mappings as tables, and one reading of the simulated Mac: its privacy gates, the
// running browsers' automation and the notification centre's answer, without a prompt.

#include "Detection/NSAppleScriptBrowserRunner.hpp"
#include "Permissions/PermissionsReader.hpp"
#include "Permissions/SystemAudioPermissionChecking.hpp"
#include "Platform/Sim/SimulatedBrowsers.hpp"
#include "Platform/Sim/SimulatedPrivacy.hpp"
#include "Platform/Sim/SimulatedWorkspace.hpp"
#include "Support/Async.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/NotificationCenter.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using Status = PermissionStatus;
using Reader = PermissionsReader;

// Four system vocabularies are folded into the same three statuses. Whatever does not clearly say
// yes or no ends up as not checked, so doubt is not shown as a refusal.
TEST(PermissionsReaderTest, MapsEverySystemValue) {
    EXPECT_EQ(Reader::status(CaptureAuthorization::notDetermined), Status::notChecked);
    // A restriction is shown like a refusal, since access is not available either way.
    EXPECT_EQ(Reader::status(CaptureAuthorization::restricted), Status::denied);
    EXPECT_EQ(Reader::status(CaptureAuthorization::denied), Status::denied);
    EXPECT_EQ(Reader::status(CaptureAuthorization::authorized), Status::granted);

    EXPECT_EQ(Reader::status(AuthorizationStatus::notDetermined), Status::notChecked);
    EXPECT_EQ(Reader::status(AuthorizationStatus::denied), Status::denied);
    EXPECT_EQ(Reader::status(AuthorizationStatus::authorized), Status::granted);
    // Provisional authorization counts as a grant, while the ephemeral kind below does not.
    EXPECT_EQ(Reader::status(AuthorizationStatus::provisional), Status::granted);
    EXPECT_EQ(Reader::status(AuthorizationStatus::ephemeral), Status::notChecked);

    using Probe = SystemAudioProbeResult;
    // An empty optional means that no verdict is known yet.
    EXPECT_EQ(Reader::status(std::optional<Probe>()), Status::notChecked);
    EXPECT_EQ(Reader::status(std::optional(Probe::granted())), Status::granted);
    EXPECT_EQ(Reader::status(std::optional(Probe::denied())), Status::denied);
    // The reason a probe gave no answer is dropped here: a timeout and an unsupported system look
    // alike in the snapshot.
    for (const auto reason : {Probe::Reason::timedOut, Probe::Reason::failed, Probe::Reason::unsupported,
                              Probe::Reason::recording})
        EXPECT_EQ(Reader::status(std::optional(Probe::unknown(reason))), Status::notChecked);

    EXPECT_EQ(Reader::status(BrowserAutomationState::granted), Status::granted);
    EXPECT_EQ(Reader::status(BrowserAutomationState::consentNeeded), Status::notChecked);
    EXPECT_EQ(Reader::status(BrowserAutomationState::denied), Status::denied);
    // The one state without a status. An empty result lets the reader leave the browser out of the
    // snapshot instead of showing it as unchecked.
    EXPECT_EQ(Reader::status(BrowserAutomationState::notRunning), std::nullopt);
    EXPECT_EQ(Reader::status(BrowserAutomationState::unknown), Status::notChecked);
}

// Answers with the verdict a test has stored and ignores recording and sound, so system audio
// changes just when the test says so.
class StoredVerdict final : public SystemAudioPermissionChecking {
public:
    void setRecording(bool) override {}
    void noteObservedSound() override {}
    std::optional<SystemAudioProbeResult> known() const override { return verdict; }
    std::optional<SystemAudioProbeResult> verdict;
};

class SimulatedReading : public ::testing::Test {
protected:
    SimulatedReading() {
        // The workspace decides which applications are listed as running, while the simulated
        // browsers decide what an automation query answers. Both have to be set for a browser to
        // look alive.
        for (const auto& id : {chrome, safari, edge}) {
            browsers.install(id);
            browsers.setRunning(id, true);
            workspace.launch(id);
        }
        // A running application that is no browser, to be listed but not queried.
        workspace.launch(std::string("us.zoom.xos"));
        // An application without a bundle identifier, which the set of running identifiers has to
        // skip.
        workspace.launch(std::nullopt);
        // Chrome will read as not checked and Safari, below, as denied, so the expected snapshot
        // can tell the two apart.
        browsers.setAutomationStatus(chrome, AppleEvents::eventWouldRequireUserConsent);
        browsers.setAutomationStatus(safari, AppleEvents::eventNotPermitted);
        // Edge quits after the running applications were listed.
        browsers.setRunning(edge, false);
    }

    const std::string chrome = "com.google.Chrome";
    const std::string safari = "com.apple.Safari";
    const std::string edge = "com.microsoft.edgemac";
    // The reader, declared last, refers to the members above it, so they must be constructed
    // before it and destroyed after it.
    ManualScheduler scheduler;
    sim::SimulatedWorkspace workspace;
    NotificationCenter distributed;
    sim::SimulatedPrivacy privacy{workspace, distributed};
    sim::SimulatedBrowsers browsers;
    NSAppleScriptBrowserRunner runner{browsers};
    StoredVerdict systemAudio;
    AuthorizationStatus notifications = AuthorizationStatus::provisional;
    // The background executor comes from the test's own scheduler, so running that until idle
    // carries a whole reading through. The notification answer is given at once, from the member's
    // value at that moment.
    PermissionsReader reader{{
        .background = scheduler.makeExecutor("com.velnor.test.permissions"),
        .privacy = privacy,
        .systemAudio = systemAudio,
        .browsers = runner,
        .workspace = workspace,
        .notificationAuthorization =
            [this](std::function<void(AuthorizationStatus)> completion) { completion(notifications); },
    }};
};

TEST_F(SimulatedReading, ReadsEveryGateWithoutPromptingAndOnlyRunningCatalogueBrowsers) {
    privacy.setMicrophoneAuthorization(CaptureAuthorization::restricted);
    privacy.setAccessibilityTrusted(false);
    systemAudio.verdict = SystemAudioProbeResult::unknown(SystemAudioProbeResult::Reason::timedOut);

    const auto running = reader.runningBundleIDs();
    // Edge is still listed because the workspace was not told it had quit; the gap between listing
    // and asking is what this test needs.
    EXPECT_EQ(running, (std::set<std::string>{chrome, safari, edge, "us.zoom.xos"}));
    auto reading = spawn(scheduler, reader.readLive(running));
    scheduler.runUntilIdle();
    // The result may be taken only from a finished task, so the test stops here if the reading is
    // still open.
    ASSERT_TRUE(reading.isDone());

    PermissionsSnapshot expected;
    expected.microphone = Status::denied;
    expected.systemAudio = Status::notChecked;
    expected.accessibilityTrusted = false;
    // Catalogue order; Edge, gone meanwhile, is left out.
    expected.browsers = {{chrome, "Google Chrome", Status::notChecked}, {safari, "Safari", Status::denied}};
    // Comes from the fixture's provisional authorization.
    expected.notifications = Status::granted;
    EXPECT_EQ(reading.get(), expected);
    EXPECT_EQ(privacy.microphonePrompts(), 0);
    EXPECT_EQ(privacy.accessibilityPrompts(), 0);
    EXPECT_EQ(browsers.permissionChecks("us.zoom.xos"), 0) << "not a browser of the catalogue";

    browsers.setRunning(chrome, false);
    browsers.setRunning(safari, false);
    // Calls the blocking half directly, with the notification status passed in, since it does not
    // fetch that itself.
    const PermissionsSnapshot none =
        Reader::readBlocking({"us.zoom.xos"}, Status::notChecked, privacy, runner, systemAudio);
    EXPECT_TRUE(none.browsers.empty());
    // The one check dates from the first reading. The second was given an identifier set without
    // any browser and added none.
    EXPECT_EQ(browsers.permissionChecks(chrome), 1) << "a browser that is not running is never asked";
}

TEST_F(SimulatedReading, AReaderGoneBeforeItsBlockingReadRanLeavesWhatItHeldAlone) {
    // A second scheduler holds the blocking part back: the main one can go idle while that work is
    // still queued.
    ManualScheduler background;
    // Owned through a pointer so that the test can destroy it before the queued work runs.
    auto verdict = std::make_unique<StoredVerdict>();
    auto gone = std::make_unique<PermissionsReader>(PermissionsReader::Dependencies{
        .background = background.makeExecutor("com.velnor.test.permissions.late"),
        .privacy = privacy,
        .systemAudio = *verdict,
        .browsers = runner,
        .workspace = workspace,
        .notificationAuthorization = {},
    });
    auto reading = spawn(scheduler, gone->readLive({chrome}));
    scheduler.runUntilIdle();
    // Without queued work the destruction below would prove nothing.
    ASSERT_TRUE(background.hasReadyWork());
    // The reader goes first and then the verdict it refers to, so the queued work has neither left
    // to use.
    gone.reset();
    verdict.reset();
    background.runUntilIdle();
    scheduler.runUntilIdle();
    ASSERT_TRUE(reading.isDone());
    // The reading still completes, with an empty snapshot, and does not leave its caller waiting.
    EXPECT_EQ(reading.get(), PermissionsSnapshot{});
    // Chrome is running and was in the requested set, so a blocking read that went ahead would
    // have asked it.
    EXPECT_EQ(browsers.permissionChecks(chrome), 0);
}

} // namespace
} // namespace velnor

#pragma once

// A permissions model on mock time with every system-facing member scripted: readings the test answers
// (at once or when it says), prompts it answers, tccutil outcomes, the settings opener, the
// system-audio checker and the relauncher, each recording what it was asked.

#include "Permissions/PermissionsModel.hpp"
#include "Permissions/SystemAudioPermissionChecking.hpp"
#include "Permissions/SystemSettingsOpener.hpp"
#include "Permissions/TCCResetter.hpp"
#include "Platform/Sim/RecordingRelauncher.hpp"
#include "Support/Async.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/NotificationCenter.hpp"
#include "Support/UserDefaults.hpp"

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace velnor::testing {

class RecordingSettingsOpener final : public SystemSettingsOpening {
public:
    void open(SystemSettingsPane pane) override { opened.push_back(pane); }
    Task<bool> closeRunningSettings() override {
        ++closes;
        co_return false;
    }
    std::vector<SystemSettingsPane> opened;
    int closes = 0;
};

class ScriptedResetter final : public TCCResetting {
public:
    Task<TCCResetOutcome> reset(std::vector<TCCService> services) override {
        resets.push_back(services);
        co_return outcome;
    }
    TCCResetOutcome outcome = TCCResetOutcome::success();
    std::vector<std::vector<TCCService>> resets;
};

// The stored verdict and the probe's answer are the test's; a held check waits for answerCheck.
class ScriptedSystemAudio final : public SystemAudioPermissionChecking {
public:
    void setRecording(bool) override {}
    void noteObservedSound() override {}
    std::optional<SystemAudioProbeResult> known() const override { return stored; }
    Task<SystemAudioProbeResult> check(Duration) override {
        ++checks;
        if (!holdChecks)
            co_return checkAnswer;
        const auto start = [this](Promise<SystemAudioProbeResult> answer) { heldChecks.push_back(answer); };
        co_return co_await Promise<SystemAudioProbeResult>::await(start);
    }
    void forget() override {
        ++forgets;
        stored.reset();
    }
    Task<void> recheckAfterActivation() override {
        ++rechecks;
        co_return;
    }
    void answerCheck(SystemAudioProbeResult result) {
        auto next = heldChecks.front();
        heldChecks.pop_front();
        next.resolve(result);
    }

    std::optional<SystemAudioProbeResult> stored;
    SystemAudioProbeResult checkAnswer = SystemAudioProbeResult::granted();
    bool holdChecks = false;
    std::deque<Promise<SystemAudioProbeResult>> heldChecks;
    int checks = 0;
    int forgets = 0;
    int rechecks = 0;
};

struct PermissionsRig {
    // On its own scheduler, or on `mainQueue`.
    explicit PermissionsRig(bool dictationEnabled = true);
    PermissionsRig(Executor& mainQueue, bool dictationEnabled);

    // Everything granted, Chrome the one browser running.
    static PermissionsSnapshot allGranted();

    // Readings: answered at once with `answer`, or held until answerRead when `holdReads`.
    void answerRead();
    void failNextRead() { failReads = 1; }
    // The browser prompt of `bundleID` answers `state`; unanswered ones wait.
    void answerBrowser(const std::string& bundleID, BrowserAutomationState state);
    void settle() { scheduler.runUntilIdle(); }
    Task<BrowserAutomationState> heldBrowserAnswer(std::string bundleID);

    ManualScheduler scheduler;
    UserDefaults defaults{"permissions-rig", std::make_shared<InMemoryDefaultsStore>()};
    RecordingSettingsOpener opener;
    ScriptedResetter resetter;
    ScriptedSystemAudio systemAudio;
    NotificationCenter defaultCenter;
    NotificationCenter distributedCenter;
    sim::RecordingRelauncher relauncher;

    PermissionsSnapshot answer;
    bool holdReads = false;
    int failReads = 0;
    int reads = 0;
    std::deque<Promise<PermissionsSnapshot>> heldReads;
    std::set<std::string> running;

    CaptureAuthorization microphoneAuthorization = CaptureAuthorization::notDetermined;
    std::vector<std::function<void(bool)>> microphonePrompts;
    bool accessibilityTrustedAfterPrompt = false;
    std::vector<bool> accessibilityPrompts;
    std::vector<std::function<void(bool)>> notificationPrompts;
    std::map<std::string, std::deque<Promise<BrowserAutomationState>>> browserPrompts;
    std::vector<std::string> browserRequests;
    int promptsAnswered = 0;

    std::unique_ptr<PermissionsModel> model;
};

} // namespace velnor::testing

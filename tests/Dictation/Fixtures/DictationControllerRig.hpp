#pragma once

// The dictation controller on a simulated Mac: scripted permissions, the simulated keyboard and audio
// hardware, recorded banners, sounds and error reports, and mock time on the main queue.

#include "Diagnostics/ClientDiagnostics.hpp"
#include "Dictation/DictationController.hpp"
#include "Dictation/Fixtures/DictationAudioRig.hpp"
#include "Notifications/Fixtures/RecordingNotificationPosting.hpp"
#include "Platform/Audio/SndfileExtAudioFile.hpp"
#include "Platform/Host/CurlHttpTransport.hpp"
#include "Platform/Sim/SimulatedKeyboard.hpp"
#include "Platform/Sim/SimulatedSessionState.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Services/Settings/AppConstants.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/Fixtures/TokenTestSupport.hpp"
#include "Support/SerialQueue.hpp"

#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace velnor {

inline constexpr std::int32_t kOwnPid = 4242;

// What the system's permission calls answer, and what they were asked. The microphone's question stays
// on screen until the test answers it.
struct ScriptedPermissions {
    std::mutex mutex;
    bool trusted = true;
    CaptureAuthorization microphone = CaptureAuthorization::authorized;
    std::vector<bool> accessibilityChecks; // the prompt flag of each check
    int accessibilityPromptsShown = 0;
    std::vector<std::function<void(bool)>> microphoneQuestions;

    DictationPermissionAccess access() {
        return {
            .accessibility =
                [this](bool prompt) {
                    std::lock_guard lock(mutex);
                    accessibilityChecks.push_back(prompt);
                    // The system shows its prompt only to a process not trusted yet.
                    if (prompt && !trusted)
                        ++accessibilityPromptsShown;
                    return trusted;
                },
            .microphoneStatus =
                [this] {
                    std::lock_guard lock(mutex);
                    return microphone;
                },
            .requestMicrophone =
                [this](std::function<void(bool)> completion) {
                    std::lock_guard lock(mutex);
                    microphoneQuestions.push_back(std::move(completion));
                },
        };
    }
    int accessibilityPrompts() {
        std::lock_guard lock(mutex);
        return accessibilityPromptsShown;
    }
    // The user answers the question on the platform's own thread.
    void answerMicrophone(bool allow) {
        std::vector<std::function<void(bool)>> questions;
        {
            std::lock_guard lock(mutex);
            microphone = allow ? CaptureAuthorization::authorized : CaptureAuthorization::denied;
            questions = std::exchange(microphoneQuestions, {});
        }
        std::thread([&] {
            for (auto& answer : questions)
                answer(allow);
        }).join();
    }
};

struct ReportedErrors final : ClientErrorReporting {
    void reportError(ClientErrorCode code, const std::string& message,
                     const std::map<std::string, std::string>& context) override {
        reports.push_back({code, message, context});
    }
    struct Report {
        ClientErrorCode code;
        std::string message;
        std::map<std::string, std::string> context;
    };
    std::vector<Report> reports;
};

// Stands in for the recogniser: every clip waits until the test answers it, unless `reply` answers at
// once (a text, or a throw).
class ScriptedRecognizer {
public:
    std::function<Task<std::string>(std::filesystem::path)> function() {
        return [self = this](std::filesystem::path url) { return self->recognize(std::move(url)); };
    }
    void answer(std::size_t call, std::string text) { waiting.at(call).resolve(std::move(text)); }
    void fail(std::size_t call, std::exception_ptr error) { waiting.at(call).reject(std::move(error)); }

    std::function<std::string(const std::filesystem::path&)> reply;
    std::vector<std::filesystem::path> asked;
    std::vector<Promise<std::string>> waiting;

private:
    Task<std::string> recognize(std::filesystem::path url) {
        asked.push_back(url);
        if (reply)
            co_return reply(url);
        co_return co_await Promise<std::string>::await(
            [this](Promise<std::string> promise) { waiting.push_back(std::move(promise)); });
    }
};

// The controller on the simulated keyboard and audio hardware, with mock time on the main queue. The
// control queue is a thread of its own, as in the application, unless a test runs it on the scheduler.
class DictationControllerRig : public DictationAudioRig {
protected:
    using State = DictationController::State;

    DictationControllerRig() {
        diagnostics.setEnabled(true);
        diagnostics.attach(errors, scheduler);
    }
    ~DictationControllerRig() override {
        controller.reset();
        recognizer.waiting.clear();
        scheduler.runUntilIdle();
    }

    DictationController& make(bool enabled) {
        settings.dictationEnabled().set(enabled);
        return make(settings);
    }
    DictationController& make(SettingsManager& store) {
        controller = DictationController::create({
            .mainQueue = scheduler,
            .settings = store,
            .permissions = permissions.access(),
            .keyTaps = keyboard,
            .power = power,
            .session = session,
            .keyboardWatchers = keyboard,
            .audio = platform,
            .backend = [] { return DictationAudioBackend::hal; },
            .audioFiles = files,
            .clipFolder = {home.path() / "clips"},
            .recorderQueues = {scheduler.makeExecutor("com.velnor.dictation.rebuild"),
                               scheduler.makeExecutor("com.velnor.dictation.callbacks"), utility},
            .controlQueue = controlOnScheduler ? scheduled : static_cast<Executor&>(control),
            .focusQueue = focus,
            .utilityQueue = utility,
            .sounds = sounds,
            .notifications = notifications,
            .diagnostics = diagnostics,
            .loadModel = [this] { ++modelLoads; },
            .runningTests = true,
            .ownPid = kOwnPid,
            .focusElements = focusElements,
            .clipRecorder = clipRecorder,
            .transcriber = transcriber,
            .inserter = inserter,
        });
        if (!transcriber)
            controller->recognizeForTesting = recognizer.function();
        if (!inserter)
            controller->deliverText = [this](DictationController::Delivery delivery) {
                return recordDelivery(std::move(delivery));
            };
        scheduler.runUntilIdle();
        return *controller;
    }

    // Accessibility as the permission check and the key tap both see it.
    void setTrusted(bool trusted) {
        {
            std::lock_guard lock(permissions.mutex);
            permissions.trusted = trusted;
        }
        keyboard.setTrusted(trusted);
    }
    void setMicrophone(CaptureAuthorization status) {
        std::lock_guard lock(permissions.mutex);
        permissions.microphone = status;
    }
    // The user flips the switch in the settings.
    void switchDictation(bool on) {
        settings.dictationEnabled().set(on);
        scheduler.runUntilIdle();
    }
    State state() { return controller->state().get(); }
    bool armed() { return controller->monitor().isRunning() && controller->recorder().isArmed(); }
    std::size_t banners() { return notifications.callsNamed("notifyDictationUnavailable").size(); }

    TempHome home;
    tokentest::LogCapture log{home.path() / "velnor.log"};
    Executor::RunningScope onMain{&scheduler};
    CurlHttpTransport transport;
    ServerClient client{AppConstants::unusableServerURL(), std::nullopt, transport, scheduler,
                        scheduler.makeExecutor("com.velnor.app.ServerClient")};
    SettingsManager settings{
        UserDefaults("dictation-controller-tests", std::make_shared<InMemoryDefaultsStore>()),
        std::nullopt,
        std::make_shared<tokentest::ScriptedTokenStore>(),
        false,
        client,
        scheduler,
        scheduler.makeExecutor("com.velnor.token-io"),
        scheduler};
    ScriptedPermissions permissions;
    sim::SimulatedKeyboard keyboard{kOwnPid};
    sim::SimulatedSessionState session{scheduler};
    SndfileExtAudioFileService files;
    SerialQueue control{"com.velnor.dictation.control", Priority::userInteractive};
    Executor& scheduled = scheduler.makeExecutor("com.velnor.dictation.control");
    bool controlOnScheduler = false;
    Executor& focus = scheduler.makeExecutor("com.velnor.dictation.focus");
    Executor& utility = scheduler.makeExecutor("utility");
    // What would have sounded, in order.
    std::vector<DictationSound> played() {
        std::lock_guard lock(soundsLock);
        return soundsPlayed;
    }
    std::mutex soundsLock;
    std::vector<DictationSound> soundsPlayed;
    DictationSoundPlayer sounds{false, [this](DictationSound sound) {
                                    std::lock_guard lock(soundsLock);
                                    soundsPlayed.push_back(sound);
                                }};
    std::shared_ptr<DictationClipRecorder> clipRecorder;
    AccessibilityElements* focusElements = nullptr;
    RecordingNotificationPosting notifications;
    ClientDiagnostics diagnostics;
    std::shared_ptr<ReportedErrors> errors = std::make_shared<ReportedErrors>();
    int modelLoads = 0;
    // The real recogniser when given; else the scripted one.
    TranscriptionProvider* transcriber = nullptr;
    ScriptedRecognizer recognizer;
    // Without an inserter, deliveries are recorded and answered with `deliveryResult`.
    std::shared_ptr<DictationTextInserter> inserter;
    std::vector<DictationController::Delivery> deliveries;
    DictationController::DeliveryResult deliveryResult =
        DictationController::DeliveryResult::inserted("ax", 77);
    Task<DictationController::DeliveryResult> recordDelivery(DictationController::Delivery delivery) {
        deliveries.push_back(std::move(delivery));
        co_return deliveryResult;
    }
    std::shared_ptr<DictationController> controller;
};

} // namespace velnor

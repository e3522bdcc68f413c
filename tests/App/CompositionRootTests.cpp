#include "App/Meeting/MeetingCoordinator.hpp"
#include "App/Shell/AppDelegateFixture.hpp"
#include "App/Shell/DictationFacilities.hpp"
#include "App/Shell/PermissionsWiring.hpp"
#include "App/Shell/StatusMenu.hpp"
#include "Dictation/DictationClipboardLease.hpp"
#include "Dictation/DictationController.hpp"
#include "Dictation/DictationHotkeyMonitor.hpp"
#include "Dictation/DictationTextInserter.hpp"
#include "Permissions/PermissionsModel.hpp"
#include "Platform/StatusItem.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Services/Storage/StorageLocations.hpp"
#include "Support/Files.hpp"
#include "Support/SerialQueue.hpp"
#include "Transcription/GigaAMModel.hpp"
#include "Transcription/GigaAMTranscriber.hpp"
#include "Transcription/TranscriptionError.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace velnor {
namespace {

namespace fs = std::filesystem;

// The graph `velnor` builds: the composition root and the delegate with its meeting stack, on the
// simulated platform. What the application wires is read back through that graph, not rebuilt here.
class CompositionRoot : public DelegateApp {
protected:
    CompositionRoot() {
        build();
        delegate = &makeDelegate();
    }

    fs::path modelFolder() const { return *GigaAMModel::bundledDirectory(simulated.bundle); }

    AppDelegate* delegate = nullptr;
};

// Dictation asks the recogniser before any meeting stack exists: the one the root installs is already
// the application's, with its thread count and its integrity gate in front of the model.
TEST_F(CompositionRoot, TheInstalledRecogniserHasTheApplicationsThreadsAndIntegrityGate) {
    GigaAMTranscriber& recogniser = GigaAMTranscriber::shared();
    ASSERT_EQ(&recogniser, &environment->transcriber());
    EXPECT_EQ(recogniser.numThreads(), GigaAMTranscriber::defaultThreads());
    auto* pool = dynamic_cast<ConcurrentQueue*>(&environment->recognitionQueue());
    ASSERT_NE(pool, nullptr) << "recognitions run side by side";
    EXPECT_EQ(pool->priority(), Priority::userInitiated);

    // A checksum list that no longer matches the tokens: the gate refuses the model before the speech
    // library sees it, and the refusal is remembered for this build.
    std::string sums = readFile(modelFolder() / "SHA256SUMS");
    const auto line = sums.find("  tokens.txt");
    ASSERT_NE(line, std::string::npos) << sums;
    sums.replace(line - 64, 64, std::string(64, '0'));
    atomicReplace(modelFolder() / "SHA256SUMS", sums, 0644);

    try {
        recogniser.loadModel();
        ADD_FAILURE() << "a model whose checksum does not match was loaded";
    } catch (const TranscriptionError& error) {
        EXPECT_NE(std::string(error.what()).find("tokens.txt: контрольная сумма не совпала"),
                  std::string::npos)
            << error.what();
    }
    EXPECT_FALSE(recogniser.loadedDirectory());
    EXPECT_TRUE(GigaAMModel::isKnownCorrupt(modelFolder(), environment->standardDefaults(), "318"));
}

// Every queue a Part names by its label carries that label, whoever makes it: the root, the shell or
// the meeting stack's capture.
TEST_F(CompositionRoot, EveryQueueThatHasANameCarriesIt) {
    delegate->coordinator();
    const std::vector<std::string> made = simulated.serialQueueLabels();
    for (const char* label : {
             "com.velnor.app.systemaudio.rebuild",
             "com.velnor.app.systemaudio.route-listener",
             "com.velnor.app.systemaudiotap.deinit-teardown",
             "com.velnor.app.microphone.control",
             "com.velnor.network-watcher",
             "velnor.detection.browsertabs",
         })
        EXPECT_NE(std::find(made.begin(), made.end(), label), made.end()) << label;

    EXPECT_EQ(std::string(environment->log().queue().label()), "com.velnor.app.vellog");
    EXPECT_EQ(std::string(environment->tokenQueue().label()), "com.velnor.token-io");
    EXPECT_EQ(std::string(environment->recognitionQueue().label()), "com.velnor.app.gigaam");
}

// The simulated Mac grants what the launch reads, and a refusal there reaches the same model: the verdicts
// the menu and the window show are the platform's, read through the graph the application builds.
TEST_F(CompositionRoot, ThePermissionVerdictsReachTheirModels) {
    using namespace std::chrono_literals;
    delegate->settings().setupCompleted().set(true);
    delegate->applicationDidFinishLaunching();
    PermissionsModel& model = delegate->permissionsModel();
    ASSERT_TRUE(settle([&] { return model.hasReadNow(); }, 5s));

    EXPECT_EQ(model.status(PermissionKind::microphone), PermissionStatus::granted);
    EXPECT_TRUE(model.missingRequired().empty());
    EXPECT_TRUE(model.lostGrants().empty());

    const StatusMenu::Items& rows = delegate->statusMenu().items();
    EXPECT_TRUE(rows.permissionsWarningItem->isHidden());
    EXPECT_TRUE(rows.callDetectionWarningItem->isHidden());
    // Nothing is missing, so the window does not open by itself.
    pass(PermissionsWiring::autoShowDelay + 1s);
    EXPECT_FALSE(delegate->permissionsWiring().isPermissionsWindowVisible());
}

// Dictation's audio reaches the controller from the root: the hardware-layer engine on the platform's
// output units with its two queues, the audio back end beside it, silent sounds and the clip folder of
// a test host under the data folder, and the recorder's queues by their labels.
TEST_F(CompositionRoot, DictationIsMadeOfWhatTheRootBuilt) {
    DictationFacilities& built = environment->dictation();
    EXPECT_EQ(&built.hal.units, &simulated.platform().dictation.outputUnits);
    EXPECT_EQ(&built.hal.coreAudio, &simulated.coreAudio);
    EXPECT_EQ(std::string(built.hal.listenerQueue.label()), "com.velnor.dictation.hal.listener");
    EXPECT_EQ(std::string(built.hal.captureQueue.label()), "com.velnor.dictation.hal.capture");
    EXPECT_EQ(built.audio.hal, &built.hal);
    EXPECT_EQ(std::string(built.audio.defaultInputQueue.label()), "com.velnor.dictation.default-input");
    EXPECT_EQ(std::string(built.recorderQueues.rebuild.label()), "com.velnor.dictation.rebuild");
    EXPECT_EQ(std::string(built.recorderQueues.callbacks.label()), "com.velnor.dictation.callbacks");
    EXPECT_EQ(std::string(built.controlQueue.label()), "com.velnor.dictation.control");
    EXPECT_EQ(built.controlQueue.priority(), Priority::userInteractive);
    EXPECT_TRUE(built.sounds.silent());
    EXPECT_EQ(built.clipFolder.path, environment->storage().supportBase() /
                                         ("dictation-tests-" + std::to_string(::getpid())) / "dictation");

    // The controller's recorder records through that platform: armed, it built its graph on the
    // simulated built-in microphone.
    delegate->settings().dictationEnabled().set(true);
    DictationController& dictation = delegate->dictationController();
    clock().runUntilIdle();
    EXPECT_TRUE(dictation.recorder().isArmed());
    EXPECT_EQ(dictation.microphonePolicy(), delegate->settings().dictationMicrophonePolicy().get());
}

// The application on the simulated Mac, where Accessibility and the microphone are granted: dictation
// switched on is armed (the key tap runs, the recorder's graph is built, the microphone stays closed)
// and switched off is disarmed.
TEST_F(CompositionRoot, DictationArmsWhenSwitchedOnAndPermittedAndDisarmsWhenSwitchedOff) {
    using namespace std::chrono_literals;
    delegate->settings().setupCompleted().set(true);
    delegate->settings().dictationEnabled().set(true);
    delegate->applicationDidFinishLaunching();
    DictationController& dictation = delegate->dictationController();
    ASSERT_TRUE(settle([&] { return dictation.state().get() == DictationController::State::idle; }, 5s));
    pass(3s);
    EXPECT_TRUE(dictation.monitor().isRunning());
    EXPECT_EQ(simulated.keyboard.liveOwnTaps(), 1u);
    EXPECT_TRUE(dictation.recorder().isArmed());
    EXPECT_FALSE(dictation.recorder().isRecording());
    EXPECT_EQ(simulated.outputUnits.starts(), 0) << "the microphone stays closed until a key press";

    delegate->settings().dictationEnabled().set(false);
    ASSERT_TRUE(settle([&] { return !dictation.recorder().isArmed(); }, 2s));
    EXPECT_EQ(dictation.state().get(), DictationController::State::off);
    EXPECT_FALSE(dictation.monitor().isRunning());
    EXPECT_EQ(simulated.keyboard.liveOwnTaps(), 0u);
}

// Recognised texts reach the focused field through the inserter the root built on the platform's
// accessibility interface, typing and clipboard, on the insert queue; the controller delivers through
// that same inserter.
TEST_F(CompositionRoot, DictatedTextReachesTheFocusedFieldThroughTheRootsInserter) {
    using namespace std::chrono_literals;
    using Field = sim::SimulatedAccessibilityElements::Field;
    using Result = DictationTextInserter::Result;
    const std::shared_ptr<DictationTextInserter>& inserter = environment->dictation().inserter;
    ASSERT_NE(inserter, nullptr);
    EXPECT_EQ(delegate->dictationController().inserter(), inserter);

    constexpr std::int32_t kNotes = 701;
    std::string longText;
    while (longText.size() < 2 * 101)
        longText += "ж";
    struct Case {
        const char* name;
        Field field;
        std::string text;
        Result result;
        std::string landed;
    };
    const Case cases[] = {
        {"written through the accessibility interface",
         {},
         "Привет",
         Result::inserted("ax", kNotes),
         "Привет"},
        {"typed where the field refuses writes",
         {.settable = false},
         "Привет",
         Result::inserted("pidUnicode", kNotes),
         "Привет"},
        {"pasted when long", {.settable = false}, longText, Result::inserted("cmdv", kNotes), ""},
    };
    sim::SimulatedAccessibilityElements& elements = simulated.accessibilityElements;
    std::size_t window = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simulated.pasteboard.setString("копия пользователя");
        const auto field = elements.addField(kNotes, window++, c.field);
        elements.focus(field);
        auto delivered = spawn(clock(), inserter->deliverOffMain({.text = c.text}));
        ASSERT_TRUE(settle([&] { return delivered.isDone(); }, 10s));
        EXPECT_EQ(delivered.get(), c.result);
        EXPECT_EQ(elements.field(field).text, c.landed);
        DictationClipboardLease::settleActiveNow();
        pass(3s);
        EXPECT_EQ(simulated.pasteboard.string(), "копия пользователя") << "the clipboard is given back";
    }
    // The paste went to the front application with the chord, from the clipboard the root was given.
    EXPECT_EQ(simulated.pasteTarget.pastes(), std::vector<std::string>{longText});
    const auto labels = simulated.serialQueueLabels();
    EXPECT_TRUE(std::ranges::count(labels, std::string(DictationTextInserter::queueLabel)));
}

} // namespace
} // namespace velnor

#pragma once

// The dictation controller delivering through the real text inserter into simulated fields, and the
// same with the application's own recogniser on the synthetic model. The queue benchmark plays its
// clips through the latter too.

#include "Dictation/DictationClipboardLease.hpp"
#include "Dictation/Fixtures/DictationRecognitionRig.hpp"
#include "Platform/BundleInfo.hpp"
#include "Platform/Host/HostFileSystem.hpp"
#include "Platform/Host/PosixChildProcesses.hpp"
#include "Platform/Sim/InMemoryPasteboard.hpp"
#include "Platform/Sim/SimulatedAccessibilityElements.hpp"
#include "Platform/Sim/SimulatedPasteTarget.hpp"
#include "Platform/Sim/SimulatedProcessKeyEvents.hpp"
#include "Transcription/GigaAMTranscriber.hpp"
#include "Transcription/SpeechTestSupport.hpp"

namespace velnor {

// Recognised texts reach the simulated fields through the real inserter; the clipboard holds the
// user's own text, a text editor's field has the focus, a browser's and a password field wait.
class DictationDeliveryTest : public DictationRecognitionTest {
protected:
    using SimSubrole = sim::SimulatedAccessibilityElements::Subrole;

    DictationDeliveryTest() {
        focusElements = &elements;
        inserter = std::make_shared<DictationTextInserter>(DictationTextInserter::Dependencies{
            .elements = elements,
            .watchers = keyboard,
            .processKeys = &keys,
            .clipboard =
                {
                    .pasteboard = pasteboard,
                    .keys = front,
                    .defaults = defaults,
                    .leaseQueue = scheduler.makeExecutor("com.velnor.dictation.clipboard"),
                    .restoreQueue = utility,
                    .pasteKey = [] { return std::uint16_t{9}; },
                },
            .queue = scheduler.makeExecutor(std::string(DictationTextInserter::queueLabel)),
        });
        pasteboard.writeItems({{{std::string(Pasteboard::plainText), "буфер пользователя"}}});
        elements.focus(editor);
    }
    // Before the fields, the pasteboard and the insert queue go.
    ~DictationDeliveryTest() override {
        DictationClipboardLease::settleActiveNow();
        controller.reset();
        recognizer.waiting.clear();
        scheduler.runUntilIdle();
    }

    UserDefaults defaults{"dictation-delivery-tests", std::make_shared<InMemoryDefaultsStore>()};
    sim::SimulatedAccessibilityElements elements{[this](Duration d) { scheduler.advance(d); }, scheduler};
    sim::SimulatedProcessKeyEvents keys{elements};
    sim::InMemoryPasteboard pasteboard;
    sim::SimulatedPasteTarget front{scheduler.makeExecutor("front application"), pasteboard,
                                    std::chrono::milliseconds(20)};
    sim::SimulatedAccessibilityElements::FieldRef editor = elements.addField(kEditor, 1, {});
    sim::SimulatedAccessibilityElements::FieldRef browser = elements.addField(88, 2, {});
    sim::SimulatedAccessibilityElements::FieldRef password =
        elements.addField(kEditor, 1, {.subrole = SimSubrole::secure});
};

// The recogniser as the application builds it (its own options: threads, the model looked up in the
// bundle, checked and probed in a child process before it loads), on the synthetic model installed in a
// bundle under the home folder; its inference queue runs on mock time like the rest.
class DictationRecognitionWithModelTest : public DictationDeliveryTest {
protected:
    DictationRecognitionWithModelTest() {
        std::filesystem::create_directories(bundle.resourcesPath());
        speechtest::installInBundle(bundle);
        model = std::make_unique<GigaAMTranscriber>(
            GigaAMTranscriber::defaultOptions(bundle, modelDefaults, fileSystem, processes), inference,
            scheduler);
        transcriber = model.get();
    }
    ~DictationRecognitionWithModelTest() override { controller.reset(); }

    BundleInfo bundle{home.path() / "Velnor.app", BundleInfo::Dictionary{{"CFBundleVersion", "1"}}};
    UserDefaults modelDefaults{"dictation-model-tests", std::make_shared<InMemoryDefaultsStore>()};
    HostFileSystem fileSystem;
    PosixChildProcesses processes;
    Executor& inference = scheduler.makeExecutor(std::string(GigaAMTranscriber::queueLabel));
    std::unique_ptr<GigaAMTranscriber> model;
};

} // namespace velnor

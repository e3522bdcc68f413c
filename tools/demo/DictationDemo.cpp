/*
 * Plays one dictation from key press to inserted text and checks the result against the
 * recogniser's history. The steps run in a fixed order: server, simulated Mac, editor, launch, key
 * press and release, then a wait for the text; the first step that fails records its reason and
 * ends the run. Nothing here runs on its own: waiting on the pace moves the simulated clock, and
 * each of its steps also calls watch(), which follows the clip through the flags that dictate()
 * and delivered() set.
 */
#include "DemoConsole.hpp"
#include "DemoStage.hpp"
#include "DemoVoices.hpp"
#include "Dictation/DictationController.hpp"
#include "Platform/Audio/InputDevices.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Support/Async.hpp"

#include <fmt/format.h>
#include <ostream>
#include <stdexcept>

namespace velnor::demo {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view editorBundle = "com.apple.TextEdit";
// The dictation key as event taps report it: right ⌥ (key code 61) with the option flag and its own
// device bit.
constexpr std::int64_t rightOptionKeyCode = 61;
constexpr std::uint64_t rightOptionFlags = 0x80000 | 0x40;
// Long enough for the phrase to be heard once from the press on.
constexpr Duration hold = 2800ms;

// There is no default case, so a compiler can warn when a state is added; the question mark covers
// values outside the enumeration.
std::string_view stateName(DictationController::State state) {
    switch (state) {
    case DictationController::State::off:
        return "off";
    case DictationController::State::idle:
        return "idle";
    case DictationController::State::recording:
        return "recording";
    }
    return "?";
}

class DictationDemo final : public DemoStage {
public:
    DictationDemo(const DemoOptions& options, DemoConsole& console)
        : DemoStage(options, console) {
        // The hook holds `this` and fires during every wait, including those before the launch, so
        // watch() has to cope with a null delegate_.
        pace_.onStep = [this] { watch(); };
    }

    // Work still on its way answers onto the graph's queues first.
    ~DictationDemo() {
        // With dictation off no new clip can start during the closing wait.
        closeApplication([this] { delegate_->settings().dictationEnabled().set(false); });
    }

    bool run() {
        // The server must be up first: buildMac() writes its address, port included, into the
        // bundle.
        startServer();
        buildMac();
        stageEditor();
        if (!launch())
            return false;
        return dictate() && delivered();
    }

private:
    void buildMac() {
        const sim::AudioSignal voice = writeDictationVoice(options_.output / "voices");
        // The voice is given both to the Mac as a whole and, if the hardware lists a built-in
        // microphone, to that device's own audio unit.
        mac_.microphoneSignal = voice;
        if (const auto builtIn = InputDevices::audioObjectID(*mac_.audioHardware, "BuiltInMicrophoneDevice"))
            mac_.outputUnits.setSignal(*builtIn, voice);
        installBundle();
        say("Simulated Mac ready: the microphone speaks a phrase in the low voice the speech model knows");
    }

    void stageEditor() {
        const std::int32_t editor = mac_.workspace.launch(std::string(editorBundle));
        mac_.workspace.showTitles(editor, {"Без названия"});
        field_ = mac_.accessibilityElements.addField(editor, 0, {});
        // The field gets the focus before the application starts, so the insertion has a target by
        // the time the key is released.
        mac_.accessibilityElements.focus(field_);
        say("TextEdit is in front; its empty document has the keyboard focus");
    }

    bool launch() {
        SettingsManager& settings = makeApplication().settings();
        // Storing is asynchronous and advances only while the pace runs the clock, hence the wait
        // before anything relies on the token.
        auto stored = spawn(mac_.clock, settings.storeDeviceToken(server_.issueDeviceToken()));
        if (!pace_.until([&] { return stored.isDone(); }, 10s))
            return fail("the device token was not stored");
        // These are set before the launch call, so the application starts as one already set up,
        // with dictation on.
        settings.userName().set("Анна");
        settings.setupCompleted().set(true);
        settings.dictationEnabled().set(true);
        delegate_->applicationDidFinishLaunching();
        DictationController& dictation = delegate_->dictationController();
        if (!pace_.until([&] { return dictation.state().get() == DictationController::State::idle; }, 10s))
            return fail(fmt::format("dictation did not switch on (its state is {})",
                                    stateName(dictation.state().get())));
        pace_.pass(1s);
        say("Velnor launched, paired, dictation on and permitted: hold right ⌥ to dictate");
        return true;
    }

    bool dictate() {
        DictationController& dictation = delegate_->dictationController();
        mac_.keyboard.flagsChanged(rightOptionKeyCode, rightOptionFlags);
        say("⌥ Right ⌥ held down");
        if (!pace_.until([&] { return dictation.state().get() == DictationController::State::recording; },
                         3s))
            return fail("holding the dictation key started no clip");
        say("● Recording: the microphone plays the phrase (voices/dictation.wav)");
        const Duration started = pace_.elapsed();
        // A condition that is never true turns this into a plain wait with the key held down.
        pace_.until([] { return false; }, hold);
        mac_.keyboard.flagsChanged(rightOptionKeyCode, 0);
        // From here on watch() reports; earlier steps would show progress for a clip still being
        // recorded.
        released_ = true;
        say(fmt::format("⌥ Right ⌥ released after {:.1f} s: the clip closes",
                        toSeconds(pace_.elapsed() - started)));
        return true;
    }

    bool delivered() {
        DictationController& dictation = delegate_->dictationController();
        // All three must hold: a recognised text, no clip in work and a filled field. The history
        // alone could be ahead of the insertion.
        const auto landed = [&] {
            return !dictation.history().get().empty() && !dictation.isProcessingClips() &&
                   !mac_.accessibilityElements.field(field_).text.empty();
        };
        const bool done = pace_.until(landed, 3min);
        // Stops watch() from drawing another bar below the closing report.
        finished_ = true;
        const std::vector<std::string> history = dictation.history().get();
        const std::string text = mac_.accessibilityElements.field(field_).text;
        // Running out of time fails here only without any recognised text. With text in the
        // history the report goes on, and the comparison at the end decides.
        if (!done && history.empty())
            return fail(dictation.isProcessingClips()
                            ? "recognition did not finish within 3 minutes"
                            : "the clip was recorded but no text came back from it");
        if (!history.empty())
            console_.progress(seconds(), "Recognising", 1.0);
        say(fmt::format("✓ Recognised: “{}”", history.front()));
        if (!text.empty())
            say("✓ Inserted into TextEdit's focused field");

        console_.text("\nThe field's content:");
        console_.text("  “" + text + "”");
        console_.text("\nSounds played:");
        std::string sounds;
        for (const auto& played : mac_.sounds.played())
            sounds += (sounds.empty() ? "  " : ", ") + played.name;
        console_.text(sounds.empty() ? "  none" : sounds);
        console_.text("\nFiles:");
        console_.text("  output folder:        " + options_.output.string());
        console_.text("  the voice played:     " + (options_.output / "voices").string());
        console_.text("  system log:           " + (options_.output / "system.log").string());
        // An empty field ends up here too, since front() holds the recognised phrase.
        if (text != history.front())
            return fail(fmt::format("the field holds “{}”, not the recognised “{}”", text, history.front()));
        return true;
    }

    // Reports the clip's way from the release to the field.
    void watch() {
        if (!released_ || finished_ || !delegate_)
            return;
        DictationController& dictation = delegate_->dictationController();
        if (!dictation.history().get().empty())
            return;
        const bool processing = dictation.isProcessingClips();
        if (processing && !processingSeen_) {
            processingSeen_ = true;
            say("Clip handed to the recogniser (the synthetic speech model)");
        }
        // The queue names no fraction of its own: the bar moves with time and stops short of the end
        // until the text is back.
        if (processingSeen_) {
            // Steps count from 1 to 40, so the bar runs from 0.1 + 0.02 = 0.12 to 0.1 + 0.8 = 0.9
            // and waits there; delivered() draws the full 1.0.
            recognitionSteps_ = std::min(recognitionSteps_ + 1, 40);
            console_.progress(seconds(), "Recognising", 0.1 + 0.02 * recognitionSteps_);
        }
    }

    sim::SimulatedAccessibilityElements::FieldRef field_;
    bool released_ = false;
    bool finished_ = false;
    bool processingSeen_ = false;
    int recognitionSteps_ = 0;
};

} // namespace

bool runDictationDemo(const DemoOptions& options, std::ostream& out, bool terminal) {
    return runDemo(options, out, terminal, "the dictated phrase was recognised and inserted into the field.",
                   [&](DemoConsole& console) {
                       // The result string is built before `demo` is destroyed, so the failure
                       // text outlives the stage it came from.
                       DictationDemo demo(options, console);
                       return demo.run() ? std::string() : demo.failure();
                   });
}

} // namespace velnor::demo

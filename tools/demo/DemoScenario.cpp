/*
 * Plays a whole meeting against a simulated Mac and a test server, from pairing to the delivered
 * transcript, and fails at the first step that does not happen in time. The steps run one after
 * another and wait through a shared pace. After each pace step a watcher compares the
 * application's state with remembered flags and prints what changed, so waiting and reporting
 * happen together. Later steps use the pairing, the recording and the server's transcript left by
 * earlier ones. A runner around them prepares the output folder, opens the system log and turns a
 * failure text or an exception into a false result.
 */
#include "DemoScenario.hpp"

#include "App/AppEnvironment.hpp"
#include "App/Meeting/MeetingCoordinator.hpp"
#include "App/Shell/AppDelegate.hpp"
#include "App/Shell/SettingsWindowController.hpp"
#include "App/Shell/StatusMenu.hpp"
#include "App/SimulatedMac.hpp"
#include "DemoConsole.hpp"
#include "DemoPace.hpp"
#include "DemoPictures.hpp"
#include "DemoStage.hpp"
#include "DemoSystemLog.hpp"
#include "DemoVoices.hpp"
#include "Detection/CallDetector.hpp"
#include "Onboarding/SetupWizardView.hpp"
#include "Permissions/PermissionsView.hpp"
#include "Platform/Host/XdgSystemFolders.hpp"
#include "Platform/Menu.hpp"
#include "Platform/ShellWindow.hpp"
#include "Platform/Sim/RecordingWorkspace.hpp"
#include "Platform/StatusItem.hpp"
#include "Platform/ViewNode.hpp"
#include "Services/Delivery/PollWorker.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Services/Processing/ProcessingQueue.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Services/Storage/StorageLocations.hpp"
#include "Support/Files.hpp"
#include "Transcription/GigaAMModel.hpp"
#include "Transcription/ModelLoadProbe.hpp"
#include "Transcription/SpeechTestSupport.hpp"
#include "Views/SettingsView.hpp"
#include "test-server/TestServer.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <ostream>
#include <stdexcept>

namespace velnor::demo {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Registered with the server, typed into the wizard and approved later, so the three uses must be
// the same code.
constexpr std::string_view pairingCode = "482913";
constexpr std::string_view meetingApp = "us.zoom.xos";
constexpr std::int32_t meetingAudioPID = 4242;
// How long the meeting talks between the start of recording and the window closing.
constexpr Duration meetingTalk = 6s;
// The folder is emptied at each run; this file says it is the demo's to empty.
constexpr std::string_view ownMarker = ".velnor-demo";

// The segments of a transcript as the server received it: "speaker: text" lines.
std::vector<std::string> transcriptLines(const std::string& body) {
    std::vector<std::string> lines;
    // Parsing without exceptions turns a malformed body into a discarded value, which is not an
    // object and so yields no lines.
    const auto document = nlohmann::json::parse(body, nullptr, false);
    if (!document.is_object() || !document.contains("segments") || !document["segments"].is_array())
        return lines;
    for (const auto& segment : document["segments"]) {
        if (!segment.is_object())
            continue;
        // A missing speaker shows as "?". A trailing colon is dropped because the format adds its
        // own: "A:" would otherwise print as "A::".
        std::string speaker = segment.value("speaker", std::string("?"));
        if (speaker.ends_with(':'))
            speaker.pop_back();
        lines.push_back(fmt::format("  {:5.1f}–{:5.1f} s  {:>6}: {}", segment.value("start", 0.0),
                                    segment.value("end", 0.0), speaker,
                                    segment.value("text", std::string())));
    }
    return lines;
}

// One run of the scenario from start to end. The flags below are set once and not reset, so an
// object serves a single run().
class MeetingDemo final : public DemoStage {
public:
    MeetingDemo(const DemoOptions& options, DemoConsole& console)
        : DemoStage(options, console) {
        // The pace calls this in pass() as well as in until(), so events are reported during both
        // kinds of wait.
        pace_.onStep = [this] { watch(); };
    }

    // Requests still on their way to the server answer onto the graph's queues first.
    ~MeetingDemo() {
        closeApplication([this] { environment_->pollWorker().stop(); });
    }

    bool run() {
        startServer();
        // Left unapproved so that pair() can show the wait for the administrator before it
        // approves the code itself.
        server_.addPairingCode(std::string(pairingCode), /*approved=*/false);
        buildMac();
        launch();
        if (!pair())
            return false;
        // Stops at the first false. The order matters: localCopy() takes the first transcript on
        // the server, which delivered() has waited for.
        return meeting() && delivered() && localCopy() && settingsWindow();
    }

private:
    void buildMac() {
        const Voices voices = writeVoices(options_.output / "voices");
        mac_.microphoneSignal = voices.microphone;
        mac_.coreAudio.addProcess(meetingAudioPID, voices.computer);
        installBundle();
        say("Simulated Mac ready: the microphone hears a low voice, the meeting plays a bright one");
        // Stays null when the picture folder cannot be created, so later uses check pictures_ and
        // the demo goes on without pictures.
        if (options_.pictures)
            pictures_ =
                DemoPictures::start(options_.output / "pictures", options_.output / "tmp" / "qt-runtime");
    }

    void launch() {
        makeApplication().applicationDidFinishLaunching();
        pace_.pass(1s);
        say("Velnor launched; it is not paired yet");
        picture("launched");
    }

    // Pairs as a user does: through the setup wizard the launch opened, typing into its fields and
    // pressing its buttons, with a picture of each step.
    bool pair() {
        ShellWindow* window = nullptr;
        if (!pace_.until(
                [&] {
                    window = ShellWindow::firstTitled(SetupWizardView::windowTitle);
                    return window && window->isVisible();
                },
                10s))
            return fail("the launch did not open the setup wizard");
        const auto screen = [window] { return window->content(); };
        const auto shows = [&](std::string_view id) { return findNode(screen(), id) != nullptr; };
        // Waits until one of the given nodes or the retry node is on the screen. The result of
        // until() is not used, because a retry node also ends the wait and has to be told apart
        // from success. After a timeout neither is there, and the last line fails.
        const auto waitFor = [&](std::initializer_list<std::string_view> ids, Duration limit) {
            pace_.until(
                [&] {
                    return shows(SetupWizardView::Ids::retry) ||
                           std::any_of(ids.begin(), ids.end(),
                                       [&](std::string_view id) { return shows(id); });
                },
                limit);
            if (shows(SetupWizardView::Ids::retry))
                return fail("pairing failed: " + visibleTexts(screen()).back());
            return std::any_of(ids.begin(), ids.end(), [&](std::string_view id) { return shows(id); }) ||
                   fail("pairing did not move on from its step");
        };
        const auto step = [&](const std::string& stage) {
            if (pictures_)
                pictures_->captureWindow("wizard-" + stage, screen(),
                                         static_cast<int>(SetupWizardView::contentSize.width), mac_.clock);
        };
        using Ids = SetupWizardView::Ids;
        say("The setup wizard asks for a name");
        typeInto(screen(), Ids::nameField, "Анна");
        step("name");
        pressNode(screen(), Ids::nameContinue);
        // Either page may follow the name: the bot page is handled when it appears and passed over
        // when the code field comes straight away.
        if (!waitFor({Ids::openBot, Ids::codeField}, 10s))
            return false;
        if (shows(Ids::openBot)) {
            step("bot");
            pressNode(screen(), Ids::openBot);
            if (!waitFor({Ids::codeField}, 10s))
                return false;
        }
        typeInto(screen(), Ids::codeField, std::string(pairingCode));
        step("code");
        pressNode(screen(), Ids::connect);
        say(fmt::format("Pairing as “Анна” with code {}", pairingCode));
        step("pairing");
        // The cancel node marks a pairing that still waits for approval. If the permissions page
        // comes first, the approval block is skipped.
        if (!waitFor({Ids::cancel, PermissionsView::continueID}, 15s))
            return false;
        if (shows(Ids::cancel)) {
            step("waiting");
            say("Waiting for the administrator's approval…");
            pace_.pass(1s);
            server_.approvePairing(std::string(pairingCode));
            say("The administrator approves the device on the server");
            if (!waitFor({PermissionsView::continueID}, 20s))
                return false;
        }
        pace_.pass(1s);
        step("permissions");
        pressNode(screen(), PermissionsView::continueID);
        pace_.pass(500ms);
        step("done");
        pressNode(screen(), Ids::start);
        SettingsManager& settings = delegate_->settings();
        // Both settings are switched on before meeting(), which presses no record or stop button
        // and relies on the application doing both.
        settings.autoRecordEnabled().set(true);
        settings.autoStopEnabled().set(true);
        if (!pace_.until([&] { return settings.isPaired().get(); }, 10s))
            return fail("the device token was not stored after pairing");
        // Checked once, without a further wait: when the token is found stored, the start button
        // must already have completed the setup and hidden the window.
        if (!settings.setupCompleted().get() || window->isVisible())
            return fail("“Начать работу” did not finish the setup");
        say("Paired: the device token is stored; calls are recorded automatically");
        return true;
    }

    bool meeting() {
        MeetingCoordinator& coordinator = delegate_->coordinator();
        const std::int32_t zoom = mac_.workspace.launch(std::string(meetingApp));
        // Both titles belong to one running process. Later only the first is left, so the call
        // ends by its window closing while Zoom itself keeps running.
        mac_.workspace.showTitles(zoom, {"Zoom Workplace", "Zoom Meeting"});
        say("Zoom opens its “Zoom Meeting” window");
        // watch() sets callNoticed_ during this wait, which lets the failure text tell a missed
        // call from a recording that did not start.
        if (!pace_.until([&] { return coordinator.state().get().isRecording(); }, 30s))
            return fail(callNoticed_ ? "the call was noticed but recording did not start: " +
                                           coordinator.state().get().message
                                     : "the meeting window was not noticed as a call");
        pace_.pass(meetingTalk);
        picture("recording");
        mac_.workspace.showTitles(zoom, {"Zoom Workplace"});
        // Noted before the wait for the stop, because watch() subtracts it when it reports the
        // grace period.
        windowClosed_ = pace_.elapsed();
        say("The meeting window closes");
        if (!pace_.until([&] { return !coordinator.state().get().isRecording(); }, 90s))
            return fail("recording did not stop after the meeting window closed");
        // The wait above also ends when recording breaks off with an error, so that case is sorted
        // out here.
        if (coordinator.state().get().isError())
            return fail("recording ended with an error: " + coordinator.state().get().message);
        // The result is ignored: the wait only gives the picture a job to show, and delivered()
        // makes the real check.
        pace_.until([&] { return !coordinator.processingQueue().jobs().get().empty(); }, 5s);
        picture("processing");
        return true;
    }

    bool delivered() {
        ProcessingQueue& queue = delegate_->coordinator().processingQueue();
        // Needs both a transcript on the server and an empty queue, since a job may still be in
        // the queue when its transcript arrives. The limit is simulated time.
        if (!pace_.until([&] { return !server_.transcripts().empty() && queue.jobs().get().empty(); }, 10min))
            return fail(server_.transcripts().empty() ? "the transcript never reached the server"
                                                      : "processing did not finish");
        picture("delivered");
        const std::string body = server_.transcripts().front().body;
        // Saved and printed before the words are checked, so a failed run still leaves the
        // transcript to look at.
        atomicReplace(options_.output / "transcript-received.json", body, 0644);

        console_.text("\nThe transcript the server received:");
        for (const std::string& line : transcriptLines(body))
            console_.text(line);
        console_.text("\nFiles:");
        console_.text("  output folder:        " + options_.output.string());
        console_.text("  recordings:           " + environment_->storage().recordingsDirectory().string());
        if (environment_->log().file())
            console_.text("  application log:      " + environment_->log().file()->string());
        console_.text("  server's copy:        " + (options_.output / "transcript-received.json").string());
        console_.text("  the voices played:    " + (options_.output / "voices").string());
        console_.text("  system log:           " + (options_.output / "system.log").string());
        if (pictures_ && !pictures_->saved().empty())
            console_.text(fmt::format("  menu-bar pictures:    {} ({} PNG files)",
                                      pictures_->folder().string(), pictures_->saved().size()));
        else if (options_.pictures)
            console_.text("  menu-bar pictures:    none (Qt could not draw here)");

        // Each voice must have left its word, the low one on the microphone and the bright one in
        // the meeting. The search is by exact bytes, so case counts. When both are missing, the
        // message names only the microphone's.
        const bool low = body.find("привет") != std::string::npos;
        const bool bright = body.find("пока") != std::string::npos;
        if (!low || !bright)
            return fail(fmt::format("the transcript lacks {}",
                                    !low ? "the microphone's “привет”" : "the meeting's “пока”"));
        return true;
    }

    // The server offers the delivered meeting back as one of the user's transcripts: the next poll
    // names it, and the download leaves a read-only copy that the status menu lists.
    bool localCopy() {
        const testserver::StoredTranscript sent = server_.transcripts().front();
        // Kept to the end of the method, where the downloaded file must equal it byte for byte.
        std::string markdown = "# Встреча в Zoom\n\n";
        for (const std::string& line : transcriptLines(sent.body))
            markdown += line + "\n";
        const Date now = mac_.clock.now();
        server_.addMyTranscript({.id = sent.transcriptId,
                                 .title = "Встреча в Zoom",
                                 .startedAt = ServerClient::permissiveISO8601(now - 5min, false),
                                 .updatedAt = ServerClient::permissiveISO8601(now, false),
                                 .durationSeconds = std::nullopt,
                                 .markdown = markdown});
        // Queued after the transcript is registered, so a poll that picks it up names one the
        // server already has. Doubled braces are literal in fmt: id 7 gives {"transcript_id": 7}.
        server_.addPollTask("transcript_ready", fmt::format(R"({{"transcript_id": {}}})", sent.transcriptId));
        say("The server offers the transcript back to the user; the next poll says it is ready");
        const std::shared_ptr<Menu> menu = delegate_->statusMenu().items().myTranscriptsItem->submenu();
        std::optional<std::string> copy;
        const bool listed = pace_.until(
            [&] {
                // An item with represented text stands for a downloaded file, and that text is the
                // path read below. Items without it are passed over.
                for (const auto& item : menu->items())
                    if (item->representedText())
                        copy = item->representedText();
                return copy.has_value();
            },
            15min);
        if (!listed)
            return fail("the transcript did not come back as a local copy");
        if (readFile(*copy) != markdown)
            return fail("the local copy does not hold the server's Markdown");
        say("↓ Downloaded: a read-only copy in «Расшифровки», listed under «Мои расшифровки»");
        if (pictures_)
            pictures_->captureMenu("my-transcripts", menu, mac_.clock);
        console_.text("  local copy:           " + *copy);
        return true;
    }

    // Opens the settings from the status menu and draws each of its tabs at the window's size.
    bool settingsWindow() {
        delegate_->statusMenu().items().settingsItem->perform();
        ShellWindow* window = nullptr;
        if (!pace_.until(
                [&] {
                    window = ShellWindow::firstTitled(SettingsWindowController::title);
                    return window && window->isVisible();
                },
                5s))
            return fail("“Настройки...” did not open the settings window");
        say("The settings window opens from the status menu");
        for (const SettingsView::Tab& tab : SettingsView::tabs) {
            chooseIn(window->content(), SettingsView::tabsId, std::string(tab.tag));
            // Ten pace steps of 20 ms pass between choosing a tab and drawing it.
            pace_.pass(200ms);
            if (pictures_)
                pictures_->captureWindow("settings-" + std::string(tab.tag), window->content(),
                                         static_cast<int>(SettingsView::width), mac_.clock,
                                         static_cast<int>(SettingsView::height));
        }
        window->close();
        if (pictures_)
            console_.text("  settings pictures:    " + (pictures_->folder() / "*-settings-*.png").string());
        return true;
    }

    // Reports what changed since the last step.
    void watch() {
        if (!delegate_)
            return;
        const auto& call = delegate_->callDetector().activeCall();
        // Reports the first call only: the flags are not reset, so a call that returns later
        // prints nothing.
        if (call && !callNoticed_) {
            callNoticed_ = true;
            say(fmt::format("Call noticed: {} ({})", call->appName, call->bundleID));
        } else if (!call && callNoticed_ && !callEnded_) {
            callEnded_ = true;
            say("The call is over");
        }
        if (!callNoticed_ && !recordingSeen_)
            return;
        MeetingCoordinator& coordinator = delegate_->coordinator();
        const bool recording = coordinator.state().get().isRecording();
        if (recording && !recordingSeen_) {
            recordingSeen_ = true;
            recordingStarted_ = pace_.elapsed();
            say("● Recording started by itself: microphone and the computer's sound, two tracks");
        } else if (!recording && recordingSeen_ && !stopped_) {
            stopped_ = true;
            // For example, started at 20 s, window closed at 30 s, stopped at 45 s: 25 s recorded,
            // 15 s after the window closed.
            say(fmt::format("■ Recording stopped: {:.0f} s recorded, {:.0f} s after the window closed "
                            "(the grace period for a call that comes back)",
                            toSeconds(pace_.elapsed() - recordingStarted_),
                            toSeconds(pace_.elapsed() - windowClosed_)));
        }
        const auto jobs = coordinator.processingQueue().jobs().get();
        if (jobs.empty()) {
            // The queue is also empty before the first job, so "sent" needs proof that a job was
            // seen, which stage_ records, and a transcript on the server.
            if (stage_ && !sent_ && !server_.transcripts().empty()) {
                sent_ = true;
                say(fmt::format("✓ Sent: the server holds transcript #{}",
                                server_.transcripts().front().transcriptId));
            }
            return;
        }
        const ProcessingJob& job = jobs.front();
        if (job.stage == ProcessingJob::Stage::transcribing) {
            // Called at each step while recognising; the console decides when a bar is worth
            // printing. Other stages print once, when they differ from stage_, and an unset stage_
            // differs from any stage.
            console_.progress(seconds(), "Recognising", job.transcriptionProgress);
        } else if (job.stage != stage_) {
            say(std::string("Processing: ") + std::string(label(job.stage)));
        }
        stage_ = job.stage;
    }

    void picture(const std::string& stage) {
        if (pictures_ && delegate_ && delegate_->statusItem())
            pictures_->capture(stage, *delegate_->statusItem(), mac_.clock);
    }

    // Outlives the destructor's body, which closes the application, so the QApplication it holds
    // is still there during the shutdown.
    std::unique_ptr<DemoPictures> pictures_;

    bool callNoticed_ = false;
    bool callEnded_ = false;
    bool recordingSeen_ = false;
    bool stopped_ = false;
    bool sent_ = false;
    Duration recordingStarted_{};
    Duration windowClosed_{};
    std::optional<ProcessingJob::Stage> stage_;
};

} // namespace

void prepareOutput(const fs::path& output) {
    // A folder that is missing or empty is accepted without the marker. A filled one must have it,
    // so a folder the demo did not make is refused before anything is deleted.
    if (fs::exists(output) && !fs::is_empty(output)) {
        if (!fs::exists(output / ownMarker))
            throw std::runtime_error(output.string() + " is not empty and was not made by the demo; "
                                                       "choose another folder with --output");
        fs::remove_all(output);
    }
    fs::create_directories(output);
    fs::permissions(output, fs::perms::owner_all, fs::perm_options::replace);
    // Written before the subfolders, so a run that stops half-way leaves a folder the next run may
    // empty.
    atomicReplace(output / ownMarker, "", 0644);
    for (const char* folder : {"home", "tmp"}) {
        fs::create_directory(output / folder);
        fs::permissions(output / folder, fs::perms::owner_all, fs::perm_options::replace);
    }
}

void installSpeechModel(const BundleInfo& bundle, const fs::path& model) {
    std::error_code ignored;
    // Checked before anything is written. The error codes are ignored so that an unreadable path
    // counts as missing and ends in the message with the build command, not in a filesystem error.
    if (!fs::is_directory(model, ignored) || !GigaAMModel::isComplete(model) ||
        !fs::exists(model / GigaAMModel::checksumFile, ignored))
        throw std::runtime_error(
            "the synthetic speech model is missing at " + model.string() +
            "; build it with `cmake --build --preset dev --target velnor-synthetic-model` "
            "(./dev demo builds it)");
    const fs::path folder = *GigaAMModel::bundledDirectory(bundle);
    fs::create_directories(folder);
    // Not recursive: copy_file fails on a folder, so the model must be flat.
    for (const auto& entry : fs::directory_iterator(model))
        fs::copy_file(entry.path(), folder / entry.path().filename(), fs::copy_options::overwrite_existing);
    const fs::path probe = ModelLoadProbe::bundledProgram(bundle);
    fs::create_directories(probe.parent_path());
    // create_symlink fails if the name is taken. remove() deletes an old link, not the program it
    // points to, and accepts that nothing is there.
    fs::remove(probe);
    fs::create_symlink(speechtest::probeProgram(), probe);
}

// The play function returns an empty string for success or the reason for a failure. Exceptions
// derived from std::exception become a failure message too, so for these the caller only looks at
// the result.
bool runDemo(const DemoOptions& options, std::ostream& out, bool terminal, std::string_view finished,
             const std::function<std::string(DemoConsole&)>& play) {
    DemoConsole console(out, terminal);
    try {
        prepareOutput(options.output);
        // Opened after prepareOutput(), which may delete all that the folder holds.
        DemoSystemLog systemLog(options.output / "system.log");
        const std::string failure = play(console);
        if (failure.empty()) {
            console.text("\nDemo finished: " + std::string(finished));
            return true;
        }
        console.text("\nDemo failed: " + failure);
    } catch (const std::exception& error) {
        console.text(std::string("\nDemo failed: ") + error.what());
    }
    return false;
}

bool runMeetingDemo(const DemoOptions& options, std::ostream& out, bool terminal) {
    return runDemo(options, out, terminal, "the meeting was recorded, recognised and delivered.",
                   [&](DemoConsole& console) {
                       // Lives inside the callback, so its destructor closes the application
                       // before runDemo() prints the result and while systemLog still exists.
                       MeetingDemo demo(options, console);
                       return demo.run() ? std::string() : demo.failure();
                   });
}

} // namespace velnor::demo

// The settings window's content as the shell builds it: the tabs over the application's own services.

#include "App/Shell/AlertPresenter.hpp"
#include "App/Shell/AppDelegateShell.hpp"
#include "App/Shell/SettingsWindowController.hpp"
#include "Diagnostics/DiagnosticsExporter.hpp"
#include "Dictation/DictationController.hpp"
#include "Dictation/DictationPermissionAccess.hpp"
#include "Platform/Audio/CaptureDevices.hpp"
#include "Platform/Host/PosixChildProcesses.hpp"
#include "Platform/Sim/FixedSystemInformation.hpp"
#include "Platform/Sim/ScriptedDialogs.hpp"
#include "Platform/Sim/ScriptedLocalKeyEvents.hpp"
#include "Platform/Workspace.hpp"
#include "Services/Delivery/DeadLetterQueue.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Services/Delivery/PollWorker.hpp"
#include "Services/Log/DiagnosticsScrubber.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Services/Settings/LaunchAtLogin.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Services/Shortcuts/HotKeyManager.hpp"
#include "Support/NotificationCenter.hpp"
#include "Transcription/GigaAMModel.hpp"
#include "Views/KeyRecordingPause.hpp"
#include "Views/SettingsView.hpp"
#include "Views/ShortcutsSection.hpp"

#include <unistd.h>

namespace velnor {

namespace {

// What the window's content uses and nobody else owns; kept until the content is gone.
struct SettingsFacilities {
    // Runs the archive tool for the diagnostics export. The export closure holds a shared pointer
    // to the facilities because it passes on a reference to this member.
    PosixChildProcesses processes;
    // Used when the options bring no dialogs, so that the content always has an object to refer
    // to.
    sim::ScriptedDialogs noDialogs;
    // The same fallback for local key events, shared by the shortcuts section and the dictation
    // settings.
    sim::ScriptedLocalKeyEvents noKeyEvents;
    // The window's one key-recording switch, shared by its captures.
    std::unique_ptr<KeyRecordingPause> keyRecording;
    // Declared after keyRecording and therefore destroyed before it, since the section holds a
    // capture taken from that switch.
    std::unique_ptr<ShortcutsSection> shortcuts;
};

// Converts a dialog request into the alert type of the shell's presenter. Only the warning style
// is carried over as a warning; any other style becomes informational. Texts and buttons keep
// their content and order.
Alert shellAlert(const Dialogs::Alert& alert) {
    return {.style = alert.style == Dialogs::AlertStyle::warning ? Alert::Style::warning
                                                                 : Alert::Style::informational,
            .message = alert.message,
            .informativeText = alert.informativeText,
            .buttons = alert.buttons};
}

} // namespace

// Builds no view yet. The controller receives a factory that makes the content for a given tab, so
// services, settings and the dictation controller are looked up when the factory runs. The factory
// refers to the shell and the delegate without owning them, so the controller must not outlive
// either.
std::unique_ptr<SettingsWindowController> AppDelegate::Shell::makeSettingsWindow() {
    AppDelegate& owner = delegate;
    // The facilities are created once, together with the closure, and not on each run. Copies of
    // the closure share the same set through the shared pointer, which keeps the references given
    // to the view valid.
    auto make = [this, &owner, facilities = std::make_shared<SettingsFacilities>()](const std::string& tab) {
        const AppServices& services = owner.services_;
        const AppPlatform& platform = services.platform;
        Executor& main = owner.mainQueue_;
        SettingsManager& settings = *owner.settings_;
        PollWorker& pollWorker = services.pollWorker;
        // The result is dropped on purpose: the next statement reads owner.dictation_ directly,
        // and that member can still be null before the controller is first asked for, as the check
        // in the termination sequence shows.
        owner.dictationController();
        facilities->keyRecording = std::make_unique<KeyRecordingPause>(
            KeyRecordingPause::passTo(owner.dictation_, owner.hotKeys_.get()));
        // Both branches yield an object that lives on after this call. The fallback sits in the
        // heap-allocated facilities, so its address does not change.
        LocalKeyEvents& keyEvents =
            owner.options_.localKeyEvents ? *owner.options_.localKeyEvents : facilities->noKeyEvents;
        // Made before the view, which receives a plain pointer to it. Its stop callback goes
        // through the shared key-recording switch, so the switch has to exist first.
        facilities->shortcuts = std::make_unique<ShortcutsSection>(ShortcutsSection::Dependencies{
            .mainQueue = main,
            .settings = settings,
            .manager = *owner.hotKeys_,
            .keyEvents = keyEvents,
            .symbolicHotKeys = platform.system.symbolicHotKeys,
            .keyboardWatchers = platform.system.keyboardWatchers,
            .ownProcessId = static_cast<std::int32_t>(::getpid()),
            .keyRecording = facilities->keyRecording->capture([raw = facilities.get()] {
                // The facilities own the section, and the section holds this callback. A shared
                // pointer here would close a circle and nothing would be freed, so a raw pointer
                // is used. The null check covers the time when the capture exists but the first
                // section has not yet been stored.
                if (raw->shortcuts)
                    raw->shortcuts->stop();
            }),
        });
        Dialogs& dialogs = owner.options_.dialogs ? *owner.options_.dialogs : facilities->noDialogs;
        // The folder is derived from the log file: a file at logs/app.log gives logs. Without a
        // log file it is nullopt, and both the export and the reveal action receive it that way.
        const std::optional<std::filesystem::path> logDirectory =
            services.logFile ? std::optional(services.logFile->parent_path()) : std::nullopt;
        // May be called long after the factory has returned, so nothing local is captured by
        // reference except names bound to longer-lived objects. The log folder is copied and the
        // facilities are held by shared pointer.
        auto exportArchive = [&services, &platform, &dialogs, &pollWorker, facilities,
                              logDirectory](std::optional<std::string> userName) {
            // Static because the manifest callback uses it after this function has handed over its
            // work; an ordinary local would be gone by then. It stands in when the platform offers
            // no system information.
            static const sim::FixedSystemInformation unknownSystem("?", std::nullopt);
            DiagnosticsExporter::Interactive with{
                .dialogs = dialogs,
                .folders = platform.folders,
                .clock = platform.clock,
                .background = platform.serialQueue("com.velnor.app.diagnostics-export"),
                .tool = {facilities->processes, DiagnosticsExporter::bundledArchiveTool(platform.bundle)},
                .logDirectory = logDirectory,
                .buildManifest =
                    [&services, &platform, &pollWorker] {
                        // Clock and counts are read when the manifest is built, not when the
                        // export is requested. With 3 transcripts waiting and 1 dead letter at
                        // that moment, the manifest is given 3 and 1, even if the numbers were
                        // different when the save panel opened.
                        return DiagnosticsExporter::buildManifest(
                            platform.clock.now(), platform.bundle,
                            platform.systemInformation ? *platform.systemInformation : unknownSystem,
                            static_cast<std::int64_t>(services.pendingTranscripts.peek().size()),
                            static_cast<std::int64_t>(pollWorker.deadLetterCount()));
                    },
                .sensitiveWords =
                    [&services](const std::optional<std::string>& name) {
                        // The name comes in as a parameter from the exporter, while the audio
                        // devices seen so far are read from the services at the time of the call.
                        return DiagnosticsScrubber::defaultSensitiveWords(name, services.seenAudioDevices);
                    },
            };
            return DiagnosticsExporter::exportWithSavePanel(std::move(userName), std::move(with));
        };
        // Binding the opener to a local reference lets the two reveal actions capture the
        // workspace itself instead of the shell.
        Workspace& workspace = opener;
        // Several parts are given to the view more than once so that they stay in step: the
        // general and dictation sections use the same key events, and exportArchive uses the same
        // dialogs as the general tab. The view owns neither the shortcuts section nor the
        // key-recording switch; both stay with the facilities.
        return std::make_unique<SettingsView>(SettingsView::Dependencies{
            .mainQueue = main,
            .settings = settings,
            .initialTab = tab,
            .general =
                {
                    .mainQueue = main,
                    .settings = settings,
                    .notifications = NotificationCenter::defaultCenter(),
                    .launchAtLogin = services.launchAtLogin,
                    .storage = *storage,
                    .dialogs = dialogs,
                    .serverClient = services.server,
                    .serverAsrEnabled = PublishedView(pollWorker.serverAsrEnabled()),
                    .dictationState = owner.dictationController().state(),
                    .microphones = platform.audio.captureDevices.audioDevices(),
                    .appVersion = GeneralTab::appVersion(platform.bundle),
                    .dictation =
                        {
                            .mainQueue = main,
                            .settings = settings,
                            .keyEvents = keyEvents,
                            .symbolicHotKeys = platform.system.symbolicHotKeys,
                            .hiToolbox = platform.system.hiToolbox,
                            .keyboardWatchers = platform.system.keyboardWatchers,
                            .ownProcessId = static_cast<std::int32_t>(::getpid()),
                            .permissions = DictationPermissionAccess::live(permissionServices->privacy),
                            .probeHotkey =
                                [&owner] {
                                    // The probe is limited to six seconds. The controller is
                                    // fetched at each call, so the view keeps no reference to it
                                    // for this purpose.
                                    return owner.dictationController().probeHotkey(std::chrono::seconds(6));
                                },
                            .keyRecording = *facilities->keyRecording,
                            .shortcuts = owner.hotKeys_.get(),
                        },
                },
            .updates = owner.updateCrash().updateController(),
            .shortcutsSection = facilities->shortcuts.get(),
            .modelAvailable =
                [&services, &platform] {
                    // Asked at each call and not stored with the view, so the answer can change
                    // while the window is open.
                    return GigaAMModel::isAvailable(services.standardDefaults, platform.bundle);
                },
            .fetchPublicConfig = [&services] { return services.server.fetchPublicConfigWithServer(); },
            .connection =
                {
                    .mainQueue = main,
                    .settings = settings,
                    .reachability = PublishedView(pollWorker.reachability()),
                    .lastPolledAt = PublishedView(pollWorker.lastPolledAt()),
                    .checkHealth = [&pollWorker] { return pollWorker.checkHealthy(); },
                    .runAlert =
                        [&owner](Dialogs::Alert alert) { return owner.alerts_->present(shellAlert(alert)); },
                    .startPairing = [this] { deviceToken->openPairingOnRequest(); },
                    .zone = std::nullopt,
                    .diagnostics =
                        {
                            .mainQueue = main,
                            .settings = settings,
                            .exportArchive = exportArchive,
                            .revealLogFolder =
                                [&workspace, logDirectory] {
                                    // The folder is passed on even if it is nullopt, so the case
                                    // without a log file is left to revealLogFolder.
                                    DiagnosticsExporter::revealLogFolder(workspace, logDirectory);
                                },
                            .revealFile =
                                [&workspace](const std::filesystem::path& file) {
                                    (void)workspace.revealInFileManager(file);
                                },
                        },
                },
        });
    };
    // The factory is moved into the controller, which decides when to run it. Activation is passed
    // as a callback for the same reason: it has to happen when the window is shown, not now.
    return std::make_unique<SettingsWindowController>(
        std::move(make), [&owner] { owner.activate(); }, owner.options_.drawsSetupWizard);
}

} // namespace velnor

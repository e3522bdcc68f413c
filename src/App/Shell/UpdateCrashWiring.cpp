/*
 * Connects the crash reporter and the update controller to the settings, the menu items, the
 * banners and the state of the running application. setupCrashReporting() fills in the reporter's
 * callbacks, launches it and then checks whether a fresh update keeps crashing, which can end in a
 * rollback and a relaunch. setupUpdates() builds the update controller, ties the menu and banners
 * to it and starts it last. Menu and banner actions end in the same installUpdate() and rollback()
 * coroutines. State is touched on the main queue only; callbacks from elsewhere are posted there
 * with a weak token, so late ones do nothing.
 */
#include "App/Shell/UpdateCrashWiring.hpp"

#include "App/Meeting/MeetingCoordinator.hpp"
#include "App/Shell/AlertPresenter.hpp"
#include "Diagnostics/ClientDiagnostics.hpp"
#include "Notifications/NotificationManager.hpp"
#include "Platform/AppRelaunching.hpp"
#include "Platform/Host/PosixChildProcesses.hpp"
#include "Platform/Menu.hpp"
#include "Platform/SessionState.hpp"
#include "Platform/SystemFolders.hpp"
#include "Services/Delivery/PendingAudioUploadQueue.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Services/Delivery/UpdateHealthSignalStore.hpp"
#include "Services/Log/DiagnosticsScrubber.hpp"
#include "Services/Log/SeenAudioDeviceNames.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Processing/ProcessingQueue.hpp"
#include "Services/Server/DiagnosticsSending.hpp"
#include "Services/Server/UpdateFeedFetching.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Support/Async.hpp"
#include "Support/Executor.hpp"
#include "Support/Text.hpp"
#include "Support/Url.hpp"
#include "Updates/BundleSwapper.hpp"
#include "Updates/SecuritySignatureChecker.hpp"
#include "Updates/SystemArchiveExtractor.hpp"
#include "Updates/URLSessionUpdateDownloader.hpp"
#include "Updates/UpdateCrashLoopGuard.hpp"
#include "Updates/UpdateFileSystem.hpp"

#include <cassert>
#include <utility>

namespace velnor {

namespace {

// Alerts are built outside the coroutines: GCC 12 miscompiles braced lists in a coroutine frame.
Alert updateAlert(const UpdateOffer& offer, const std::optional<std::string>& permissionsWarning) {
    // The notes paragraph is added only if something is left after trimming, so blank notes do not
    // leave a bare heading. The permissions warning, when there is one, comes last as its own
    // paragraph.
    std::string text;
    if (const std::string notes = text::trimmed(offer.notes); !notes.empty())
        text += "Что нового: " + notes + "\n\n";
    text += "Velnor закроется, обновится и откроется снова.";
    if (permissionsWarning)
        text += "\n\n" + *permissionsWarning;
    // The first button must stay the one that installs: presentUpdate() goes on only when the
    // answer is index 0.
    return {Alert::Style::informational,
            "Доступна версия " + offer.version.version,
            std::move(text),
            {"Обновить", "Позже"}};
}

// As in the update alert, index 0 is the button that acts. The version appears in both the
// question and the text, so the user sees where the rollback leads.
Alert rollbackAlert(const std::string& version, const std::optional<std::string>& permissionsWarning) {
    std::string text =
        "В текущей версии найдена ошибка. Velnor закроется и откроется в версии " + version + ".";
    if (permissionsWarning)
        text += "\n\n" + *permissionsWarning;
    return {Alert::Style::warning, "Откатить на " + version + "?", std::move(text), {"Откатить", "Оставить"}};
}

// A pointer the controller shares but does not own: the graph outlives it.
template <class T> std::shared_ptr<T> unowned(T* object) {
    // The aliasing constructor with an empty owner makes a pointer without a control block: its
    // use count is 0 and dropping the last copy deletes nothing. A null object gives an empty
    // pointer, so a missing dependency still tests as missing.
    return object ? std::shared_ptr<T>(std::shared_ptr<T>(), object) : nullptr;
}

constexpr const char* archiveToolName = "velnor-archive-tool";

// The earliest entry of the transcript queue, then of the audio queue; the first wins a tie.
template <class Entries>
void takeOlder(std::optional<CrashReporter::PendingUpload>& oldest, const Entries& entries) {
    // Looks at every entry, so it does not rely on the queue being sorted. The strict comparison
    // keeps the earlier find on a tie: with transcripts enqueued at 30 and 10 and an audio upload
    // at 10, 30 is taken first, 10 replaces it, and the audio entry changes nothing, so the
    // transcript's retry count is the one reported.
    for (const auto& entry : entries)
        if (!oldest || entry.enqueuedAt < oldest->enqueuedAt)
            oldest = CrashReporter::PendingUpload{entry.enqueuedAt, entry.retryCount};
}

} // namespace

UpdateCrashWiring::UpdateCrashWiring(Dependencies dependencies)
    : deps_(std::move(dependencies))
    , updateBanners_(deps_.notifications) {}

// Removes the banner handlers this object installed. They hold a reference to the main queue as
// well as the weak token, and the token does not guard that reference.
UpdateCrashWiring::~UpdateCrashWiring() {
    if (deps_.bannerActions) {
        deps_.bannerActions->onUpdateNow.set(nullptr);
        deps_.bannerActions->onRollbackNow.set(nullptr);
        deps_.bannerActions->onUpdateLater.set(nullptr);
    }
}

// The assert disappears when NDEBUG is defined. It only checks the caller's queue and does not
// move the work there.
void UpdateCrashWiring::assertOnMainQueue() const {
    assert(deps_.mainQueue.isCurrent() && "UpdateCrashWiring is used on the main queue only");
}

std::optional<std::int64_t> UpdateCrashWiring::buildNumber(std::string_view build) {
    return AppVersionInfo::parseBuild(build);
}

CrashReporter::Context UpdateCrashWiring::extraContext(bool dictationEnabled) {
    return {{"engine", "gigaam"},
            {"dictationEngine", "gigaam"},
            {"dictation", dictationEnabled ? "true" : "false"}};
}

// --- Crash reporting ---

bool UpdateCrashWiring::crashReportsAllowed() const {
    // Both the user's setting and the server's flag must be on. This is the live value;
    // crashReportsEnabled_ keeps the one last applied.
    return deps_.settings.sendCrashReports().get() && deps_.serverDiagnosticsEnabled.get();
}

// Returns true only when a rollback has been carried out and a relaunch requested. The system
// crash subscription, the settings observers and the draining are then skipped, because this
// process is about to be replaced.
bool UpdateCrashWiring::setupCrashReporting() {
    assertOnMainQueue();
    CrashReporter& reporter = *deps_.crashReporter;
    const Weak weak = self_.weak();
    // Evaluated on each call, so a changed setting counts at once. Without the wiring, reporting
    // is off.
    reporter.isEnabled = [weak] {
        UpdateCrashWiring* self = weak.get();
        return self && self->crashReportsAllowed();
    };
    reporter.oldestPendingUpload = [weak]() -> std::optional<CrashReporter::PendingUpload> {
        UpdateCrashWiring* self = weak.get();
        if (!self)
            return std::nullopt;
        // Both queues feed the same variable, so the result is the oldest entry across the two, or
        // none when both are empty.
        std::optional<CrashReporter::PendingUpload> oldest;
        takeOlder(oldest, self->deps_.pendingTranscripts.peek());
        takeOlder(oldest, self->deps_.pendingAudioUploads.peek());
        return oldest;
    };

    deps_.diagnostics.attach(deps_.crashReporter, deps_.mainQueue);
    // The baseline that crashReportsSettingChanged() compares with; it has to be stored before the
    // observers are added.
    crashReportsEnabled_ = crashReportsAllowed();
    deps_.diagnostics.setEnabled(crashReportsEnabled_);

    reporter.sensitiveWords = [weak] {
        UpdateCrashWiring* self = weak.get();
        if (!self)
            return std::vector<std::string>();
        // The name is read on each call, so words built after a rename include the new one. A hook
        // from the dependencies replaces the default list entirely instead of adding to it.
        const std::optional<std::string> userName = self->deps_.settings.userName().get();
        if (self->deps_.sensitiveWords)
            return self->deps_.sensitiveWords(userName);
        return DiagnosticsScrubber::defaultSensitiveWords(userName, SeenAudioDeviceNames::shared());
    };
    reporter.extraContext = [weak] {
        UpdateCrashWiring* self = weak.get();
        return self ? extraContext(self->deps_.settings.dictationEnabled().get()) : CrashReporter::Context();
    };

    // A bundle without these values yields "?", so the reporter gets two non-empty strings to tell
    // sessions apart by.
    version_ = deps_.bundle.string(InfoKey::shortVersion).value_or("?");
    build_ = deps_.bundle.string(InfoKey::bundleVersion).value_or("?");
    // Has to run before the crash-loop check below, which reads the previous session that this
    // launch found.
    if (reporter.launch(version_, build_))
        deps_.logger.notice("previous session ended uncleanly — crash report queued");

    // The short circuit keeps builds without a custom server from recording launches in the guard
    // at all.
    if (deps_.isCustomServerBuild && handleUpdateCrashLoopGuard(AppVersionInfo{version_, buildNumber(build_)},
                                                                reporter.lastLaunchPreviousSession()))
        return true;

    if (deps_.subscribeSystemCrashes) {
        // The subscriber may call from another thread, so the lambda captures the queue and the
        // token, not the object. The crash is copied into the work, which runs after the callback
        // has returned.
        systemCrashes_ =
            deps_.subscribeSystemCrashes([&main = deps_.mainQueue, weak](const MetricKitCrash& crash) {
                onMainQueue(main, weak, [crash](UpdateCrashWiring& self) {
                    self.deps_.crashReporter->enqueueSystemCrash(crash);
                });
            });
    }

    // The value current now triggers nothing; each later change of the conjunction does once.
    auto changed = [&main = deps_.mainQueue, weak](const bool&) {
        onMainQueue(main, weak, [](UpdateCrashWiring& self) { self.crashReportsSettingChanged(); });
    };
    subscriptions_.push_back(deps_.settings.sendCrashReports().observe(changed));
    subscriptions_.push_back(deps_.serverDiagnosticsEnabled.observe(changed));

    // Draining starts once every callback it may need is in place.
    reporter.startDraining(drainInterval);
    return false;
}

// Records this launch and, when the guard no longer says proceed, tries to put the earlier version
// back. Only a completed rollback returns true; in every other case the current version keeps
// running and the launch continues.
bool UpdateCrashWiring::handleUpdateCrashLoopGuard(
    const AppVersionInfo& currentVersion,
    const std::optional<CrashReporter::SessionRecord>& previousSession) {
    UpdateCrashLoopGuardStore store(deps_.defaults);
    std::optional<AppVersionInfo> previousVersion;
    // Stays empty when there was no previous session, a fact the store is also told separately.
    if (previousSession)
        previousVersion = AppVersionInfo{previousSession->version, buildNumber(previousSession->build)};
    if (store.recordLaunch(currentVersion, previousSession.has_value(), previousVersion) ==
        UpdateCrashLoopGuard::Decision::proceed) {
        // The store is moved into the scheduled mark because that work outlives this function.
        scheduleUpdateHealthyMark(std::move(store), currentVersion, deps_.mainQueue);
        return false;
    }

    // A failed attempt leaves the tracking and the count as they are, so the next launch tries again.
    const UpdateCrashLoopRollback::Outcome outcome = rollBackCrashLoop(currentVersion);
    switch (outcome.kind) {
    case UpdateCrashLoopRollback::Outcome::Kind::rolledBack: {
        // Set whenever the kind is rolledBack; the other kinds must not read it.
        const AppVersionInfo& restored = *outcome.restored;
        deps_.logger.error("update crash-loop: rolling back to %{public}s", restored.displayValue());
        VelLog::error(VelLog::Category::system, "updateCrashLoopRollback",
                      {{"from", currentVersion.headerValue()},
                       {"to", restored.headerValue()},
                       {"permissionsReset", outcome.permissionsReset ? "true" : "false"}});
        // Ends this process through the normal quit once the new one is on its way.
        deps_.relauncher->relaunch(deps_.bundle.bundlePath());
        return true;
    }
    case UpdateCrashLoopRollback::Outcome::Kind::refused:
        deps_.logger.error("update crash-loop: kept copy refused — %{public}s", outcome.refusal);
        VelLog::error(VelLog::Category::system, "updateCrashLoopRollbackRefused",
                      {{"from", currentVersion.headerValue()}});
        return false;
    // Not logged, unlike a refusal: this also covers a setup that lacks the folders, the
    // signatures or the relauncher.
    case UpdateCrashLoopRollback::Outcome::Kind::unavailable:
        return false;
    }
    return false;
}

// Builds its own file system, swapper and signature checker for a single attempt and does not
// touch updateController_, so a rollback works before any controller exists.
UpdateCrashLoopRollback::Outcome UpdateCrashWiring::rollBackCrashLoop(const AppVersionInfo& currentVersion) {
    // Without the folders, the signatures or a way to restart there is nothing to roll back with.
    if (!deps_.folders || !deps_.codeSignatures || !deps_.relauncher)
        return UpdateCrashLoopRollback::Outcome::unavailable();
    LocalUpdateFileSystem files;
    BundleSwapper swapper(files, UpdatePaths::standard(*deps_.folders, deps_.isCustomServerBuild));
    SecuritySignatureChecker checker = SecuritySignatureChecker::live(*deps_.codeSignatures, deps_.bundle);
    // The standard defaults, where the shared health signal keeps its keys.
    const UpdateCrashLoopRollback rollback{
        .swapper = swapper,
        .signature = checker,
        .bundleID = deps_.bundle.bundleIdentifier().value_or("com.velnor.app"),
        .defaults = deps_.defaults,
        .health = UpdateHealthSignalStore(deps_.defaults),
    };
    return rollback.perform(currentVersion, deps_.bundle.bundlePath());
}

// The token is looked up when the work runs, not when it is posted. Lookup and use then both
// happen on the main queue, where the object lives, so it cannot vanish in between. It is static
// so that callers on other threads need not touch the object.
void UpdateCrashWiring::onMainQueue(Executor& main, Weak weak, std::function<void(UpdateCrashWiring&)> work) {
    main.post([weak = std::move(weak), work = std::move(work)] {
        if (UpdateCrashWiring* self = weak.get())
            work(*self);
    });
}

// Runs after a change of either input and acts only when their conjunction changes. With the
// setting on and the server flag going from false to true, the stored false becomes true and a
// drain starts; turning the setting off then purges the reports. If both are off and one is turned
// on, false equals false and nothing happens.
void UpdateCrashWiring::crashReportsSettingChanged() {
    const bool enabled = crashReportsAllowed();
    if (enabled == crashReportsEnabled_)
        return;
    crashReportsEnabled_ = enabled;
    deps_.diagnostics.setEnabled(enabled);
    if (enabled)
        spawn(deps_.mainQueue, drainReports(deps_.crashReporter));
    else
        deps_.crashReporter->purge();
}

// Takes the shared pointer by value, so the coroutine frame keeps the reporter alive until drain()
// finishes, even if the wiring goes first.
Task<void> UpdateCrashWiring::drainReports(std::shared_ptr<CrashReporter> reporter) {
    co_await reporter->drain();
}

// --- Updates ---

void UpdateCrashWiring::setupUpdates() {
    // Without a custom server no controller is made and updateController_ stays null, which is why
    // the menu and banner paths test it before use.
    assertOnMainQueue();
    if (!deps_.isCustomServerBuild)
        return;
    const Weak weak = self_.weak();
    UpdateController::Dependencies controllerDeps;
    controllerDeps.mainQueue = &deps_.mainQueue;
    controllerDeps.defaults = deps_.defaults;
    controllerDeps.feed = unowned(deps_.updateFeed);
    controllerDeps.diagnosticsSender = unowned(deps_.diagnosticsSender);
    if (deps_.http)
        controllerDeps.downloader =
            std::make_shared<URLSessionUpdateDownloader>(*deps_.http, deps_.temporaryFolder, true);
    // A member and not a local, because the extractor is built on a reference to it and is used
    // long after this function returns.
    childProcesses_ = std::make_unique<PosixChildProcesses>();
    controllerDeps.extractor = std::make_shared<SystemArchiveExtractor>(
        *childProcesses_,
        SystemArchiveExtractor::Tools{.archiveTool =
                                          deps_.bundle.bundlePath() / "Contents" / "MacOS" / archiveToolName},
        deps_.temporaryFolder, true);
    if (deps_.codeSignatures) {
        auto checker = std::make_shared<SecuritySignatureChecker>(
            SecuritySignatureChecker::live(*deps_.codeSignatures, deps_.bundle));
        // Copies the shared pointer before the next line moves it away; in the other order the
        // lambda would capture a null checker. Both uses share one checker.
        controllerDeps.runningIsAdHoc = [checker] { return checker->runningIsAdHocOnce(); };
        controllerDeps.signature = std::move(checker);
    }
    controllerDeps.fileSystem = std::make_shared<LocalUpdateFileSystem>();
    if (deps_.folders) {
        controllerDeps.paths = UpdatePaths::standard(*deps_.folders, true);
        controllerDeps.homeDirectory = deps_.folders->home();
    }
    controllerDeps.relauncher = unowned(deps_.relauncher);
    // The standard defaults, where the shared store keeps the same keys.
    controllerDeps.health = std::make_shared<UpdateHealthSignalStore>(deps_.defaults);
    controllerDeps.current = AppVersionInfo::of(deps_.bundle);
    controllerDeps.currentBundle = deps_.bundle.bundlePath();
    controllerDeps.bundleID = deps_.bundle.bundleIdentifier().value_or("com.velnor.app");
    controllerDeps.serverURL = [weak]() -> std::optional<std::string> {
        UpdateCrashWiring* self = weak.get();
        if (!self)
            return std::nullopt;
        // The text is parsed only as a check. The setting is passed on as written, and one that
        // does not parse counts as no server.
        std::string text = self->deps_.settings.serverURL().get();
        if (!Url::parse(text))
            return std::nullopt;
        return text;
    };
    // Binds the clock itself rather than the wiring, so no token is needed. The diagnostics and
    // session callbacks below do the same with their objects.
    controllerDeps.now = [&clock = deps_.mainQueue.clock()] { return clock.now(); };
    controllerDeps.diagnosticsAllowed = [&diagnostics = deps_.diagnostics] {
        return diagnostics.isEnabled();
    };
    controllerDeps.reportError = [weak](ClientErrorCode code, const std::string& message,
                                        const UpdateController::ReportContext& context) {
        // The result tells the controller whether the report was queued: false when the wiring is
        // gone, diagnostics are off or the reporter declines it.
        UpdateCrashWiring* self = weak.get();
        return self && self->deps_.diagnostics.isEnabled() &&
               self->deps_.crashReporter->reportErrorQueued(code, message, context);
    };
    // A missing hook counts as no call, and likewise below as no uploads, so leaving one out never
    // holds an update back.
    controllerDeps.callDetected = [weak] {
        UpdateCrashWiring* self = weak.get();
        return self && self->deps_.hasActiveCall && self->deps_.hasActiveCall();
    };
    controllerDeps.uploadsInFlight = [weak] {
        UpdateCrashWiring* self = weak.get();
        return self && self->deps_.isDrainingQueues && self->deps_.isDrainingQueues();
    };
    controllerDeps.screenLocked = [&session = deps_.session] { return session.isScreenLocked(); };
    controllerDeps.idleSeconds = [&session = deps_.session] { return session.idleSeconds(); };
    controllerDeps.recheckTimeout = std::chrono::seconds(4);
    controllerDeps.pinsToServer = true;

    // A supplied factory receives the same dependencies as the standard controller. They are
    // moved, so controllerDeps must not be read after this.
    updateController_ = deps_.makeUpdateController
                            ? deps_.makeUpdateController(std::move(controllerDeps))
                            : std::make_unique<UpdateController>(std::move(controllerDeps));
    UpdateController& controller = *updateController_;
    controller.notifier = &updateBanners_;
    controller.isBusy = [weak] {
        UpdateCrashWiring* self = weak.get();
        // Answers busy when the wiring is gone, the opposite of the callbacks above, so no install
        // begins on the strength of a missing owner.
        return !self || self->isBusyForUpdate();
    };

    // One generic lambda serves three observables with different value types. The value is
    // ignored, as refreshUpdateMenu() reads the whole state afresh.
    auto refresh = [this](const auto&) { refreshUpdateMenu(); };
    subscriptions_.push_back(controller.assessment().observe(refresh));
    subscriptions_.push_back(controller.phase().observe(refresh));
    subscriptions_.push_back(controller.installWhenIdle().observe(refresh));
    // Observing reports only later changes, so the menu's first state has to be set by hand.
    refreshUpdateMenu();

    if (deps_.observeDictationBusy)
        subscriptions_.push_back(deps_.observeDictationBusy([weak] {
            // The state itself is not passed on; the controller is just told that its isBusy
            // answer may have changed.
            if (UpdateCrashWiring* self = weak.get(); self && self->updateController_)
                self->updateController_->busyStateChanged();
        }));

    if (deps_.bannerActions) {
        // The banners answer on the notification centre's thread.
        Executor& main = deps_.mainQueue;
        // A banner click installs without the alert that the menu item shows first. The work is
        // posted before the coroutine is spawned, so the object is first touched on the main
        // queue.
        deps_.bannerActions->onUpdateNow.set([&main, weak] {
            onMainQueue(main, weak, [weak](UpdateCrashWiring& self) {
                spawn(self.deps_.mainQueue, installUpdate(weak));
            });
        });
        deps_.bannerActions->onRollbackNow.set([&main, weak] {
            onMainQueue(main, weak,
                        [weak](UpdateCrashWiring& self) { spawn(self.deps_.mainQueue, rollback(weak)); });
        });
        deps_.bannerActions->onUpdateLater.set([&main, weak] {
            onMainQueue(main, weak, [](UpdateCrashWiring& self) {
                // Only logs; nothing in the controller changes here.
                if (self.updateController_)
                    self.deps_.logger.notice("update banner snoozed 24h by the user");
            });
        });
    }

    // Last, so the notifier, the busy check and the observers are in place before the controller
    // does anything.
    controller.start();
}

// One reason is enough to be busy, and a missing hook counts as idle. The final test takes any job
// in the processing list as work, without looking at its state.
bool UpdateCrashWiring::isBusyForUpdate() {
    MeetingCoordinator& coordinator = deps_.coordinator();
    if (coordinator.state().get().isRecording())
        return true;
    if (deps_.isDictationRecording && deps_.isDictationRecording())
        return true;
    if (deps_.isProcessingClips && deps_.isProcessingClips())
        return true;
    if (deps_.hasActiveCall && deps_.hasActiveCall())
        return true;
    return !coordinator.processingQueue().jobs().get().empty();
}

std::optional<UpdateOffer> UpdateCrashWiring::currentOffer() const {
    if (!updateController_)
        return std::nullopt;
    // Empty until a first assessment exists, and also when the assessed status carries no offer.
    const auto assessment = updateController_->assessment().get();
    return assessment ? assessment->status.offer() : std::nullopt;
}

void UpdateCrashWiring::refreshUpdateMenu() {
    assertOnMainQueue();
    if (!updateController_ || !deps_.updateMenuItem)
        return;
    if (const auto offer = currentOffer()) {
        const std::string& version = offer->version.version;
        // The order sets the priority: an install waiting for idle hides the mandatory wording. A
        // mandatory 2.1 that is already waiting reads "Обновление 2.1 — после записи", without the
        // "Важное" title.
        if (updateController_->installWhenIdle().get())
            deps_.updateMenuItem->setTitle("Обновление " + version + " — после записи");
        else if (offer->mandatory)
            deps_.updateMenuItem->setTitle("⬆ Важное обновление " + version + "…");
        else
            deps_.updateMenuItem->setTitle("⬆ Доступна версия " + version + "…");
        deps_.updateMenuItem->setHidden(false);
    } else {
        deps_.updateMenuItem->setHidden(true);
    }

    // Decided apart from the offer, so both items can be visible at once.
    if (!deps_.rollbackMenuItem)
        return;
    const auto rollbackVersion = updateController_->rollbackOption().version();
    // A recommendation alone is not enough: without a version to go back to, the item stays
    // hidden.
    if (updateController_->rollbackRecommended() && rollbackVersion) {
        deps_.rollbackMenuItem->setTitle("⚠ Версия отозвана — откатить на " + rollbackVersion->version + "…");
        deps_.rollbackMenuItem->setHidden(false);
    } else {
        deps_.rollbackMenuItem->setHidden(true);
    }
}

void UpdateCrashWiring::updateFromMenu() {
    assertOnMainQueue();
    // The menu may be stale by the time it is clicked, so the offer is read again and a vanished
    // one ends the action quietly.
    auto offer = currentOffer();
    if (!offer)
        return;
    spawn(deps_.mainQueue, presentUpdate(self_.weak(), std::move(*offer)));
}

void UpdateCrashWiring::rollbackFromMenu() {
    assertOnMainQueue();
    if (!updateController_)
        return;
    // Needs only a version to return to; whether a rollback is recommended decides the menu item's
    // visibility, not this.
    auto version = updateController_->rollbackOption().version();
    if (!version)
        return;
    spawn(deps_.mainQueue, presentRollback(self_.weak(), std::move(version->version)));
}

// Weak token and offer are taken by value, so they live in the coroutine frame while the alert is
// open and the text keeps the version that was clicked.
Task<void> UpdateCrashWiring::presentUpdate(Weak weak, UpdateOffer offer) {
    UpdateCrashWiring* self = weak.get();
    if (!self || !self->updateController_)
        co_return;
    if (self->deps_.activate)
        self->deps_.activate();
    const std::size_t answer = co_await self->deps_.alerts.present(
        updateAlert(offer, self->updateController_->permissionsWarning()));
    // Passes the token on instead of using self, which may be dangling after the wait. The offer
    // is not passed: the controller installs what it holds at that moment.
    if (answer == 0)
        co_await installUpdate(weak);
}

Task<void> UpdateCrashWiring::presentRollback(Weak weak, std::string version) {
    UpdateCrashWiring* self = weak.get();
    if (!self || !self->updateController_)
        co_return;
    if (self->deps_.activate)
        self->deps_.activate();
    const std::size_t answer = co_await self->deps_.alerts.present(
        rollbackAlert(version, self->updateController_->rollbackPermissionsWarning()));
    // Any other answer leaves the current version in place. As with the update, the token is
    // checked afresh inside rollback().
    if (answer == 0)
        co_await rollback(weak);
}

// Shared by the banner and the confirmed alert, so it makes its own checks: either the wiring or
// its controller may be missing by the time it runs.
Task<void> UpdateCrashWiring::installUpdate(Weak weak) {
    UpdateCrashWiring* self = weak.get();
    if (!self || !self->updateController_)
        co_return;
    co_await self->updateController_->installUpdate();
}

Task<void> UpdateCrashWiring::rollback(Weak weak) {
    UpdateCrashWiring* self = weak.get();
    if (!self || !self->updateController_)
        co_return;
    co_await self->updateController_->rollback(false);
}

} // namespace velnor

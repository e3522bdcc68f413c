/*
 * Starts, stops and pauses meeting recordings, and tells the user why one cannot start.
 * toggleRecording filters each request by shortcut probe, start conditions and debounce, then
 * spawns startOrStop, which calls the coordinator and passes a failure to the log, the shell and
 * an alert. canRecord gives the yes or no, while recordBlockReason names the first obstacle, from
 * which notifyRecordBlocked chooses what to show. Coroutines can outlive the object, so they take
 * a weak token before suspending and look it up again before using the object afterwards.
 */
#include "App/Shell/RecordCommands.hpp"

#include "App/Meeting/MeetingCoordinator.hpp"
#include "App/Meeting/RecordingError.hpp"
#include "App/Shell/AlertPresenter.hpp"
#include "Detection/CallSessionPolicy.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Support/Async.hpp"
#include "Support/Error.hpp"

#include <utility>
#include <vector>

namespace velnor {

namespace {

std::string_view kindName(RecordBlockReason::Kind kind) {
    using Kind = RecordBlockReason::Kind;
    // With no default label, a compiler can warn when a new kind is not named here; the return
    // after the switch covers values outside the enumeration.
    switch (kind) {
    case Kind::serverUnconfirmed:
        return "serverUnconfirmed";
    case Kind::checkingPairing:
        return "checkingPairing";
    case Kind::keychainUnavailable:
        return "keychainUnavailable";
    case Kind::nameMissing:
        return "nameMissing";
    case Kind::notPaired:
        return "notPaired";
    case Kind::modelMissing:
        return "modelMissing";
    case Kind::serverOffline:
        return "serverOffline";
    case Kind::none:
        return "none";
    }
    return "none";
}

// Alerts are built outside the coroutines: GCC 12 miscompiles braced lists in a coroutine frame.
Alert warningAlert(std::string message, std::string text, std::vector<std::string> buttons) {
    // The order of the buttons matters: callers compare the answer with 0, the first button, and
    // take anything else as the second choice.
    return {Alert::Style::warning, std::move(message), std::move(text), std::move(buttons)};
}

// The first button gives up the recording and opens the permissions window; the second starts one
// with the microphone alone. Swapping them would swap those outcomes in
// startRecordingAskingAboutSystemAudio.
Alert systemAudioAlert() {
    return warningAlert("Не будет записан звук собеседников",
                        "У Velnor нет разрешения «Запись системного звука»: в записи будет только ваш голос. "
                        "Выдайте разрешение в окне «Разрешения» — или запишите только микрофон.",
                        {"Открыть «Разрешения»", "Записать только микрофон"});
}

Alert requiresPairingAlert() {
    return warningAlert("Требуется привязка",
                        "Сервер не принимает привязку этого Mac. Нажмите кнопку ниже, чтобы заново пройти "
                        "привязку через 6-значный код.",
                        {"Открыть мастер настройки", "Отмена"});
}

Alert keychainAlert(const std::string& storeName) {
    return warningAlert(
        "Нет доступа к " + storeName,
        "Velnor не смог прочитать ключ привязки — запись заблокирована. Привязка не потеряна. "
        "Нажмите «Повторить»; если macOS покажет окно Связки ключей — разрешите доступ.",
        {"Повторить", "Отмена"});
}

Alert modelMissingAlert() {
    return warningAlert(
        "Модель распознавания не найдена",
        "Файлы GigaAM должны быть внутри приложения. Переустановите Velnor с сервера организации.", {"OK"});
}

Alert microphoneAlert() {
    return warningAlert(
        "Нет доступа к микрофону",
        "Разрешите Velnor доступ к микрофону в Системных настройках → Конфиденциальность → Микрофон.",
        {"Системные настройки", "Отмена"});
}

Alert recordingErrorAlert(std::string description) {
    return warningAlert("Ошибка записи", std::move(description), {"ОК"});
}

} // namespace

std::string toString(const RecordBlockReason& reason) {
    std::string text(kindName(reason.kind));
    // This kind alone carries a server state, which is added in brackets; the others are written
    // as the bare name.
    if (reason.kind == RecordBlockReason::Kind::serverUnconfirmed)
        text += "(" + std::string(toString(reason.server)) + ")";
    return text;
}

RecordCommands::RecordCommands(Dependencies dependencies)
    : deps_(std::move(dependencies)) {}

RecordBlockReason RecordCommands::recordBlockReason(const Inputs& inputs) {
    using Kind = RecordBlockReason::Kind;
    // The first match wins, so the order decides what the user is told. The two token states come
    // before the pairing test, so a key that could not be read, or has not been read yet, is not
    // reported as a missing pairing.
    if (inputs.tokenState.kind == DeviceTokenState::Kind::unavailable)
        return RecordBlockReason::of(Kind::keychainUnavailable);
    if (inputs.tokenState.kind == DeviceTokenState::Kind::unknown)
        return RecordBlockReason::of(Kind::checkingPairing);
    // With both a blank name and no pairing the answer is nameMissing, because this test comes
    // first.
    if (SettingsManager::isBlankUserName(inputs.userName))
        return RecordBlockReason::of(Kind::nameMissing);
    if (!inputs.isPaired)
        return RecordBlockReason::of(Kind::notPaired);
    if (!inputs.modelReady)
        return RecordBlockReason::of(Kind::modelMissing);
    return serverGate(inputs.reachability, inputs.hasAttemptedPoll);
}

RecordBlockReason RecordCommands::serverGate(ServerReachability reachability, bool answerKnown) {
    switch (reachability) {
    case ServerReachability::online:
        return RecordBlockReason::of(RecordBlockReason::Kind::none);
    case ServerReachability::network:
        // A network failure counts only once a poll has been attempted: network with false gives
        // none, network with true gives serverOffline.
        return RecordBlockReason::of(answerKnown ? RecordBlockReason::Kind::serverOffline
                                                 : RecordBlockReason::Kind::none);
    case ServerReachability::requiresPairing:
        return RecordBlockReason::serverUnconfirmed(ServerReachability::requiresPairing);
    }
    return RecordBlockReason::of(RecordBlockReason::Kind::none);
}

bool RecordCommands::canRecord(const Inputs& inputs) {
    // Looser than recordBlockReason: the token state and an offline server are not looked at, so a
    // paired, named user with the model ready may record offline. Whenever this says no,
    // recordBlockReason finds a kind other than none or serverOffline, so a refused start has
    // something to explain.
    const bool ready = !SettingsManager::isBlankUserName(inputs.userName) && inputs.isPaired;
    return ready && inputs.modelReady && inputs.reachability != ServerReachability::requiresPairing;
}

std::string RecordCommands::tokenStoreName(bool customerEdition) {
    // Both names are in the dative, because keychainAlert and blockText put them straight after "к
    // ".
    return customerEdition ? "ключу привязки" : "Связке ключей";
}

std::optional<std::string> RecordCommands::blockText(const RecordBlockReason& reason, bool customerEdition) {
    using Kind = RecordBlockReason::Kind;
    switch (reason.kind) {
    case Kind::serverUnconfirmed:
        // Shares its wording with a missing name or pairing; any other server state gives no text.
        if (reason.server == ServerReachability::requiresPairing)
            return "устройство не привязано";
        return std::nullopt;
    case Kind::nameMissing:
    case Kind::notPaired:
        return "устройство не привязано";
    case Kind::checkingPairing:
        return "привязка ещё проверяется";
    case Kind::keychainUnavailable:
        return "нет доступа к " + tokenStoreName(customerEdition);
    case Kind::modelMissing:
        return "модель не загружена";
    // An offline server does not stop a recording, so it gets no text, just like none.
    case Kind::serverOffline:
    case Kind::none:
        return std::nullopt;
    }
    return std::nullopt;
}

RecordCommands::Inputs RecordCommands::inputs() const {
    // Without a reachability callback the server counts as unreachable, and without a poll
    // callback as not yet polled. Together these make serverGate answer none, so a host that
    // supplies neither is not held back by the server.
    return {.tokenState = deps_.settings.deviceTokenState().get(),
            .userName = deps_.settings.userName().get(),
            .isPaired = deps_.settings.isPaired().get(),
            .modelReady = deps_.coordinator().isMeetingModelReady(),
            .reachability = deps_.reachability ? deps_.reachability() : ServerReachability::network,
            .hasAttemptedPoll = deps_.hasAttemptedPoll && deps_.hasAttemptedPoll()};
}

std::optional<std::string> RecordCommands::recordBlockReasonText() const {
    return blockText(recordBlockReason(), deps_.customerEdition);
}

bool RecordCommands::isMeetingRecording() const {
    return deps_.coordinator().state().get().isRecording();
}

bool RecordCommands::isProbing() const {
    return deps_.shell.isProbingShortcut && deps_.shell.isProbingShortcut();
}

void RecordCommands::activate() const {
    if (deps_.shell.activate)
        deps_.shell.activate();
}

void RecordCommands::toggleRecording() {
    const bool recording = isMeetingRecording();
    // A probe holds back only a start; a running recording can still be stopped while the probe is
    // on.
    if (isProbing() && !recording) {
        deps_.logger.notice("toggleRecording: ignored — shortcut probe running");
        return;
    }
    // The conditions apply to starting alone, so a recording can be stopped even if the pairing or
    // the model has been lost meanwhile.
    if (!recording && !canRecord()) {
        const RecordBlockReason reason = recordBlockReason();
        deps_.logger.notice("toggleRecording blocked — %{public}s", toString(reason));
        // Returns before the debounce stamp is set, so a refused request does not hold back the
        // next one.
        spawn(deps_.mainQueue, presentBlocked(self_.weak(), reason));
        return;
    }
    const Date now = deps_.clock.now();
    // Measured from the last accepted request. With the 200 ms named in the log, requests at 0,
    // 150 and 250 ms give accepted, dropped, accepted: the dropped one does not move the stamp.
    if (lastToggleAt_ && now - *lastToggleAt_ < debounce) {
        deps_.logger.notice("toggleRecording: debounced (<200ms since last fire)");
        return;
    }
    lastToggleAt_ = now;
    spawn(deps_.mainQueue, startOrStop(self_.weak()));
}

Task<void> RecordCommands::startOrStop(Weak weak) {
    RecordCommands* self = weak.get();
    if (!self)
        co_return;
    // The error is carried out of the handler because C++ does not allow co_await inside a catch
    // block, and the alert below has to be awaited.
    std::exception_ptr failure;
    try {
        MeetingCoordinator& coordinator = self->deps_.coordinator();
        // A start still under way counts as running, so a second request during a slow start means
        // stop rather than another start.
        if (coordinator.state().get().isRecording() || coordinator.isStartingRecording()) {
            // A stop during a slow start is deferred by the coordinator until the start settles.
            co_await coordinator.stopRecording("manual");
        } else {
            const bool started = co_await self->startRecordingAskingAboutSystemAudio();
            self = weak.get();
            // False means the user chose not to record without system audio, so the call session
            // is not told of a start.
            if (started && self)
                self->deps_.callSession.recordingStarted(CallSessionPolicy::RecordingOrigin::manualStart());
        }
    } catch (...) {
        failure = std::current_exception();
    }
    self = weak.get();
    // A failure from either branch above arrives here. The shell is told first, so its own display
    // does not wait for the user to close the alert.
    if (failure && self) {
        self->failedStart(failure);
        co_await self->showRecordingBlockedAlert(failure);
    }
}

void RecordCommands::failedStart(const std::exception_ptr& error) {
    const std::string description = userDescription(error, "неизвестная ошибка");
    // The description is an argument, never the format.
    systemLogLine("Velnor error: " + description);
    if (deps_.shell.showStartFailure)
        deps_.shell.showStartFailure(description);
}

void RecordCommands::togglePause() {
    // Unlike toggleRecording, a probe blocks this even during a recording.
    if (!isMeetingRecording() || isProbing())
        return;
    const Date now = deps_.clock.now();
    if (lastPauseToggleAt_ && now - *lastPauseToggleAt_ < debounce) {
        deps_.logger.notice("togglePause: debounced (<200ms since last fire)");
        return;
    }
    // The debounce catches quick repeats, this flag the slow toggles: if one request takes 500 ms,
    // another at 300 ms passes the debounce but is ignored here.
    if (pauseToggleInFlight_) {
        deps_.logger.notice("togglePause: previous toggle still running — ignored");
        return;
    }
    lastPauseToggleAt_ = now;
    // Raised before the spawn, so a request arriving before the coroutine finishes, or even
    // begins, already sees it.
    pauseToggleInFlight_ = true;
    spawn(deps_.mainQueue, runPauseToggle(self_.weak()));
}

Task<void> RecordCommands::runPauseToggle(Weak weak) {
    RecordCommands* self = weak.get();
    // The flag needs no lowering here, as it went away with the object.
    if (!self)
        co_return;
    try {
        co_await self->deps_.coordinator().togglePause();
    } catch (...) {
        // The coordinator shows its own failures; the flag must come down all the same.
    }
    if ((self = weak.get()))
        self->pauseToggleInFlight_ = false;
}

Task<bool> RecordCommands::startRecordingAskingAboutSystemAudio() {
    // Taken before the first suspension, while the object is certain to exist; after the awaits
    // only this token may be used to reach it.
    Weak weak = self_.weak();
    bool systemAudioDenied = false;
    try {
        co_return co_await deps_.coordinator().startRecording(SystemAudioStartMode::withSystemAudio);
    } catch (const RecordingError& error) {
        // Other errors go on to startOrStop, which reports them. Only denied system audio becomes
        // a question to the user.
        if (error.kind() != RecordingError::Kind::systemAudioDenied)
            throw;
        systemAudioDenied = true;
    }
    RecordCommands* self = weak.get();
    if (!systemAudioDenied || !self)
        co_return false;
    // Asks for a re-read before the question appears, since the failed start has just shown that
    // system audio is denied.
    if (self->deps_.shell.refreshPermissions)
        self->deps_.shell.refreshPermissions();
    self->activate();
    const std::size_t answer = co_await self->deps_.alerts.present(systemAudioAlert());
    if (!(self = weak.get()))
        co_return false;
    // Opening the permissions window ends this attempt; recording then takes a new request.
    if (answer == 0) {
        if (self->deps_.shell.openPermissionsWindow)
            self->deps_.shell.openPermissionsWindow();
        co_return false;
    }
    VelLog::info(VelLog::Category::capture, "recordMicrophoneOnlyChosen");
    // Outside the try block, so a failure of this second attempt goes to startOrStop and the
    // question is not asked again.
    co_return co_await self->deps_.coordinator().startRecording(SystemAudioStartMode::microphoneOnly);
}

Task<void> RecordCommands::presentBlocked(Weak weak, RecordBlockReason reason) {
    // notifyRecordBlocked is a member coroutine and uses the object at once, so the token is
    // checked before entering it.
    if (RecordCommands* self = weak.get())
        co_await self->notifyRecordBlocked(reason);
}

Task<void> RecordCommands::notifyRecordBlocked(RecordBlockReason reason) {
    using Kind = RecordBlockReason::Kind;
    Weak weak = self_.weak();
    switch (reason.kind) {
    // Nothing is shown for a check still running, an offline server or no obstacle.
    case Kind::checkingPairing:
    case Kind::serverOffline:
    case Kind::none:
        co_return;
    case Kind::serverUnconfirmed: {
        if (reason.server != ServerReachability::requiresPairing)
            co_return;
        activate();
        const std::size_t answer = co_await deps_.alerts.present(requiresPairingAlert());
        RecordCommands* self = weak.get();
        // The user may answer long after the question appeared, so the object is looked up again
        // before its callback is used.
        if (answer == 0 && self && self->deps_.shell.requestReauthorization)
            self->deps_.shell.requestReauthorization();
        co_return;
    }
    case Kind::keychainUnavailable: {
        activate();
        const std::size_t answer =
            co_await deps_.alerts.present(keychainAlert(tokenStoreName(deps_.customerEdition)));
        RecordCommands* self = weak.get();
        // Only asks the shell to read the key again; the recording is not started from here, so
        // the user has to request it once more.
        if (answer == 0 && self && self->deps_.shell.retryKeychainAccess)
            self->deps_.shell.retryKeychainAccess();
        co_return;
    }
    case Kind::nameMissing:
    case Kind::notPaired:
        activate();
        // The argument tells the two cases apart: true for a missing pairing, false for a missing
        // name.
        if (deps_.shell.notifySetupRequired)
            deps_.shell.notifySetupRequired(reason.kind == Kind::notPaired);
        co_return;
    case Kind::modelMissing:
        activate();
        // The single button leaves nothing to choose, so the answer is dropped.
        co_await deps_.alerts.present(modelMissingAlert());
        co_return;
    }
}

Task<void> RecordCommands::showRecordingBlockedAlert(std::exception_ptr error) {
    activate();
    bool modelMissing = false;
    try {
        // An exception_ptr does not reveal its type, so the error is thrown again and caught here
        // just to learn its kind. Errors of other types leave modelMissing false.
        std::rethrow_exception(error);
    } catch (const RecordingError& recordingError) {
        modelMissing = recordingError.kind() == RecordingError::Kind::modelMissing;
    } catch (...) {
    }
    if (modelMissing) {
        // Uses the same alert as a start refused beforehand, so a missing model reads alike
        // whether it is found before or during the start.
        co_await notifyRecordBlocked(RecordBlockReason::of(RecordBlockReason::Kind::modelMissing));
        co_return;
    }
    Weak weak = self_.weak();
    // Asked whatever the error was: if the microphone is denied, the user gets the way to its
    // settings instead of the error's own description.
    if (deps_.shell.microphoneDenied && deps_.shell.microphoneDenied()) {
        const std::size_t answer = co_await deps_.alerts.present(microphoneAlert());
        RecordCommands* self = weak.get();
        if (answer == 0 && self && self->deps_.shell.openMicrophoneSettings)
            self->deps_.shell.openMicrophoneSettings();
        co_return;
    }
    // Last resort, reached when neither the model nor the microphone explains the failure.
    co_await deps_.alerts.present(recordingErrorAlert(userDescription(error, "неизвестная ошибка")));
}

} // namespace velnor

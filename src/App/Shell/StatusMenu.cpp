/*
 * Turns the coordinator's recording state, job queue and last failure, plus pairing and server
 * reachability, into the status item's icon, tooltip and badge and the menu's titles and
 * visibility. Observers post each change to the main queue; stateChanged and pairingChanged react
 * there and go through updateUI, which gathers the inputs, lets the pure render decide what to
 * show and has apply write it. buildMenu belongs before observeState, because rows that do not
 * exist yet are skipped and the first rendering would reach only the status item. While recording,
 * a self-renewing timer rewrites the status line between renderings. The last failure, dead
 * letters and dictation history have their own update paths outside render.
 */
#include "App/Shell/StatusMenu.hpp"

#include "App/Shell/AlertPresenter.hpp"
#include "App/Shell/MyTranscriptsMenu.hpp"
#include "Detection/CallSessionPolicy.hpp"
#include "Platform/Pasteboard.hpp"
#include "Platform/StatusItem.hpp"
#include "Services/Notifications/NotificationPosting.hpp"
#include "Services/Power/SleepBlocker.hpp"
#include "Services/Processing/ProcessingQueue.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Services/Shortcuts/HotKeyManager.hpp"
#include "Support/Async.hpp"
#include "Support/Text.hpp"
#include "Views/MenuBarIcon.hpp"

#include <cstdio>
#include <utility>

namespace velnor {

namespace {

using Kind = RecordBlockReason::Kind;

// Cut to `limit` user-perceived characters and "…" when longer.
std::string shortened(const std::string& text, std::size_t limit) {
    // Counted in whole user-perceived characters so that a combined character or emoji is never
    // split. With a limit of 44, a text of 44 stays as it is and one of 45 becomes its first 44
    // plus the ellipsis, 45 in all.
    if (text::graphemeCount(text) <= limit)
        return text;
    return text::graphemePrefix(text, limit) + "…";
}

VectorImage iconImage(StatusMenu::Icon icon) {
    constexpr double size = MenuBarIcon::statusBarSize;
    switch (icon) {
    case StatusMenu::Icon::idle:
        return MenuBarIcon::idle(size);
    case StatusMenu::Icon::error:
        return MenuBarIcon::error(size);
    case StatusMenu::Icon::processing:
        return MenuBarIcon::processing(size);
    case StatusMenu::Icon::paused:
        return MenuBarIcon::paused(size);
    case StatusMenu::Icon::recording:
        return MenuBarIcon::recording(size);
    }
    // Reached only by a value outside the enumeration. The switch has no default label, so a
    // compiler can still warn when a new icon is left unhandled.
    return MenuBarIcon::idle(size);
}

// The action starts empty and buildMenu attaches one later, which lets makeItems stay static. A
// hidden row already has its place in the menu, so showing it later takes only setHidden.
std::shared_ptr<MenuItem> row(std::string identifier, std::string title, bool hidden,
                              std::optional<KeyEquivalent> key = std::nullopt) {
    auto item = MenuItem::make(std::move(title), {}, std::move(key));
    item->setIdentifier(std::move(identifier));
    item->setHidden(hidden);
    return item;
}

Alert lastFailureAlert(std::string failure) {
    return {Alert::Style::warning, "Последний сбой", std::move(failure), {"Понятно"}};
}

} // namespace

StatusMenu::StatusMenu(Dependencies dependencies)
    : deps_(std::move(dependencies)) {}

// The menu is held by shared_ptr and another holder may keep it longer than this object, so its
// opening callback is taken off here.
StatusMenu::~StatusMenu() {
    timer_.cancel();
    if (items_.menu)
        items_.menu->setOnWillOpen({});
}

// --- Pure parts ---

std::string StatusMenu::headerTitle(const std::optional<std::string>& serverLabel) {
    const std::string label = serverLabel ? text::trimmed(*serverLabel) : std::string();
    return label.empty() ? "Velnor" : "Velnor — " + label;
}

// An empty result means the reason has nothing to say, and render then falls back to the
// processing work or the header title. isProblem picks the icon and action decides whether the row
// can be clicked; the two are independent.
std::optional<StatusMenu::StatusLine> StatusMenu::statusLine(const RecordBlockReason& reason,
                                                             bool customerEdition) {
    const std::string store = RecordCommands::tokenStoreName(customerEdition);
    switch (reason.kind) {
    case Kind::serverUnconfirmed:
        // An unconfirmed server is split by its reachability: requiresPairing asks for pairing,
        // network leaves the switch and shares the offline line at the end, and any other value
        // shows no line.
        if (reason.server == ServerReachability::requiresPairing)
            return StatusLine{"Требуется привязка", "Velnor — требуется привязка", true,
                              StatusLineAction::openPairing};
        if (reason.server == ServerReachability::network)
            break;
        return std::nullopt;
    case Kind::checkingPairing:
        return StatusLine{"Проверяем привязку…", "Velnor — проверяем привязку", false, std::nullopt};
    case Kind::keychainUnavailable:
        return StatusLine{"Нет доступа к " + store + " — повторить", "Velnor — нет доступа к " + store, true,
                          StatusLineAction::retryKeychain};
    case Kind::nameMissing:
        return StatusLine{"Укажите имя: Настройки → Общие", "Velnor — укажите имя в Настройках", true,
                          StatusLineAction::openSettings};
    case Kind::notPaired:
        return StatusLine{"Требуется привязка: откройте настройку", "Velnor — требуется привязка", true,
                          StatusLineAction::openPairing};
    // The one problem without an action: the error icon appears, but the row cannot be clicked.
    case Kind::modelMissing:
        return StatusLine{std::string(MeetingCoordinator::modelMissingText),
                          "Velnor — не найдены файлы модели", true, std::nullopt};
    case Kind::serverOffline:
        break;
    case Kind::none:
        return std::nullopt;
    }
    // Shared by serverOffline and by serverUnconfirmed with a network failure. It is not marked as
    // a problem, so the idle icon stays.
    return StatusLine{"Сервер недоступен — отправим позже",
                      "Velnor — сервер недоступен, записи отправим позже", false, std::nullopt};
}

std::optional<std::string> StatusMenu::queueLabel(const std::vector<ProcessingJob>& jobs) {
    if (jobs.empty())
        return std::nullopt;
    return jobs.front().statusText();
}

// The label describes the front job only, while the count covers the whole queue: three jobs whose
// first says "X" give " · X (3)".
std::string StatusMenu::queueSuffix(const std::vector<ProcessingJob>& jobs) {
    const auto label = queueLabel(jobs);
    return label ? " · " + *label + " (" + std::to_string(jobs.size()) + ")" : std::string();
}

std::string StatusMenu::recordingTitle(double recordedSeconds, bool paused, std::string_view queueSuffix) {
    // Zero, negative and NaN inputs all fail the comparison and become 0; fractions are cut, not
    // rounded. 3725.9 becomes 3725, shown as 62:05.
    const long seconds = recordedSeconds > 0 ? static_cast<long>(recordedSeconds) : 0;
    char clock[32];
    // The 2 is a minimum width, so from 100 minutes on the field grows: 6000 seconds print as
    // 100:00. The buffer has room for the longest minutes a long can give.
    std::snprintf(clock, sizeof clock, "%02ld:%02ld", seconds / 60, seconds % 60);
    std::string title = "Запись ";
    title += clock;
    if (paused)
        title += " · пауза";
    title += queueSuffix;
    return title;
}

// A missing title is also the signal for refreshDeadLetterItem to hide the row.
std::optional<std::string> StatusMenu::deadLetterMenuTitle(long count) {
    if (count < 1)
        return std::nullopt;
    return "⚠ Не отправлено записей: " + std::to_string(count) + " — повторить отправку";
}

std::string StatusMenu::lastFailureTitle(const std::string& failure) {
    // The limit applies to the failure text alone; the words around it come on top.
    // showLastFailure presents the uncut text.
    return "⚠ Последний сбой: " + shortened(failure, failureTitleLimit) + " — Показать";
}

// Works from its inputs alone, without touching rows or services. Each case sets only what differs
// from the defaults of Rendering, so error and idle hide the pause row and stop the timer without
// saying so.
StatusMenu::Rendering StatusMenu::render(const RenderInputs& in) {
    Rendering out;
    const auto label = queueLabel(in.jobs);
    out.queueSuffix = queueSuffix(in.jobs);
    out.recordTitle = "Начать запись";
    switch (in.state.kind) {
    case State::Kind::error:
        out.icon = Icon::error;
        out.statusTitle = "Ошибка: " + in.state.message;
        // Leaves with the tooltip unset, so the previous one stays, and with the record row
        // enabled by default, so a new start can be tried from the error state.
        return out;
    case State::Kind::idle:
        // A block reason outranks the processing work.
        if (const auto line = statusLine(in.blockReason, in.customerEdition)) {
            out.icon = line->isProblem ? Icon::error : Icon::idle;
            out.tooltip = line->tooltip;
            out.statusTitle = line->text;
            // Follows the action, not isProblem: a missing model gives the error icon on a row
            // that cannot be clicked.
            out.statusLineClickable = line->action.has_value();
        } else if (label) {
            out.icon = Icon::processing;
            out.tooltip = *label;
            out.statusTitle = "в фоне: " + *label + " (" + std::to_string(in.jobs.size()) + ")";
        } else {
            out.icon = Icon::idle;
            out.tooltip = "Velnor";
            out.statusTitle = in.headerTitle;
        }
        // Comes from canRecord and not from the status line, so a notice may stand above a record
        // row that is still enabled.
        out.recordEnabled = in.canRecord;
        return out;
    case State::Kind::recording:
        out.icon = in.paused ? Icon::paused : Icon::recording;
        out.tooltip = in.paused ? "Velnor — пауза" : "Velnor — идёт запись";
        // This is the title at the moment of rendering. Because timerRuns is set below, startTimer
        // then keeps it current with the same queue suffix.
        out.statusTitle = recordingTitle(in.recordedSeconds, in.paused, out.queueSuffix);
        out.recordTitle = "Остановить запись";
        out.pauseHidden = false;
        out.pauseTitle = in.paused ? "Продолжить запись" : "Пауза";
        out.timerRuns = true;
        return out;
    }
    return out;
}

StatusMenu::Items StatusMenu::makeItems(const ItemOptions& options) {
    Items items;
    items.menu = std::make_shared<Menu>();
    items.statusMenuItem = row("status", options.headerTitle, false);
    if (options.serverURLProblem)
        items.serverURLProblemItem =
            row("serverURLProblem", "⚠ Неверный адрес сервера в сборке — нужен https://", false);
    items.permissionsWarningItem = row("permissionsWarning", "", true);
    items.callDetectionWarningItem = row("callDetectionWarning", "", true);
    items.lastFailureMenuItem = row("lastFailure", "", true);
    items.deadLetterRetryMenuItem = row("deadLetterRetry", "", true);
    items.pairingRequiredMenuItem =
        row("pairingRequired", "⚠ Требуется привязка — открыть мастер настройки", true);
    // The emoji form of the warning sign here, the plain one elsewhere.
    items.keychainRetryMenuItem =
        row("keychainRetry",
            "⚠️ Нет доступа к " + RecordCommands::tokenStoreName(options.customerEdition) +
                " — повторить",
            true);
    items.updateMenuItem = row("update", "", true);
    items.rollbackMenuItem = row("rollback", "", true);
    items.recordingMenuItem = row("record", "Начать запись", false, KeyEquivalent{"r", true, true});
    items.pauseMenuItem = row("pause", "Пауза", true, KeyEquivalent{"p", true, true});
    items.dictationHistoryItem = row("dictationHistory", "История диктовок", true);
    // The submenu has to exist from the start, even empty, because rebuildDictationHistoryMenu
    // does nothing without one.
    items.dictationHistoryItem->setSubmenu(std::make_shared<Menu>());
    // The owner's row is put in as the same object, not a copy, so what the owner later changes on
    // it shows in this menu.
    items.myTranscriptsItem =
        options.myTranscriptsItem ? options.myTranscriptsItem : row("myTranscripts", "Мои расшифровки", true);
    items.storageNoticeMenuItem = row("storageNotice", "", true);
    items.recordingsFallbackMenuItem = row("recordingsFallback", "", true);
    items.audioRetentionNoticeMenuItem = row(
        "audioRetentionNotice",
        "Аудио старше " + std::to_string(defaultRetentionDays) + " дней теперь удаляется — подробнее…", true);
    items.settingsItem = row("settings", "Настройки...", false, KeyEquivalent{","});
    items.quitItem = row("quit", "Выход", false, KeyEquivalent{"q"});

    // The order of this list is the order on screen. Only the server address row can be null here,
    // and the check below leaves it out without leaving a gap.
    for (const auto& item : {items.statusMenuItem,
                             items.serverURLProblemItem,
                             items.permissionsWarningItem,
                             items.callDetectionWarningItem,
                             items.lastFailureMenuItem,
                             items.deadLetterRetryMenuItem,
                             items.pairingRequiredMenuItem,
                             items.keychainRetryMenuItem,
                             items.updateMenuItem,
                             items.rollbackMenuItem,
                             MenuItem::separator(),
                             items.recordingMenuItem,
                             items.pauseMenuItem,
                             items.dictationHistoryItem,
                             items.myTranscriptsItem,
                             items.storageNoticeMenuItem,
                             items.recordingsFallbackMenuItem,
                             items.audioRetentionNoticeMenuItem,
                             MenuItem::separator(),
                             items.settingsItem,
                             items.quitItem})
        if (item)
            items.menu->addItem(item);
    return items;
}

void StatusMenu::apply(const Rendering& rendering, Items& items, StatusItem& statusItem,
                       MenuItem::Action statusLineAction) {
    statusItem.setImage(iconImage(rendering.icon));
    // An error rendering carries no tooltip, so the text from the state before it remains.
    if (rendering.tooltip)
        statusItem.setToolTip(*rendering.tooltip);
    if (items.statusMenuItem) {
        // The action is set anew on every rendering, so a click handler from an earlier block
        // reason cannot linger on a line that is now plain text. The argument is moved from only
        // when the line is clickable.
        items.statusMenuItem->setAction(rendering.statusLineClickable ? std::move(statusLineAction)
                                                                      : MenuItem::Action{});
        items.statusMenuItem->setTitle(rendering.statusTitle);
    }
    if (items.recordingMenuItem) {
        items.recordingMenuItem->setTitle(rendering.recordTitle);
        items.recordingMenuItem->setEnabled(rendering.recordEnabled);
    }
    if (items.pauseMenuItem) {
        items.pauseMenuItem->setHidden(rendering.pauseHidden);
        // The pause row is controlled by visibility alone; whenever it shows, it can be clicked.
        items.pauseMenuItem->setEnabled(true);
        items.pauseMenuItem->setTitle(rendering.pauseTitle);
    }
}

// --- Building ---

MenuItem::Action StatusMenu::action(void (StatusMenu::*member)()) {
    // The row may outlive this object, so the click looks it up through the weak token and does
    // nothing once it is gone.
    return [weak = self_.weak(), member](MenuItem&) {
        if (StatusMenu* self = weak.get())
            (self->*member)();
    };
}

MenuItem::Action StatusMenu::hook(const std::function<void()>& hook) {
    // Wrapping an empty function would throw when the row is clicked, so a missing hook gives an
    // empty action. The hook is copied, so replacing it in deps_ afterwards does not reach rows
    // already built.
    if (!hook)
        return {};
    return [hook](MenuItem&) { hook(); };
}

void StatusMenu::buildMenu() {
    // The menu pointer doubles as the "already built" mark: a second call keeps the existing rows
    // and their actions.
    if (items_.menu)
        return;
    ItemOptions options{.headerTitle = headerTitle(deps_.serverLabel),
                        .serverURLProblem = deps_.settings.serverURLProblem(),
                        .customerEdition = deps_.customerEdition,
                        .myTranscriptsItem = {}};
    if (deps_.myTranscripts)
        options.myTranscriptsItem = deps_.myTranscripts().menuItem();
    items_ = makeItems(options);

    // Three rows get no action in this block: apply sets the status line's on every rendering, the
    // my-transcripts row is left to its owner, and the dictation history row acts through its
    // submenu entries. The server address row alone needs a null check, since makeItems creates
    // the others unconditionally.
    const Hooks& hooks = deps_.hooks;
    if (items_.serverURLProblemItem)
        items_.serverURLProblemItem->setAction(action(&StatusMenu::openSettings));
    items_.permissionsWarningItem->setAction(hook(hooks.openPermissionsFromMenu));
    items_.callDetectionWarningItem->setAction(hook(hooks.openPermissionsFromMenu));
    items_.lastFailureMenuItem->setAction(action(&StatusMenu::showLastFailure));
    items_.deadLetterRetryMenuItem->setAction(action(&StatusMenu::retryDeadLetterSends));
    items_.pairingRequiredMenuItem->setAction(action(&StatusMenu::openPairingFromMenu));
    items_.keychainRetryMenuItem->setAction(hook(hooks.retryKeychainAccess));
    items_.updateMenuItem->setAction(hook(hooks.updateFromMenu));
    items_.rollbackMenuItem->setAction(hook(hooks.rollbackFromMenu));
    // The two recording rows hold the commands object itself and not this menu, without a lifetime
    // check, so it has to live as long as the rows can be clicked.
    RecordCommands* commands = &deps_.commands;
    items_.recordingMenuItem->setAction([commands](MenuItem&) { commands->toggleRecording(); });
    items_.pauseMenuItem->setAction([commands](MenuItem&) { commands->togglePause(); });
    items_.storageNoticeMenuItem->setAction(hook(hooks.storageNoticeClicked));
    items_.recordingsFallbackMenuItem->setAction(action(&StatusMenu::openSettings));
    items_.audioRetentionNoticeMenuItem->setAction(hook(hooks.audioRetentionNoticeClicked));
    items_.settingsItem->setAction(action(&StatusMenu::openSettings));
    items_.quitItem->setAction(hook(hooks.terminate));

    items_.menu->setOnWillOpen([weak = self_.weak()] {
        if (StatusMenu* self = weak.get())
            self->menuWillOpen();
    });
    deps_.statusItem.setMenu(items_.menu);
}

// --- Observation ---

void StatusMenu::deliver(std::function<void(StatusMenu&)> work) {
    deps_.mainQueue.post([weak = self_.weak(), work = std::move(work)] {
        if (StatusMenu* self = weak.get())
            work(*self);
    });
}

void StatusMenu::observeState() {
    MeetingCoordinator& coordinator = deps_.coordinator();
    auto state = coordinator.state();
    auto jobs = coordinator.processingQueue().jobs();
    auto paused = coordinator.isPaused();
    auto lastFailure = coordinator.lastFailure();

    // Changes are delivered as later main-queue work, so a reaction that changes the state (clearing a
    // drained error) is rendered after the reaction in progress, never beneath it.
    auto onState = [this, state, jobs, paused](const auto&) {
        // The three values are read when the notification arrives and travel together, so the
        // later reaction works on that moment's set even if the coordinator has moved on.
        deliver([state = state.get(), jobs = jobs.get(), paused = paused.get()](StatusMenu& self) {
            self.stateChanged(state, jobs, paused);
        });
    };
    // A change in any of the three runs the same full reaction. These observers capture this
    // directly and are ended by dropping subscriptions_; work already posted by then still runs if
    // the object is alive.
    subscriptions_.push_back(state.observe(onState));
    subscriptions_.push_back(jobs.observe(onState));
    subscriptions_.push_back(paused.observe(onState));

    subscriptions_.push_back(lastFailure.observe([this](const std::optional<std::string>& failure) {
        deliver([failure](StatusMenu& self) { self.updateLastFailureUI(failure); });
    }));

    // Pairing, the user name and reachability can change the block reason without any change of
    // recording state, so they need their own route to a new rendering.
    auto onPairing = [this](const auto&) { deliver([](StatusMenu& self) { self.pairingChanged(); }); };
    subscriptions_.push_back(deps_.settings.isPaired().observe(onPairing));
    subscriptions_.push_back(deps_.settings.userName().observe(onPairing));
    subscriptions_.push_back(deps_.reachability.observe(onPairing));

    // Needs a rendering only, so it skips pairingChanged with its pairing row and notification.
    // State and jobs are read when the work runs, not when the flag changed.
    subscriptions_.push_back(deps_.hasAttemptedPoll.observe([this](bool) {
        deliver([](StatusMenu& self) {
            MeetingCoordinator& coordinator = self.deps_.coordinator();
            self.updateUI(coordinator.state().get(), coordinator.processingQueue().jobs().get());
        });
    }));

    // Each value is current when observed: render it now.
    stateChanged(state.get(), jobs.get(), paused.get());
    // Follows the state rendering because the badge is sized from the icon, which that rendering
    // has just set.
    updateLastFailureUI(lastFailure.get());
    pairingChanged();
}

// Passes the new state on to the services that depend on it and renders last. It also runs for
// queue and pause changes, so the calls below repeat with unchanged values and their receivers
// must tolerate that.
void StatusMenu::stateChanged(const State& state, const std::vector<ProcessingJob>& jobs, bool paused) {
    const Hooks& hooks = deps_.hooks;
    const bool recording = state.isRecording();
    // The reminder is on only for a recording that is paused; a pause flag without a recording
    // counts as off.
    if (hooks.updatePauseReminder)
        hooks.updatePauseReminder(recording && paused);

    // The Mac is kept awake for processing as long as one job remains. The hold is renewed at each
    // change under the same key and released once the queue is empty, also when nothing was held.
    if (!jobs.empty()) {
        deps_.sleepBlocker.hold(SleepBlocker::processingKey, SleepBlocker::processingReason);
    } else {
        // May change the coordinator's state. In a delivered call `state` is still the captured
        // copy, so an error cleared here is drawn once more below and goes with the next delivery.
        deps_.coordinator().clearErrorIfQueueDrained();
        // Waits until there is neither a job nor a recording, the only moment this reaction treats
        // as idle for the migration.
        if (!recording && hooks.retryMigrationIfIdle)
            hooks.retryMigrationIfIdle(deps_.clock.now());
        deps_.sleepBlocker.release(SleepBlocker::processingKey);
    }

    deps_.hotKeys.setMeetingRecording(recording);
    if (hooks.setCrashReporterRecording)
        hooks.setCrashReporterRecording(recording);
    // Deferred notifications are let out only outside a recording. The else branch runs at every
    // change without one, including the first call at launch, so recordingStopped does not mean
    // that a recording has just ended.
    if (recording) {
        deps_.notifications.withdrawPrompt("recordingStarted");
        deps_.notifications.noteRecordingResumed();
    } else {
        deps_.callSession.recordingStopped();
        deps_.notifications.flushDeferred(deps_.clock.now());
    }

    // Called after the steps above, so a listener that asks about them finds the new situation and
    // not the old one.
    if (hooks.busyStateChanged)
        hooks.busyStateChanged();
    updateUI(state, jobs);
}

void StatusMenu::pairingChanged() {
    MeetingCoordinator& coordinator = deps_.coordinator();
    updateUI(coordinator.state().get(), coordinator.processingQueue().jobs().get());
    // The steps below run only while paired, and again at each later change of name or
    // reachability; losing the pairing just renders.
    if (!deps_.settings.isPaired().get())
        return;
    // Showing it again is the token bootstrap's business, not unpairing's.
    if (items_.pairingRequiredMenuItem)
        items_.pairingRequiredMenuItem->setHidden(true);
    deps_.notifications.withdrawPairing("paired");
}

// --- Rendering ---

void StatusMenu::updateUI(const State& state, const std::vector<ProcessingJob>& jobs) {
    MeetingCoordinator& coordinator = deps_.coordinator();
    // State and jobs come from the caller, while the pause flag and the recorded time are read
    // from the coordinator now. Kind::none and canRecord = true are neutral values that stay in
    // place outside idle.
    RenderInputs inputs{.state = state,
                        .jobs = jobs,
                        .paused = coordinator.isPaused().get(),
                        .recordedSeconds = coordinator.recordedSeconds(),
                        .blockReason = RecordBlockReason::of(Kind::none),
                        .canRecord = true,
                        .headerTitle = headerTitle(deps_.serverLabel),
                        .customerEdition = deps_.customerEdition};
    // Reachability and block reasons are shown only while idle.
    if (state.kind == State::Kind::idle) {
        inputs.blockReason = deps_.commands.recordBlockReason();
        inputs.canRecord = deps_.commands.canRecord();
    }
    const Rendering rendering = render(inputs);
    apply(rendering, items_, deps_.statusItem, action(&StatusMenu::statusLineClicked));
    // Each rendering during a recording restarts the timer, which is how a changed queue suffix
    // reaches the ticking title.
    if (rendering.timerRuns)
        startTimer(rendering.queueSuffix);
    else
        stopTimer();
}

void StatusMenu::statusLineClicked() {
    // The reason current at the click decides, not the one rendered.
    const auto line = statusLine(deps_.commands.recordBlockReason(), deps_.customerEdition);
    // The block may have lifted since the row was drawn, or turned into one without an action; the
    // click then does nothing.
    if (!line || !line->action)
        return;
    switch (*line->action) {
    case StatusLineAction::openSettings:
        openSettingsToTab("general");
        break;
    case StatusLineAction::openPairing:
        openPairingFromMenu();
        break;
    case StatusLineAction::retryKeychain:
        if (deps_.hooks.retryKeychainAccess)
            deps_.hooks.retryKeychainAccess();
        break;
    }
}

// Written straight to the rows and not through render. The failure is stored nowhere here, so the
// next updateUI replaces it with the coordinator's state.
void StatusMenu::showStartFailure(const std::string& description) {
    deps_.statusItem.setImage(iconImage(Icon::error));
    if (items_.statusMenuItem)
        items_.statusMenuItem->setTitle("Ошибка: " + description);
    if (items_.recordingMenuItem) {
        items_.recordingMenuItem->setTitle("Начать запись");
        items_.recordingMenuItem->setEnabled(true);
    }
    // A running timer would overwrite the error text with the recording time at its next tick.
    stopTimer();
}

// --- Running-time line ---

void StatusMenu::startTimer(const std::string& queueSuffix) {
    // Must come first: it raises the generation, so the tick scheduled below carries the new
    // number and older ones are void.
    stopTimer();
    timerSuffix_ = queueSuffix;
    // Shows the right title at once instead of after the first interval.
    refreshRecordingTitle(timerSuffix_);
    scheduleTick(timerGeneration_);
}

void StatusMenu::scheduleTick(std::uint64_t generation) {
    // A one-shot timer that each tick renews. Late ticks do not add up to a wrong time, because
    // the title reads the recorded seconds afresh.
    timer_ = deps_.mainQueue.postAfter(timerInterval, [weak = self_.weak(), generation] {
        StatusMenu* self = weak.get();
        // Guards against a tick that still runs after its timer was cancelled. If it was scheduled
        // under generation 4 and a restart has made it 5, it returns without touching the title or
        // renewing itself, so two chains never tick side by side.
        if (!self || self->timerGeneration_ != generation)
            return;
        self->refreshRecordingTitle(self->timerSuffix_);
        self->scheduleTick(generation);
    });
}

void StatusMenu::stopTimer() {
    timer_.cancel();
    // isTimerRunning tests the handle, so it is emptied as well as cancelled.
    timer_ = {};
    ++timerGeneration_;
}

void StatusMenu::refreshRecordingTitle(const std::string& queueSuffix) {
    if (!items_.statusMenuItem)
        return;
    MeetingCoordinator& coordinator = deps_.coordinator();
    // Time and pause flag are read live, while the suffix stays the one given by the caller until
    // the next rendering.
    items_.statusMenuItem->setTitle(
        recordingTitle(coordinator.recordedSeconds(), coordinator.isPaused().get(), queueSuffix));
}

// --- Last failure ---

void StatusMenu::updateLastFailureUI(const std::optional<std::string>& failure) {
    if (!items_.lastFailureMenuItem)
        return;
    if (failure) {
        items_.lastFailureMenuItem->setTitle(lastFailureTitle(*failure));
        items_.lastFailureMenuItem->setHidden(false);
        showErrorBadge();
    } else {
        items_.lastFailureMenuItem->setHidden(true);
        hideErrorBadge();
    }
}

void StatusMenu::showErrorBadge() {
    // Before an icon is set the image has no width, so the standard status-bar size stands in.
    const double width =
        deps_.statusItem.image().width > 0 ? deps_.statusItem.image().width : MenuBarIcon::statusBarSize;
    deps_.statusItem.setBadge(MenuBarIcon::errorBadge(width));
}

void StatusMenu::hideErrorBadge() {
    deps_.statusItem.setBadge(std::nullopt);
}

void StatusMenu::showLastFailure() {
    auto failure = deps_.coordinator().lastFailure().get();
    if (!failure)
        return;
    // The task owns the text, so the alert keeps showing the failure that was clicked even if the
    // coordinator's value changes meanwhile.
    spawn(deps_.mainQueue, presentLastFailure(self_.weak(), std::move(*failure)));
}

// Static and given a weak token, because this object may be destroyed while the alert is open. The
// pointer from before the wait is not used after it but looked up again, and the failure is
// acknowledged only once the alert has been answered.
Task<void> StatusMenu::presentLastFailure(Weak weak, std::string failure) {
    StatusMenu* self = weak.get();
    if (!self)
        co_return;
    if (self->deps_.hooks.activate)
        self->deps_.hooks.activate();
    co_await self->deps_.alerts.present(lastFailureAlert(std::move(failure)));
    // The observer hides the row and the badge.
    if ((self = weak.get()))
        self->deps_.coordinator().acknowledgeLastFailure();
}

// --- Dead letters ---

void StatusMenu::refreshDeadLetterItem() {
    if (!items_.deadLetterRetryMenuItem)
        return;
    // Nothing observes this number: it is fetched on request, and a missing hook counts as zero
    // and hides the row.
    const std::size_t count = deps_.hooks.deadLetterCount ? deps_.hooks.deadLetterCount() : 0;
    if (const auto title = deadLetterMenuTitle(static_cast<long>(count))) {
        items_.deadLetterRetryMenuItem->setTitle(*title);
        items_.deadLetterRetryMenuItem->setHidden(false);
    } else {
        items_.deadLetterRetryMenuItem->setHidden(true);
    }
}

void StatusMenu::retryDeadLetterSends() {
    const std::size_t sent = deps_.hooks.retryDeadLetters ? deps_.hooks.retryDeadLetters() : 0;
    deps_.logger.notice("dead letters: %ld transcript(s) sent back to the queue by the user",
                        static_cast<long>(sent));
    // Hidden without a new count. If some records are still unsent, the next opening of the menu
    // counts them and brings the row back.
    if (items_.deadLetterRetryMenuItem)
        items_.deadLetterRetryMenuItem->setHidden(true);
}

// --- Dictation history ---

void StatusMenu::rebuildDictationHistoryMenu(const std::vector<std::string>& history) {
    // Before buildMenu the history is dropped, not kept for later, so the caller has to pass it
    // again once the menu exists.
    if (!items_.dictationHistoryItem || !items_.dictationHistoryItem->submenu())
        return;
    Menu& submenu = *items_.dictationHistoryItem->submenu();
    // The entries are rebuilt from scratch in the order given, and an empty history hides the
    // whole row.
    submenu.removeAllItems();
    items_.dictationHistoryItem->setHidden(history.empty());
    for (const std::string& entry : history) {
        auto item =
            MenuItem::make(shortened(entry, historyTitleLimit), [weak = self_.weak()](MenuItem& chosen) {
                if (StatusMenu* self = weak.get())
                    self->copyDictationHistoryItem(chosen);
            });
        // The title may be cut to 44 characters, so the full entry travels with the row, and that
        // is what gets copied.
        item->setRepresentedText(entry);
        item->setToolTip("Скопировать в буфер");
        submenu.addItem(std::move(item));
    }
}

void StatusMenu::copyDictationHistoryItem(const MenuItem& item) {
    const auto& text = item.representedText();
    if (!text)
        return;
    // Cleared first so that no other form of the earlier contents stays beside the new text.
    deps_.pasteboard.clearContents();
    deps_.pasteboard.setString(*text);
}

// --- Opening ---

void StatusMenu::menuWillOpen() {
    // Runs before the opening goes on, so the dead-letter row is already current when the menu
    // appears.
    refreshDeadLetterItem();
    // Neither is awaited: the menu shows what was known when it opened.
    if (deps_.myTranscripts)
        deliver([](StatusMenu& self) { self.deps_.myTranscripts().refreshMenu(); });
    if (deps_.hooks.refreshPermissions)
        deps_.hooks.refreshPermissions();
}

void StatusMenu::openSettingsToTab(const std::string& tab) {
    // The public marker keeps the tab name readable in the system log, which may otherwise mask
    // string arguments.
    deps_.logger.notice("opening settings window tab=%{public}s", tab);
    if (deps_.hooks.showSettingsWindow)
        deps_.hooks.showSettingsWindow(tab);
    // Comes after the window has been asked for, so the application moves to the front with it.
    if (deps_.hooks.activate)
        deps_.hooks.activate();
}

void StatusMenu::openPairingFromMenu() {
    if (deps_.hooks.openPairing)
        deps_.hooks.openPairing();
}

} // namespace velnor

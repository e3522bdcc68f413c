/*
 * Draws the dictation settings and runs two key captures and a key probe behind them. body() reads
 * the settings store at each drawing, while missing permissions, the key warning, messages and the
 * probe outcome are cached in members that other methods refresh before calling changed(). A click
 * starts a capture, which raises its flag, reports itself as running, arms a time-out and adds an
 * event monitor; events then go through a translator and a recorder, whose outcome is stored or
 * shown. The matching stop method undoes this. Delayed work holds a weak token and checks a
 * generation number or the key before it touches state.
 */
#include "Views/DictationSettingsSection.hpp"

#include "Dictation/DictationMicrophoneSelector.hpp"
#include "Platform/KeyboardWatchers.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Services/Shortcuts/HotKeyManager.hpp"
#include "Support/Async.hpp"
#include "Support/Executor.hpp"
#include "Views/KeyCaptureField.hpp"
#include "Views/KeyRecordingPause.hpp"

#include <unistd.h>
#include <utility>

namespace velnor {

namespace {

using State = DictationController::State;
using Tint = ViewNode::Tint;
using Font = ViewNode::Font;

// The callback holds the setting by reference and not through a weak token, so the settings store
// must outlive the nodes drawn from it. The redraw comes from the setting's observer, not from
// here.
ViewNode toggle(std::string_view id, std::string title, Setting<bool>& setting) {
    ViewNode node{.kind = ViewNode::Kind::toggle, .text = std::move(title)};
    node.id = std::string(id);
    node.isOn = setting.get();
    node.onToggle = [&setting](bool on) { setting.set(on); };
    return node;
}

ViewNode symbolLine(std::string symbol, std::string text, Tint tint, std::string id) {
    return ViewNode::row({ViewNode::image(std::move(symbol), Font::caption, tint),
                          ViewNode::caption(std::move(text), tint)},
                         4)
        .withId(std::move(id));
}

ViewNode captionLine(std::string text, Tint tint, std::string_view id) {
    return ViewNode::caption(std::move(text), tint).withId(std::string(id));
}

// Builds the log form of an input: key code 61 going down gives "modifier:61:down", and key code
// 96 gives "keyDown:96". A media key carries no code, so it is logged by kind alone.
std::string describeInput(const HotkeyRecording::Input& input) {
    if (auto* modifier = std::get_if<HotkeyRecording::Modifier>(&input))
        return "modifier:" + std::to_string(modifier->keyCode) + ":" + (modifier->down ? "down" : "up");
    if (auto* key = std::get_if<HotkeyRecording::KeyDown>(&input))
        return "keyDown:" + std::to_string(key->keyCode);
    return "mediaKey";
}

// Value cannot be deduced from a nested type such as Variant, so callers have to name it. The raw
// function is called for an accepted value alone, and whatever is not one of the three tested
// outcomes reads as waiting.
template <class Value, class Describe>
std::string describeOutcome(const typename RecordingOutcome<Value>::Variant& outcome, Describe raw) {
    if (auto* accepted = std::get_if<typename RecordingOutcome<Value>::Accepted>(&outcome))
        return "accepted:" + raw(accepted->value);
    if (std::holds_alternative<typename RecordingOutcome<Value>::Refused>(outcome))
        return "refused";
    if (std::holds_alternative<typename RecordingOutcome<Value>::Cancelled>(outcome))
        return "cancelled";
    return "waiting";
}

} // namespace

DictationSettingsSection::DictationSettingsSection(Dependencies dependencies)
    : deps_(std::move(dependencies)) {
    // Registers the capture and keeps the switch that reports its start and end. The callback lets
    // the other side end this capture; stopRecording() then reports the end through the same
    // switch.
    keyCapture_ = deps_.keyRecording.capture([weak = self_.weak()] {
        if (auto* self = weak.get()) {
            self->stopRecording();
            self->changed();
        }
    });
    // The long capture has its own switch and callback, so either capture can be stopped without
    // touching the other's state.
    longCapture_ = deps_.keyRecording.capture([weak = self_.weak()] {
        if (auto* self = weak.get()) {
            self->stopLongRecording();
            self->changed();
        }
    });
    auto redraw = [this](const auto&) { changed(); };
    auto& settings = deps_.settings;
    subscriptions_.push_back(settings.dictationEnabled().observeChanges(redraw));
    subscriptions_.push_back(settings.longDictationShortcut().observeChanges(redraw));
    subscriptions_.push_back(settings.dictationMicrophonePolicy().observeChanges(redraw));
    subscriptions_.push_back(settings.dictationKeepsClipboard().observeChanges(redraw));
    subscriptions_.push_back(settings.dictationKeepsHistory().observeChanges(redraw));
    subscriptions_.push_back(settings.recordShortcut().observeChanges(redraw));
    subscriptions_.push_back(settings.pauseShortcut().observeChanges(redraw));
    // The dictation key has its own handler because a new key also makes the probe result and the
    // cached warning out of date; a plain redraw would show them next to the wrong key.
    subscriptions_.push_back(
        settings.dictationHotkey().observeChanges([this](const auto&) { hotkeyChanged(); }));
    if (deps_.shortcuts)
        subscriptions_.push_back(deps_.shortcuts->status().observeChanges(redraw));
}

DictationSettingsSection::~DictationSettingsSection() {
    // Dropped first, so that a change set off by the stops below does not call back into a section
    // being destroyed. The stops then remove the monitors and report running captures as ended.
    subscriptions_.clear();
    stopRecording();
    stopLongRecording();
}

void DictationSettingsSection::appear() {
    recordMessage_.reset();
    longRecordMessage_.reset();
    // The warning and the missing permissions depend on state outside the settings store, which
    // can change while the section is hidden. body() draws the cached values, so they are computed
    // again here.
    refreshHotkeyWarning();
    refreshPermissions();
    changed();
}

void DictationSettingsSection::disappear() {
    // Ends the captures but leaves their messages, which appear() clears at the next showing.
    stopRecording();
    stopLongRecording();
    changed();
}

// Unlike disappear(), also clears the messages, so they do not depend on a later appear() to go
// away.
void DictationSettingsSection::windowWillClose() {
    stopRecording();
    recordMessage_.reset();
    stopLongRecording();
    longRecordMessage_.reset();
    changed();
}

void DictationSettingsSection::dictationStateArrived(DictationController::State state) {
    liveState_ = state;
    // A new state is also a moment to look at the permissions again, since the warning in body()
    // is made from both.
    refreshPermissions();
    changed();
}

void DictationSettingsSection::refreshPermissions() {
    auto missing = DictationPermissionStatus::current(deps_.permissions).missing();
    // An unchanged list returns without moving the revision, so calling this often does not cause
    // needless redraws.
    if (missing == missing_)
        return;
    missing_ = std::move(missing);
    changed();
}

void DictationSettingsSection::hotkeyChanged() {
    probeStatus_.reset();
    // During a capture the message belongs to that capture and is kept. Outside one it speaks of
    // an earlier key, so the change removes it.
    if (!recordingKey_)
        recordMessage_.reset();
    refreshHotkeyWarning();
    changed();
}

std::vector<KeyboardTapOwner> DictationSettingsSection::rivalTaps() const {
    // Asks anew at each call, and serves both the key warning and the probe's failure text, so the
    // two judge rivals by the same rule.
    const auto owners = HotkeyConflicts::keyboardTapOwners(deps_.keyboardWatchers, deps_.ownProcessId);
    return HotkeyConflicts::rivals(owners);
}

void DictationSettingsSection::refreshHotkeyWarning() {
    // Gathers what can compete with the key: other keyboard taps, the system's use of Fn and the
    // system shortcuts. The result is kept in a member so that a redraw does not have to query the
    // system again.
    const auto key = deps_.settings.dictationHotkey().get();
    const auto shortcuts = HotkeyConflicts::systemShortcuts(deps_.symbolicHotKeys);
    hotkeyWarning_ = HotkeyConflicts::warning(key, rivalTaps(),
                                              HotkeyConflicts::systemFnUsage(deps_.hiToolbox), shortcuts);
    changed();
}

std::optional<std::string>
DictationSettingsSection::dictationWarningMessage(bool enabled, DictationController::State state,
                                                  const std::vector<DictationPermission>& missing) {
    return DictationPermissionText::warning(enabled, state, missing);
}

std::string
DictationSettingsSection::probeDictationOffMessage(bool enabled,
                                                   const std::vector<DictationPermission>& missing) {
    return DictationPermissionText::probeOff(enabled, missing);
}

// --- The dictation-key capture ---

std::optional<HotkeyRecording::Input> DictationSettingsSection::keyInput(const LocalKeyEvent& event) {
    // Translates a window event into the recorder's terms. None means the event is not for the
    // capture, and handleKeyEvent() then lets it through to the window.
    switch (event.type) {
    case LocalKeyEventType::keyDown:
        // A held key repeats its down event; dropping the repeats makes one press count once.
        if (event.autorepeat)
            return std::nullopt;
        return HotkeyRecording::KeyDown{event.keyCode};
    case LocalKeyEventType::systemDefined:
        if (!event.isMediaKey())
            return std::nullopt;
        return HotkeyRecording::MediaKey{};
    case LocalKeyEventType::flagsChanged: {
        // A flags event says that a modifier changed but not in which direction, so the direction
        // is worked out from the flags. For a key DictationHotkey knows, its own isHeld() decides.
        // For other keys apart from Caps Lock, a modifier bit in the flags reads as down and none
        // as up.
        bool down = false;
        if (auto key = DictationHotkey::fromKeyCode(event.keyCode))
            down = key->isHeld(event.flags);
        else if (event.keyCode == capsLockKeyCode)
            // The lock's flag tells its state, not the key's: its presses count as downs.
            down = true;
        else
            down = (event.flags & anyModifierMask) != 0;
        return HotkeyRecording::Modifier{event.keyCode, down};
    }
    default:
        return std::nullopt;
    }
}

void DictationSettingsSection::startRecording() {
    // A new recorder, so a half-finished press from an earlier capture cannot complete in this
    // one.
    recorder_ = HotkeyRecording{};
    recordMessage_.reset();
    recordingKey_ = true;
    keyCapture_(true);
    // Timers are not cancelled; the number makes an old one harmless. If capture 3 is stopped and
    // capture 4 starts before the first timer fires, that timer carries 3, finds 4 and returns, so
    // capture 4 keeps its full time.
    const auto generation = ++recordGeneration_;
    deps_.mainQueue.postAfter(captureTimeout, [weak = self_.weak(), generation] {
        auto* self = weak.get();
        if (!self || !self->recordingKey_ || self->recordGeneration_ != generation)
            return;
        // Stopped before the message is set, so the section already counts as idle when the
        // time-out text is drawn. That text takes itself away after its set life.
        self->stopRecording();
        self->showRecordMessage(std::string(keyTimeoutMessage), timeoutMessageLife);
    });
    // Without a monitor the capture still shows as running and ends by its time-out or a click.
    recordMonitor_ =
        deps_.keyEvents.addMonitor(captureMask, [weak = self_.weak()](const LocalKeyEvent& event) {
            // With the section gone the event is passed on, so a leftover monitor does not swallow
            // keys.
            auto* self = weak.get();
            return self ? self->handleKeyEvent(event) : LocalKeyVerdict::pass;
        });
    changed();
}

// Runs one event through the recorder and applies the outcome. A recognised input is consumed
// whatever the outcome, even when refused or still waiting, so keys pressed for the capture do not
// also act on the window.
LocalKeyVerdict DictationSettingsSection::handleKeyEvent(const LocalKeyEvent& event) {
    const auto input = keyInput(event);
    if (!input)
        return LocalKeyVerdict::pass;
    const auto outcome = recorder_.handle(*input);
    VelLog::info(VelLog::Category::system, "dictationKeyRecordInput",
                 {{"input", describeInput(*input)},
                  {"outcome", describeOutcome<DictationHotkey>(
                                  outcome, [](const DictationHotkey& key) { return key.rawValue(); })}});
    if (auto* accepted = std::get_if<HotkeyRecording::Accepted>(&outcome)) {
        // Stopped first, so the key change reads as made outside a capture.
        const auto key = accepted->value;
        recordMessage_.reset();
        stopRecording();
        // Storing the key sets off hotkeyChanged() through the subscription, which clears the
        // probe status and computes the warning for the new key.
        deps_.settings.dictationHotkey().set(key);
    } else if (auto* refused = std::get_if<HotkeyRecording::Refused>(&outcome)) {
        // Makes a hide timer left from an earlier message miss, so it cannot erase this refusal.
        // The capture goes on after a refusal, and the user can press another key straight away.
        ++messageGeneration_;
        recordMessage_ = refused->text;
    } else if (std::holds_alternative<HotkeyRecording::Cancelled>(outcome)) {
        recordMessage_.reset();
        stopRecording();
    }
    changed();
    return LocalKeyVerdict::consume;
}

// May be called at any time, also with no capture running. The monitor goes first, so no more
// events arrive. The flag is lowered before the switch is told, so if that leads back here the
// second call finds nothing to do.
void DictationSettingsSection::stopRecording() {
    if (recordMonitor_) {
        recordMonitor_->remove();
        recordMonitor_.reset();
    }
    const bool was = recordingKey_;
    recordingKey_ = false;
    // Reports an end only for a capture that was running, which keeps the off calls paired with
    // the on call in startRecording().
    if (was)
        keyCapture_(false);
}

void DictationSettingsSection::showRecordMessage(std::string text, std::optional<Duration> hideAfter) {
    // Numbers the message so that its timer removes no other. If message 5 has a timer and a
    // refusal then makes the number 6, the timer finds 5 is no longer current and leaves the
    // refusal standing. Without hideAfter there is no timer, and the text stays until something
    // else clears it.
    const auto generation = ++messageGeneration_;
    recordMessage_ = std::move(text);
    if (hideAfter)
        deps_.mainQueue.postAfter(*hideAfter, [weak = self_.weak(), generation] {
            auto* self = weak.get();
            if (!self || self->messageGeneration_ != generation)
                return;
            self->recordMessage_.reset();
            self->changed();
        });
    changed();
}

// --- The long-dictation capture ---

std::optional<LongDictationRecording::Input>
DictationSettingsSection::longInput(const LocalKeyEvent& event, const DictationHotkey& dictationKey) {
    // Differs from keyInput() in that a key down carries its modifiers, because the long shortcut
    // may be a combination. The dictation key's own presses and releases are reported too, since
    // it can be the held half of the shortcut.
    switch (event.type) {
    case LocalKeyEventType::keyDown:
        if (event.autorepeat)
            return std::nullopt;
        // The window's flags are converted to Carbon modifier bits, the form in which the recorder
        // takes them.
        return LongDictationRecording::KeyDown{event.keyCode, AppShortcut::carbonModifiers(event.flags)};
    case LocalKeyEventType::systemDefined:
        if (!event.isMediaKey())
            return std::nullopt;
        return LongDictationRecording::MediaKey{};
    case LocalKeyEventType::flagsChanged:
        // Other modifiers reach the window: they are part of a combination being typed.
        if (event.keyCode != dictationKey.keyCode)
            return std::nullopt;
        return LongDictationRecording::Modifier{event.keyCode, dictationKey.isHeld(event.flags)};
    default:
        return std::nullopt;
    }
}

// Follows the steps of startRecording() with its own flag, switch, counter and monitor, so the
// time-out of one capture never ends the other.
void DictationSettingsSection::startLongRecording() {
    longRecorder_ = LongDictationRecording{};
    longRecordMessage_.reset();
    longRecording_ = true;
    longCapture_(true);
    const auto generation = ++longRecordGeneration_;
    deps_.mainQueue.postAfter(captureTimeout, [weak = self_.weak(), generation] {
        auto* self = weak.get();
        if (!self || !self->longRecording_ || self->longRecordGeneration_ != generation)
            return;
        self->stopLongRecording();
        // Set directly and without a hide timer, unlike the dictation-key message. It stays until
        // a new capture, a reset, or the next showing or closing clears it.
        self->longRecordMessage_ = std::string(longTimeoutMessage);
        self->changed();
    });
    auto& settings = deps_.settings;
    // The record and pause shortcuts and the system's own are what a new combination is checked
    // against. They are read once and moved into the monitor, so the whole capture judges by the
    // values at its start.
    std::vector<AppShortcut> others{settings.recordShortcut().get(), settings.pauseShortcut().get()};
    auto systemShortcuts = HotkeyConflicts::systemShortcuts(deps_.symbolicHotKeys);
    longRecordMonitor_ = deps_.keyEvents.addMonitor(
        captureMask, [weak = self_.weak(), key = settings.dictationHotkey().get(), others = std::move(others),
                      systemShortcuts = std::move(systemShortcuts)](const LocalKeyEvent& event) {
            auto* self = weak.get();
            return self ? self->handleLongEvent(event, key, others, systemShortcuts) : LocalKeyVerdict::pass;
        });
    changed();
}

LocalKeyVerdict
DictationSettingsSection::handleLongEvent(const LocalKeyEvent& event, const DictationHotkey& dictationKey,
                                          const std::vector<AppShortcut>& others,
                                          const std::vector<SystemShortcut>& systemShortcuts) {
    const auto input = longInput(event, dictationKey);
    if (!input)
        return LocalKeyVerdict::pass;
    const auto outcome = longRecorder_.handle(*input, dictationKey, others, systemShortcuts);
    // The outcome is logged without the input, so a combination appears in the log once it is
    // accepted and not while it is being typed.
    VelLog::info(VelLog::Category::system, "longDictationRecordInput",
                 {{"outcome",
                   describeOutcome<LongDictationShortcut>(
                       outcome, [](const LongDictationShortcut& shortcut) { return shortcut.rawValue(); })}});
    if (auto* accepted = std::get_if<LongDictationRecording::Accepted>(&outcome)) {
        // Copied out before the capture is stopped. The reference parameters point into what the
        // monitor's callback captured, and stopping removes that monitor, so they must not be read
        // after stopLongRecording().
        const auto shortcut = accepted->value;
        longRecordMessage_.reset();
        stopLongRecording();
        deps_.settings.longDictationShortcut().set(shortcut);
    } else if (auto* refused = std::get_if<LongDictationRecording::Refused>(&outcome)) {
        // The capture keeps running, so another combination can be tried at once. No generation
        // number is needed because the long messages have no hide timer.
        longRecordMessage_ = refused->text;
    } else if (std::holds_alternative<LongDictationRecording::Cancelled>(outcome)) {
        longRecordMessage_.reset();
        stopLongRecording();
    }
    changed();
    return LocalKeyVerdict::consume;
}

// The same idempotent order as stopRecording(): monitor, flag, then the switch, and the switch
// only if a capture was running.
void DictationSettingsSection::stopLongRecording() {
    if (longRecordMonitor_) {
        longRecordMonitor_->remove();
        longRecordMonitor_.reset();
    }
    const bool was = longRecording_;
    longRecording_ = false;
    if (was)
        longCapture_(false);
}

// --- The key probe ---

void DictationSettingsSection::runProbe() {
    // body() leaves the probe row out under the same condition, so this guards calls that do not
    // come from the button.
    if (!deps_.probeHotkey)
        return;
    // Set before the task is spawned, so the button is already drawn as waiting and disabled while
    // the probe runs.
    probeStatus_ = ProbeStatus{ProbeStatus::Waiting{}};
    changed();
    // The key is taken at the start and travels with the task, which lets the answer be matched to
    // the key it was asked for.
    spawn(deps_.mainQueue, probe(deps_.probeHotkey, self_.weak(), deps_.settings.dictationHotkey().get()));
}

// Static and given copies, so it does not need the section while it waits. If the section is gone
// by then, the result is dropped.
Task<void> DictationSettingsSection::probe(Probe function, Weak section, DictationHotkey key) {
    const ProbeResult result = co_await function();
    if (auto* self = section.get())
        self->probeAnswered(key, result);
}

void DictationSettingsSection::probeAnswered(const DictationHotkey& key, ProbeResult result) {
    // The key changed meanwhile: that change already cleared the status.
    if (deps_.settings.dictationHotkey().get() != key)
        return;
    switch (result) {
    case ProbeResult::received:
        probeStatus_ = ProbeStatus{ProbeStatus::Ok{}};
        break;
    case ProbeResult::notReceived:
        // The rival taps and secure input are looked up now, when the key has just failed to
        // arrive, and not taken from the cached warning, which may be older.
        probeStatus_ = ProbeStatus{ProbeStatus::Failed{HotkeyConflicts::probeFailureText(
            key, rivalTaps(), HotkeyConflicts::secureInputActive(deps_.keyboardWatchers))}};
        break;
    case ProbeResult::dictationOff:
        // Run before the message is built, because the message takes its reason from missing_,
        // which could be out of date.
        refreshPermissions();
        probeStatus_ = ProbeStatus{
            ProbeStatus::Failed{probeDictationOffMessage(deps_.settings.dictationEnabled().get(), missing_)}};
        break;
    }
    changed();
}

// Draws the probe button with at most one line beside it. With no status and dictation on, the
// button stands alone; with dictation off, a line says why it is disabled.
ViewNode DictationSettingsSection::probeRow() {
    const bool waiting = probeStatus_ && std::holds_alternative<ProbeStatus::Waiting>(probeStatus_->value);
    const bool enabled = deps_.settings.dictationEnabled().get();
    // Disabled while waiting, so a second probe cannot start from here, and while dictation is
    // off.
    ViewNode button = ViewNode::button(waiting ? "Жду нажатия…" : "Проверить клавишу", !waiting && enabled,
                                       [weak = self_.weak()] {
                                           if (auto* self = weak.get())
                                               self->runProbe();
                                       });
    button.id = std::string(Ids::probe);
    std::vector<ViewNode> parts{std::move(button)};
    const auto key = deps_.settings.dictationHotkey().get();
    if (!probeStatus_) {
        if (!enabled)
            parts.push_back(
                captionLine("Включите диктовку, чтобы проверить.", Tint::secondary, Ids::probeLabel));
    } else if (waiting) {
        parts.push_back(captionLine("Нажмите " + key.inSentence() + " — диктовка не начнётся.",
                                    Tint::secondary, Ids::probeLabel));
    } else if (std::holds_alternative<ProbeStatus::Ok>(probeStatus_->value)) {
        parts.push_back(symbolLine("checkmark.circle", "Клавиша доходит до Velnor.", Tint::green,
                                   std::string(Ids::probeLabel)));
    } else {
        // Failed is the one alternative left once waiting and ok have been tested, so taking it
        // out with get does not throw.
        parts.push_back(symbolLine("xmark.octagon", std::get<ProbeStatus::Failed>(probeStatus_->value).text,
                                   Tint::red, std::string(Ids::probeLabel)));
    }
    return ViewNode::row(std::move(parts), 8);
}

// --- The view ---

ViewNode DictationSettingsSection::body() {
    // Builds the rows from top to bottom in the order shown. Optional rows are left out instead of
    // drawn empty, so tests and lookups should find rows by id and not by position.
    auto& settings = deps_.settings;
    const auto key = settings.dictationHotkey().get();
    const auto longShortcut = settings.longDictationShortcut().get();
    std::vector<ViewNode> rows;

    rows.push_back(
        toggle(Ids::enabled, "Диктовка (зажать " + key.inSentence() + ")", settings.dictationEnabled()));

    if (auto warning = dictationWarningMessage(settings.dictationEnabled().get(), liveState_, missing_)) {
        rows.push_back(
            symbolLine("exclamationmark.triangle", *warning, Tint::orange, std::string(Ids::warning)));
        // The warning can come from the dictation state alone; the button row is added just when
        // there is a permission to ask for.
        if (!missing_.empty()) {
            // Asked once before the loop, so the buttons of one drawing get their titles from the
            // same answer.
            const bool neverAsked = DictationPermissions::microphoneNeverAsked(deps_.permissions);
            std::vector<ViewNode> buttons;
            for (const auto permission : missing_) {
                ViewNode button = ViewNode::button(
                    std::string(DictationPermissions::buttonTitle(permission, neverAsked)), true,
                    [weak = self_.weak(), permission] {
                        if (auto* self = weak.get())
                            DictationPermissions::resolve(permission, self->deps_.permissions,
                                                          self->deps_.mainQueue, self->deps_.settingsOpener);
                    });
                // The permission's name is added to a shared prefix, which keeps the ids of
                // several buttons apart.
                button.id = std::string(Ids::permissionButton) + std::string(toString(permission));
                buttons.push_back(std::move(button));
            }
            rows.push_back(ViewNode::row(std::move(buttons), 8));
        }
    }

    KeyCaptureField keyField{
        .text = key.title(),
        .prompt = "Нажмите клавишу…",
        .isRecording = recordingKey_,
        .action =
            [weak = self_.weak()] {
                if (auto* self = weak.get()) {
                    // The flag is read at the click and not at the drawing, so a click on an old
                    // node still does the opposite of the current state: it ends a running capture
                    // or starts a new one.
                    if (self->recordingKey_)
                        self->stopRecording();
                    else
                        self->startRecording();
                    self->changed();
                }
            },
    };
    ViewNode presets{.kind = ViewNode::Kind::menu, .toolTip = "Готовые варианты"};
    presets.id = std::string(Ids::presets);
    presets.symbol = "chevron.up.chevron.down";
    presets.buttonStyle = ViewNode::ButtonStyle::borderless;
    for (const auto& preset : DictationHotkey::presets())
        presets.choices.push_back({preset.rawValue(), preset.title()});
    presets.onChoose = [weak = self_.weak()](const std::string& tag) {
        auto* self = weak.get();
        if (!self)
            return;
        // Choosing a preset replaces a running capture. Stopping first also lowers recordingKey_,
        // so hotkeyChanged() clears the old message when the key is set. A tag that matches no key
        // still ends the capture but leaves the setting alone.
        self->stopRecording();
        if (auto preset = DictationHotkey::fromRawValue(tag))
            self->deps_.settings.dictationHotkey().set(*preset);
        self->changed();
    };
    // Hidden during a capture, where the field shows the prompt and not the key. It clears no
    // message itself, because hotkeyChanged() does that when the key changes.
    ResetButton keyReset{.visible = key != DictationHotkey::defaultKey() && !recordingKey_,
                         .action = [weak = self_.weak()] {
                             if (auto* self = weak.get())
                                 self->deps_.settings.dictationHotkey().set(DictationHotkey::defaultKey());
                         }};
    rows.push_back(
        ViewNode::row({ViewNode::styledText("Клавиша диктовки"), ViewNode::spacer(),
                       ViewNode::row({keyField.node(std::string(Ids::keyField), true), std::move(presets),
                                      keyReset.node(std::string(Ids::keyReset))},
                                     6)}));
    if (recordingKey_)
        rows.push_back(
            captionLine("Нажмите и отпустите одну клавишу: ⌥ ⌘ ⌃ ⇧ (левую или правую), Fn или F1–F20. "
                        "Esc — отмена.",
                        Tint::secondary, Ids::keyHint));
    if (recordMessage_)
        rows.push_back(captionLine(*recordMessage_, Tint::orange, Ids::keyMessage));
    if (auto note = key.tradeOff())
        rows.push_back(captionLine(*note, Tint::secondary, Ids::tradeOff));
    if (hotkeyWarning_)
        rows.push_back(symbolLine("exclamationmark.triangle", *hotkeyWarning_, Tint::orange,
                                  std::string(Ids::hotkeyWarning)));
    if (deps_.probeHotkey)
        rows.push_back(probeRow());
    rows.push_back(
        ViewNode::caption("Держите клавишу и говорите. Для длинного текста — сочетание ниже. Esc во время "
                          "записи отменяет диктовку — текст не вставится.",
                          Tint::secondary));

    KeyCaptureField longField{
        .text = longShortcut.display(key),
        .prompt = "Нажмите сочетание…",
        .isRecording = longRecording_,
        .action =
            [weak = self_.weak()] {
                if (auto* self = weak.get()) {
                    if (self->longRecording_)
                        self->stopLongRecording();
                    else
                        self->startLongRecording();
                    self->changed();
                }
            },
    };
    ResetButton longReset{
        .visible = longShortcut != LongDictationShortcut::defaultShortcut() && !longRecording_,
        .action = [weak = self_.weak()] {
            if (auto* self = weak.get()) {
                // Cleared by hand because the long shortcut's observer merely redraws; it has no
                // counterpart to hotkeyChanged().
                self->longRecordMessage_.reset();
                self->deps_.settings.longDictationShortcut().set(LongDictationShortcut::defaultShortcut());
                self->changed();
            }
        }};
    rows.push_back(ViewNode::row({ViewNode::styledText("Длинная диктовка"), ViewNode::spacer(),
                                  ViewNode::row({longField.node(std::string(Ids::longField), true),
                                                 longReset.node(std::string(Ids::longReset))},
                                                6)}));
    if (longRecording_)
        rows.push_back(captionLine("Держите " + key.inSentence() + " и нажмите вторую клавишу, " +
                                       "или наберите своё сочетание (например, ⌃⌥D). Esc — отмена.",
                                   Tint::secondary, Ids::longHint));
    if (longRecordMessage_)
        rows.push_back(captionLine(*longRecordMessage_, Tint::orange, Ids::longMessage));
    // The registration status is looked up just for a shortcut that stands on its own, without the
    // dictation key. An action absent from the map, or one whose status has no text, adds no row.
    if (deps_.shortcuts && longShortcut.standaloneShortcut()) {
        const auto statuses = deps_.shortcuts->status().get();
        if (auto status = statuses.find(ShortcutAction::longDictation); status != statuses.end())
            if (auto text = status->second.text())
                rows.push_back(symbolLine("xmark.octagon", *text, Tint::red, std::string(Ids::longStatus)));
    }

    ViewNode policy{.kind = ViewNode::Kind::picker, .label = "Микрофон для диктовки"};
    policy.id = std::string(Ids::microphonePolicy);
    for (const auto choice : allDictationMicrophonePolicies)
        policy.choices.push_back({std::string(toString(choice)), std::string(title(choice))});
    policy.selection = std::string(toString(settings.dictationMicrophonePolicy().get()));
    // Refers to the settings store itself and not to the local name, so the callback stays valid
    // after body() returns for as long as the store lives. A tag that names no policy is ignored.
    policy.onChoose = [&settings](const std::string& tag) {
        if (auto choice = dictationMicrophonePolicyFromString(tag))
            settings.dictationMicrophonePolicy().set(*choice);
    };
    rows.push_back(std::move(policy));
    rows.push_back(ViewNode::caption(
        "Пока микрофон наушников Bluetooth (AirPods) открыт, они переходят в режим гарнитуры, и звук в "
        "других "
        "программах портится. Поэтому по умолчанию диктовка слушает микрофон Mac, если система берёт звук с "
        "Bluetooth-наушников. Изменение применяется сразу.",
        Tint::secondary));
    rows.push_back(toggle(Ids::keepsClipboard, "Оставлять продиктованное в буфере обмена",
                          settings.dictationKeepsClipboard()));
    rows.push_back(
        ViewNode::caption("Выключено: обычные копирование и вставка работают как всегда — диктовка "
                          "возвращает прежнее содержимое буфера.",
                          Tint::secondary));
    rows.push_back(toggle(Ids::keepsHistory, "Хранить историю диктовок", settings.dictationKeepsHistory()));
    rows.push_back(
        ViewNode::caption("Последние десять диктовок лежат в меню в строке меню, пока работает Velnor. "
                          "Выключите, если не хотите, чтобы продиктованный текст где-то оставался. "
                          "Текст, который не вставили из-за поля пароля, в историю не попадает никогда.",
                          Tint::secondary));
    return ViewNode{.kind = ViewNode::Kind::section, .label = "Диктовка", .children = std::move(rows)};
}

} // namespace velnor

/*
 * Keeps the state of the shortcut settings and turns it into view nodes. Two activities share that
 * state: a capture, opened by start() and closed by stop(), and a check, opened by startCheck()
 * through the manager and closed in checkEnded() when the manager reports the end. Starting either
 * one first ends or clears the other. Handlers change the fields and then call changed(), which
 * moves the revision to show that body() is out of date; stop() and resetCheck() leave that call
 * to their callers. Callbacks given to buttons, the timer, the key monitor and the manager hold a
 * weak token, so they may run after the section is gone.
 */
#include "Views/ShortcutsSection.hpp"

#include "Platform/ShellWindow.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Services/Settings/ShortcutRecording.hpp"
#include "Services/Shortcuts/HotKeyManager.hpp"
#include "Support/Executor.hpp"
#include "Support/Text.hpp"
#include "Views/KeyCaptureField.hpp"

#include <algorithm>

namespace velnor {

namespace {

// Counted in graphemes, because a cut by bytes could split a character that takes several.
constexpr std::size_t kLoggedOutcomeLength = 40;

// Tests the alternatives in turn; an outcome that is none of the three means the capture goes on,
// and is logged as "waiting".
std::string describe(const ShortcutRecording::Outcome& outcome) {
    if (auto* accepted = std::get_if<ShortcutRecording::Accepted>(&outcome))
        return "accepted(" + accepted->value.display() + ")";
    if (auto* refused = std::get_if<ShortcutRecording::Refused>(&outcome))
        return "refused(" + refused->text + ")";
    if (std::holds_alternative<ShortcutRecording::Cancelled>(outcome))
        return "cancelled";
    return "waiting";
}

ViewNode lineNode(const ShortcutsSection::Line& line, std::string id) {
    ViewNode text = ViewNode::caption(line.text, line.tint);
    return ViewNode::row({ViewNode::image(line.symbol, ViewNode::Font::caption, line.tint), std::move(text)},
                         4)
        .withId(std::move(id));
}

} // namespace

std::string ShortcutsSection::Ids::field(ShortcutAction action) {
    return "shortcuts." + std::string(toString(action)) + ".field";
}
std::string ShortcutsSection::Ids::reset(ShortcutAction action) {
    return "shortcuts." + std::string(toString(action)) + ".reset";
}
std::string ShortcutsSection::Ids::status(ShortcutAction action) {
    return "shortcuts." + std::string(toString(action)) + ".status";
}

ShortcutsSection::ShortcutsSection(Dependencies dependencies)
    : deps_(std::move(dependencies)) {
    // The parameter is generic because the observed values differ in type and are not needed:
    // body() reads the current ones itself. These observers hold a plain this, so the
    // subscriptions must not outlive the section.
    auto redraw = [this](const auto&) { changed(); };
    subscriptions_.push_back(deps_.manager.status().observe(redraw));
    subscriptions_.push_back(deps_.manager.meetingRecording().observe(redraw));
    // A new combination ends whatever a check found out.
    auto shortcutChanged = [this](const AppShortcut&) {
        resetCheck();
        changed();
    };
    subscriptions_.push_back(deps_.settings.recordShortcut().observeChanges(shortcutChanged));
    subscriptions_.push_back(deps_.settings.pauseShortcut().observeChanges(shortcutChanged));
    // Reacts to the closing of any shell window, whichever one it is, so neither a capture nor a
    // check is left open behind a closed window.
    subscriptions_.push_back(ShellWindow::observeAnyWillClose([this](ShellWindow&) {
        stop();
        resetCheck();
        message_.reset();
        changed();
    }));
}

ShortcutsSection::~ShortcutsSection() {
    // Subscriptions go first, so that nothing stop() or resetCheck() sets off comes back through
    // an observer holding this. Both calls run in the body, while the members are still alive for
    // a callback that arrives during them.
    subscriptions_.clear();
    stop();
    resetCheck();
}

void ShortcutsSection::disappear() {
    stop();
    resetCheck();
    changed();
}

std::string ShortcutsSection::plural(int count) {
    // The last digit decides, except that 11 to 14 take no ending. So 3 gives "а", 13 gives "" by
    // its last two digits, 22 gives "а" by its last digit, and 112 gives "" because its last two
    // digits are 12.
    const int lastTwo = count % 100;
    const int last = count % 10;
    return (lastTwo < 11 || lastTwo > 14) && last >= 2 && last <= 4 ? "а" : "";
}

std::string ShortcutsSection::suspects(const KeyboardWatchers& watchers, std::int32_t ownProcessId) {
    // Two steps: find which processes watch the keyboard, leaving the choice to the helper that
    // knows our own process id, then narrow them to the rivals worth naming. With none left the
    // result is empty, and the sentence in statusLine() still reads correctly without it.
    const auto owners = HotkeyConflicts::keyboardTapOwners(watchers, ownProcessId);
    const auto rivals = HotkeyConflicts::rivals(owners);
    if (rivals.empty())
        return {};
    std::string names;
    for (const auto& rival : rivals)
        names += (names.empty() ? "" : ", ") + rival.name;
    return " (например, " + names + ")";
}

// One line per row, so the order of the tests is the priority: a press that arrived, a press
// missing after a finished check, the message of the last capture, then the manager's registration
// error.
std::optional<ShortcutsSection::Line> ShortcutsSection::statusLine(ShortcutAction action) const {
    const AppShortcut shortcut = deps_.settings.shortcut(action);
    const auto hit = hits_.find(action);
    // Counts are shown during a check, and afterwards while lastEnd_ is set, which checkEnded()
    // does for an end by the user or by time-out.
    if (hit != hits_.end() && (checking_ || lastEnd_))
        return Line{ViewNode::Tint::green, "checkmark.circle",
                    "Доходит до Velnor — нажато " + std::to_string(hit->second) + " раз" +
                        plural(hit->second) + ". Запись и пауза во время проверки не срабатывают."};
    // A missing hit cannot tell a press caught elsewhere from one the user did not make, so the
    // text allows for both. While the check runs this line is held back, because the press may
    // still come.
    if (!checking_ && lastEnd_ && hit == hits_.end())
        return Line{ViewNode::Tint::orange, "questionmark.circle",
                    "Нажатие " + shortcut.display() +
                        " не пришло. Если вы нажимали — его перехватывает другая " + "программа" +
                        suspects(deps_.keyboardWatchers, deps_.ownProcessId) +
                        ". Если не нажимали — проверьте ещё раз."};
    // There is a single message for the whole section, so it is matched to the row it belongs to.
    if (message_ && message_->first == action)
        return Line{ViewNode::Tint::orange, "exclamationmark.triangle", message_->second};
    // A local copy of the map, so that the iterator found in it stays valid while its text is
    // read.
    const auto statuses = deps_.manager.status().get();
    if (auto status = statuses.find(action); status != statuses.end())
        if (auto text = status->second.text())
            return Line{ViewNode::Tint::red, "xmark.octagon", *text};
    return std::nullopt;
}

std::optional<ShortcutsSection::Line> ShortcutsSection::checkSummary() const {
    // busy_ records that a check was refused or stopped; the live recording state is tested as
    // well, so the line goes away when the meeting ends although busy_ stays set.
    if (busy_ && deps_.manager.meetingRecording().get())
        // Names the record shortcut as it is now: the user may just have changed it here.
        return Line{ViewNode::Tint::orange, "record.circle",
                    "Идёт запись встречи — проверьте сочетания после неё: сейчас " +
                        deps_.settings.recordShortcut().get().display() + " должно её останавливать."};
    if (checking_)
        return Line{
            ViewNode::Tint::secondary, "keyboard",
            "Идёт проверка. Нажимайте сочетания сколько угодно — запись и пауза не сработают, пока не "
            "нажмёте «Закончить проверку»."};
    // An empty lastEnd_ compares unequal, so this needs no separate test. The two minutes in the
    // text repeat checkLimit and must change together with it.
    if (lastEnd_ == ShortcutCheckEnd::timeout)
        return Line{ViewNode::Tint::secondary, "clock",
                    "Проверка закончилась сама через 2 минуты — сочетания снова работают."};
    return std::nullopt;
}

ViewNode ShortcutsSection::row(ShortcutAction action) {
    const AppShortcut shortcut = deps_.settings.shortcut(action);
    const bool pressed = hits_.contains(action);
    // The field has two uses. In a capture it is lit for the row being recorded; in a check it is
    // lit for rows still waiting for a press and turns to confirmed after the first hit.
    KeyCaptureField field{
        .text = shortcut.display(),
        .prompt = checking_ ? "Нажмите " + shortcut.display() : "Нажмите сочетание…",
        .isRecording = recording_ == action || (checking_ && !pressed),
        .confirmed = checking_ && pressed,
        .action =
            [weak = self_.weak(), action] {
                if (auto* self = weak.get()) {
                    if (self->recording_ == action)
                        self->stop();
                    else
                        self->start(action);
                    // start() already reports its change, but stop() does not, so cancelling by a
                    // second click needs this call to be drawn.
                    self->changed();
                }
            },
    };
    // The row being recorded stays enabled, since clicking it again is how a capture is cancelled
    // by mouse. Other rows wait until it ends, and a check disables them all.
    const bool enabled = !checking_ && !(recording_ && recording_ != action);
    // Hidden in every row while any capture runs, so a default cannot be set in the middle of one.
    ResetButton reset{
        .visible = shortcut != defaultShortcut(action) && !recording_,
        .action =
            [weak = self_.weak(), action] {
                if (auto* self = weak.get()) {
                    self->deps_.settings.setShortcut(defaultShortcut(action), action);
                    self->message_.reset();
                    self->changed();
                }
            },
    };
    ViewNode name = ViewNode::styledText(std::string(title(action)));
    std::vector<ViewNode> parts;
    parts.push_back(ViewNode::row({std::move(name), ViewNode::spacer(),
                                   field.node(Ids::field(action), enabled), reset.node(Ids::reset(action))},
                                  6));
    if (auto line = statusLine(action))
        parts.push_back(lineNode(*line, Ids::status(action)));
    return ViewNode::column(std::move(parts), 4);
}

ViewNode ShortcutsSection::body() {
    std::vector<ViewNode> children;
    for (const auto action : listedActions)
        children.push_back(row(action));
    // One button in two roles under the same id. Starting a check is disabled during a capture,
    // while ending a check stays possible throughout.
    ViewNode check = checking_ ? ViewNode::button("Закончить проверку", true,
                                                  [weak = self_.weak()] {
                                                      if (auto* self = weak.get())
                                                          self->endCheck();
                                                  })
                               : ViewNode::button("Проверить сочетания", !recording_, [weak = self_.weak()] {
                                     if (auto* self = weak.get())
                                         self->startCheck();
                                 });
    check.id = std::string(Ids::check);
    check.isDefault = checking_;
    children.push_back(ViewNode::row({std::move(check), ViewNode::spacer()}));
    if (auto summary = checkSummary())
        children.push_back(lineNode(*summary, std::string(Ids::summary)));
    children.push_back(
        ViewNode::caption("Работают из любой программы. Нажмите на поле и введите новое сочетание: два "
                          "модификатора и клавиша (⌃⌥D) или F1–F20. Esc — отмена.",
                          ViewNode::Tint::secondary));
    return ViewNode{
        .kind = ViewNode::Kind::section, .label = "Сочетания клавиш", .children = std::move(children)};
}

void ShortcutsSection::start(ShortcutAction action) {
    // Closes an earlier capture first, so that its monitor is removed and keyRecording receives
    // its false before the new true.
    stop();
    resetCheck();
    message_.reset();
    recording_ = action;
    if (deps_.keyRecording)
        deps_.keyRecording(true);
    // Marks this capture, as posted timers are not cancelled. Say capture 1 is cancelled and the
    // same action is started again after 10 seconds as capture 2: the first timer fires at 30
    // seconds, finds 1 against 2 and returns, so the second capture keeps its full 30 seconds.
    // Comparing the action alone would miss this case.
    const auto token = ++generation_;
    deps_.mainQueue.postAfter(captureTimeout, [weak = self_.weak(), action, token] {
        auto* self = weak.get();
        if (!self || self->recording_ != action || self->generation_ != token)
            return;
        self->stop();
        self->message_ = {action, "Время вышло — нажмите «Изменить…» ещё раз."};
        self->changed();
    });
    // Built from all shortcut actions, not just the listed ones, so a clash with an action that
    // has no row here is found too. Both this list and the system's are taken once and serve the
    // whole capture.
    std::vector<AppShortcut> others;
    for (const auto other : allShortcutActions)
        if (other != action)
            others.push_back(deps_.settings.shortcut(other));
    auto systemShortcuts = HotkeyConflicts::systemShortcuts(deps_.symbolicHotKeys);
    // Without a monitor the capture still shows as running and ends by its time-out or a click.
    monitor_ = deps_.keyEvents.addMonitor(
        LocalKeyEventType::maskBit(LocalKeyEventType::keyDown),
        [weak = self_.weak(), action, others = std::move(others),
         systemShortcuts = std::move(systemShortcuts)](const LocalKeyEvent& event) {
            auto* self = weak.get();
            if (!self)
                return LocalKeyVerdict::pass;
            return self->handleKeyDown(action, event, others, systemShortcuts);
        });
    changed();
}

LocalKeyVerdict ShortcutsSection::handleKeyDown(ShortcutAction action, const LocalKeyEvent& event,
                                                const std::vector<AppShortcut>& others,
                                                const std::vector<SystemShortcut>& systemShortcuts) {
    // A held key is swallowed without being judged again, so holding a refused combination does
    // not log or refuse it repeatedly.
    if (event.type != LocalKeyEventType::keyDown || event.autorepeat)
        return LocalKeyVerdict::consume;
    // A key without a code of ours reads as one no table has, and is refused as such.
    const auto keyCode = static_cast<std::uint32_t>(event.keyCode);
    const auto outcome = ShortcutRecording::handle(keyCode, AppShortcut::carbonModifiers(event.flags), others,
                                                   systemShortcuts);
    VelLog::info(VelLog::Category::system, "shortcutRecordInput",
                 {{"action", std::string(toString(action))},
                  {"keyCode", std::to_string(event.keyCode)},
                  {"outcome", text::graphemePrefix(describe(outcome), kLoggedOutcomeLength)}});
    if (auto* accepted = std::get_if<ShortcutRecording::Accepted>(&outcome)) {
        deps_.settings.setShortcut(accepted->value, action);
        message_.reset();
        stop();
    } else if (auto* refused = std::get_if<ShortcutRecording::Refused>(&outcome)) {
        message_ = {action, refused->text};
    } else if (std::holds_alternative<ShortcutRecording::Cancelled>(outcome)) {
        message_.reset();
        stop();
    }
    changed();
    // Consumed whatever the outcome, so that a combination typed into the field does not also act
    // on the window.
    return LocalKeyVerdict::consume;
}

// Harmless to call with no capture running. The monitor and recording_ are tested separately
// because a capture can run without a monitor, and keyRecording gets false just for a capture that
// was open, which keeps its calls paired.
void ShortcutsSection::stop() {
    if (monitor_) {
        monitor_->remove();
        monitor_.reset();
    }
    if (recording_ && deps_.keyRecording)
        deps_.keyRecording(false);
    recording_.reset();
}

void ShortcutsSection::startCheck() {
    stop();
    message_.reset();
    hits_.clear();
    lastEnd_.reset();
    busy_ = false;
    const bool started = deps_.manager.startCheck(
        checkLimit,
        [weak = self_.weak()](ShortcutAction action) {
            if (auto* self = weak.get()) {
                // A missing entry starts at zero, so the first press makes it 1; the presence of
                // an entry is what row() and statusLine() take as pressed.
                ++self->hits_[action];
                self->changed();
            }
        },
        [weak = self_.weak()](ShortcutCheckEnd end) {
            if (auto* self = weak.get())
                self->checkEnded(end);
        });
    if (started)
        checking_ = true;
    else
        busy_ = true;
    changed();
}

// Leaves checking_ alone; checkEnded() clears it through the callback given to the manager.
void ShortcutsSection::endCheck() {
    deps_.manager.endCheck(ShortcutCheckEnd::user);
}

// An end by the user or by time-out keeps the counts, because they are the result the rows report.
// The other two ends drop them, as an incomplete check would wrongly mark unpressed shortcuts as
// missing.
void ShortcutsSection::checkEnded(ShortcutCheckEnd end) {
    checking_ = false;
    switch (end) {
    case ShortcutCheckEnd::user:
    case ShortcutCheckEnd::timeout:
        lastEnd_ = end;
        break;
    case ShortcutCheckEnd::interrupted:
        hits_.clear();
        lastEnd_.reset();
        break;
    case ShortcutCheckEnd::meetingStarted:
        hits_.clear();
        lastEnd_.reset();
        busy_ = true;
        break;
    }
    changed();
}

void ShortcutsSection::resetCheck() {
    // Ended before the fields are cleared, so anything checkEnded() writes during this call is
    // wiped by the lines below.
    deps_.manager.endCheck(ShortcutCheckEnd::interrupted);
    hits_.clear();
    lastEnd_.reset();
    busy_ = false;
}

} // namespace velnor

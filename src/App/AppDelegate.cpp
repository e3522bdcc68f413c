/*
 * Computes storage notices and busy reasons as plain values, and carries out the shell's steps at
 * launch, activation and termination. The recording, call and dictation flags sit in one shared
 * block of atomics. At launch the notification manager receives two closures that hold this block
 * weakly, so each question reads the current flags and a vanished block counts as not busy. The
 * destructor takes the closures off again, so the environment must still be alive then. Menus are
 * kept as models that are replaced whole.
 */
#include "App/AppDelegate.hpp"

#include "App/AppEnvironment.hpp"
#include "Detection/CallSessionPolicy.hpp"
#include "Notifications/NotificationManager.hpp"
#include "Services/Log/VelLog.hpp"
#include "Support/MainQueue.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Text.hpp"

#include <cassert>

namespace velnor {

namespace StorageHooks {

namespace {

// Each line break (CR LF counting as one) becomes a single space.
std::string withLineBreaksAsSpaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t offset = 0;
    while (offset < text.size()) {
        // decodeUtf8 moves offset past the scalar, so start is kept to copy the original bytes
        // unchanged. For "a\r\nb" the CR is read at 1, offset becomes 2, the LF found there moves
        // it to 3, and the result is "a b".
        std::size_t start = offset;
        char32_t scalar = text::decodeUtf8(text, offset);
        if (scalar == U'\r' && offset < text.size() && text[offset] == '\n') {
            ++offset;
            out += ' ';
        } else if (text::isMember(scalar, text::CharacterSet::newlines)) {
            out += ' ';
        } else {
            out.append(text.substr(start, offset - start));
        }
    }
    return out;
}

} // namespace

// One reason is given at a time: with stoppingRecording and processingJobs both set the answer is
// the stopping text, and the processing text appears once the first flag clears.
std::optional<std::string> busyReason(const BusyState& state) {
    if (state.recording)
        return "идёт запись встречи";
    if (state.startingRecording)
        return "запись встречи запускается";
    if (state.stoppingRecording)
        return "запись встречи останавливается";
    if (state.processingJobs)
        return "идёт обработка записей";
    if (state.deliveringQueues)
        return "отправляются записи на сервер";
    if (state.retentionRunning)
        return "идёт очистка старого аудио";
    return std::nullopt;
}

MenuItems menuItems(const std::optional<Notice>& notice, const std::optional<std::string>& fallback) {
    MenuItems items;
    if (notice) {
        std::string title = withLineBreaksAsSpaces(notice->text);
        // Counting graphemes keeps a cut from splitting a character. A title of 70 stays whole,
        // while one of 71 becomes 70 plus the ellipsis. The warning sign and its space are added
        // afterwards and not counted, so a cut problem title shows 73 characters.
        if (text::graphemeCount(title) > noticeTitleLimit)
            title = text::graphemePrefix(title, noticeTitleLimit) + "…";
        items.notice = {true, (notice->isProblem ? "⚠ " : "") + title, notice->text};
    }
    if (fallback)
        items.fallback = {true, std::string(fallbackTitle), *fallback};
    return items;
}

} // namespace StorageHooks

namespace {

SystemLog delegateLog() {
    return SystemLog("com.velnor.app", "AppDelegate");
}

} // namespace

AppDelegate::AppDelegate(AppEnvironment& environment)
    : environment_(environment)
    , mainQueue_(environment.mainQueue()) {
    assertOnMainQueue();
}

AppDelegate::~AppDelegate() {
    // Providers on the manager outlive the delegate: they answer as for a gone delegate.
    NotificationManager& notifications = environment_.notifications();
    notifications.isQuietPeriod.set(nullptr);
    notifications.isRecordingActive.set(nullptr);
}

// The check is an assert, so a build with NDEBUG does not make it; callers have to keep to the
// main queue regardless.
void AppDelegate::assertOnMainQueue() const {
    assert(mainQueue_.isCurrent() && "AppDelegate is used on the main queue only");
}

void AppDelegate::applicationDidFinishLaunching() {
    assertOnMainQueue();
    delegateLog().notice("Velnor: launched");
    const BundleInfo& bundle = environment_.platform().bundle;
    VelLog::info(VelLog::Category::system, "appStart",
                 {{"version", bundle.string(InfoKey::shortVersion).value_or("?")},
                  {"build", bundle.string(InfoKey::bundleVersion).value_or("?")}});

    NotificationManager& notifications = environment_.notifications();
    notifications.noteLaunchStarted(environment_.platform().clock.now());
    notifications.reconcileAtLaunch();
    // The closures capture the flags and not the delegate, because they can be asked from another
    // thread while the delegate goes away. A successful lock keeps the block alive until the
    // answer is given.
    const std::weak_ptr<BusyFlags> weak = busy_;
    // Dictation does not make a quiet period, although it does count in isUserBusy.
    notifications.isQuietPeriod.set([weak] {
        const auto busy = weak.lock();
        return busy && (busy->recording || busy->call);
    });
    notifications.isRecordingActive.set([weak] {
        const auto busy = weak.lock();
        return busy && busy->recording.load();
    });

    installEditMenu();
}

void AppDelegate::installEditMenu() {
    assertOnMainQueue();
    using Modifier = MenuEntry::Modifier;
    mainMenu_ = MenuModel{"Правка",
                          {{"Отменить", "undo:", "z"},
                           {"Повторить", "redo:", "z", Modifier::commandShift},
                           MenuEntry::separatorEntry(),
                           {"Вырезать", "cut:", "x"},
                           {"Копировать", "copy:", "c"},
                           {"Вставить", "paste:", "v"},
                           {"Выделить всё", "selectAll:", "a"}}};
}

// The gate says whether interrupting is allowed, hence the negation. The flags are loaded one by
// one, so the answer is not a snapshot of a single moment.
bool AppDelegate::isUserBusy() const {
    return !CallDetectionGate::mayInterruptUser(busy_->recording, busy_->call, busy_->dictating);
}

void AppDelegate::applicationWillTerminate() {
    assertOnMainQueue();
    VelLog::info(VelLog::Category::system, "appStop");
}

void AppDelegate::activate() {
    assertOnMainQueue();
    // Windows come with the interface; until then coming to the front is only recorded.
    delegateLog().notice("activate: asked to come to the front");
}

void AppDelegate::refreshStorageMenuItems(const std::optional<StorageHooks::Notice>& notice,
                                          const std::optional<std::string>& fallback) {
    assertOnMainQueue();
    // Both items are rebuilt together: a call that passes a notice but no fallback hides a
    // fallback item shown before.
    storageMenuItems_ = StorageHooks::menuItems(notice, fallback);
}

} // namespace velnor

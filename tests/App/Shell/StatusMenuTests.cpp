/*
 * Checks the status menu from its text functions up to the live menu. The plain tests cover
 * titles, block reasons and the initial rows; the fixture puts StatusMenu over the real
 * coordinator and record commands in mock time. Changes to the recording state, queue, settings
 * and server reachability reach the menu as queued observations, so tests settle the scheduler
 * before reading the rows, icon and tooltip. Clicks run through the items' own actions, and
 * whatever leaves the menu lands in hooks that write to a shared call list.
 */
#include "App/RecordingControlFixture.hpp"
#include "App/Shell/MyTranscriptsMenu.hpp"
#include "App/Shell/RecordCommands.hpp"
#include "App/Shell/ScriptedAlertPresenter.hpp"
#include "App/Shell/StatusMenu.hpp"
#include "Detection/CallSessionPolicy.hpp"
#include "Notifications/FakeNotificationCenter.hpp"
#include "Notifications/NotificationManager.hpp"
#include "Platform/Sim/InMemoryPasteboard.hpp"
#include "Platform/Sim/RecordingWorkspace.hpp"
#include "Platform/Sim/SimulatedGlobalHotKeys.hpp"
#include "Platform/StatusItem.hpp"
#include "Services/Shortcuts/HotKeyManager.hpp"
#include "Support/Fixtures/MyTranscriptsRig.hpp"
#include "Views/MenuBarIcon.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using Kind = RecordBlockReason::Kind;
using Action = StatusMenu::StatusLineAction;
using Line = StatusMenu::StatusLine;

// A fresh random id keeps separately built jobs apart; the stage and progress are what the titles
// are made from.
ProcessingJob jobAt(ProcessingJob::Stage stage, double progress = 0) {
    ProcessingJob job;
    job.id = Uuid::random();
    job.stage = stage;
    job.transcriptionProgress = progress;
    return job;
}

// Counts units rather than bytes: sixty times a Cyrillic letter is 60 characters but 120 bytes in
// UTF-8, which is what the length limits are tested with.
std::string repeated(std::string_view unit, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += unit;
    return text;
}

TEST(StatusMenuText, HeaderTitleTakesATrimmedLabelOfSubstance) {
    EXPECT_EQ(StatusMenu::headerTitle(std::nullopt), "Velnor");
    // A label of white space alone counts as no label, so no dangling dash is left behind the
    // name.
    EXPECT_EQ(StatusMenu::headerTitle(" \t\n"), "Velnor");
    EXPECT_EQ(StatusMenu::headerTitle("\n Офис \t"), "Velnor — Офис");
}

TEST(StatusMenuText, StatusLineForEachBlockReason) {
    struct Case {
        RecordBlockReason reason;
        // Empty when the reason puts nothing on the status line, as with no block at all.
        std::optional<Line> line;
    };
    // Two reasons share this line: a server reported offline and one unconfirmed because of the
    // network. It is no problem and has no action, since recording goes on and is sent later.
    const Line offline{"Сервер недоступен — отправим позже",
                       "Velnor — сервер недоступен, записи отправим позже", false, std::nullopt};
    // The flag after the tooltip chooses between problem and idle icon, and the action decides
    // whether the row can be clicked. They are independent: the missing model is a problem, but
    // nothing in the menu can cure it, so it has no action.
    const Case cases[] = {
        {RecordBlockReason::serverUnconfirmed(ServerReachability::requiresPairing),
         Line{"Требуется привязка", "Velnor — требуется привязка", true, Action::openPairing}},
        {RecordBlockReason::of(Kind::checkingPairing),
         Line{"Проверяем привязку…", "Velnor — проверяем привязку", false, std::nullopt}},
        {RecordBlockReason::of(Kind::keychainUnavailable),
         Line{"Нет доступа к Связке ключей — повторить", "Velnor — нет доступа к Связке ключей", true,
              Action::retryKeychain}},
        {RecordBlockReason::of(Kind::nameMissing),
         Line{"Укажите имя: Настройки → Общие", "Velnor — укажите имя в Настройках", true,
              Action::openSettings}},
        {RecordBlockReason::of(Kind::notPaired),
         Line{"Требуется привязка: откройте настройку", "Velnor — требуется привязка", true,
              Action::openPairing}},
        {RecordBlockReason::of(Kind::modelMissing),
         Line{"Файлы модели GigaAM не найдены — переустановите приложение",
              "Velnor — не найдены файлы модели", true, std::nullopt}},
        {RecordBlockReason::serverUnconfirmed(ServerReachability::network), offline},
        {RecordBlockReason::of(Kind::serverOffline), offline},
        {RecordBlockReason::serverUnconfirmed(ServerReachability::online), std::nullopt},
        {RecordBlockReason::of(Kind::none), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toString(c.reason));
        EXPECT_EQ(StatusMenu::statusLine(c.reason, false), c.line);
    }
    // The second argument changes the wording of the keychain row, which then speaks of the
    // pairing key; the first loop passes false throughout.
    EXPECT_EQ(StatusMenu::statusLine(RecordBlockReason::of(Kind::keychainUnavailable), true)->text,
              "Нет доступа к ключу привязки — повторить");
}

TEST(StatusMenuText, QueueRecordingDeadLetterAndFailureTitles) {
    using Stage = ProcessingJob::Stage;
    EXPECT_EQ(StatusMenu::queueSuffix({}), "");
    // Below one percent the line speaks of the model starting: 0.007 would otherwise read as 0%.
    EXPECT_EQ(StatusMenu::queueLabel({jobAt(Stage::transcribing, 0.007)}), "запуск модели...");
    // The percentage is cut, not rounded: 42.9 gives 42, so the line never runs ahead of the work.
    EXPECT_EQ(StatusMenu::queueLabel({jobAt(Stage::transcribing, 0.429)}), "транскрипция 42%");
    EXPECT_EQ(StatusMenu::queueLabel({jobAt(Stage::merging)}), "смешивание аудио");
    EXPECT_EQ(StatusMenu::queueLabel({jobAt(Stage::sending)}), "отправка на сервер");
    // Three copies of one job, ids included; the suffix goes by the length of the list.
    const std::vector<ProcessingJob> three(3, jobAt(Stage::queued));
    EXPECT_EQ(StatusMenu::queueSuffix(three), " · в очереди (3)");
    // Minutes are not folded into hours.
    EXPECT_EQ(StatusMenu::recordingTitle(75 * 60 + 3.9, true, StatusMenu::queueSuffix(three)),
              "Запись 75:03 · пауза · в очереди (3)");
    // Fractions of a second are dropped: 4503.9 s gave 75:03 above, and 0.4 s is still 00:00.
    EXPECT_EQ(StatusMenu::recordingTitle(0.4, false, ""), "Запись 00:00");

    // Zero and negative counts both give no title, which keeps the row out of the menu.
    EXPECT_EQ(StatusMenu::deadLetterMenuTitle(0), std::nullopt);
    EXPECT_EQ(StatusMenu::deadLetterMenuTitle(-1), std::nullopt);
    EXPECT_EQ(StatusMenu::deadLetterMenuTitle(1), "⚠ Не отправлено записей: 1 — повторить отправку");

    // Sixty characters still fit whole; with the sixty-first the text is cut back to sixty and an
    // ellipsis follows. The two-byte letter shows that characters are counted, as a limit of 60
    // bytes would cut after thirty.
    const std::string sixty = repeated("ё", 60);
    EXPECT_EQ(StatusMenu::lastFailureTitle(sixty), "⚠ Последний сбой: " + sixty + " — Показать");
    EXPECT_EQ(StatusMenu::lastFailureTitle(sixty + "ж"), "⚠ Последний сбой: " + sixty + "… — Показать");
}

// One row of the menu as the user sees it.
struct Row {
    std::string title;
    bool enabled = true;
    std::string key; // modifiers and key, as "^⌘r"
    bool operator==(const Row&) const = default;
};

// Lets a failed comparison print the rows in readable form instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << "{" << row.title << (row.enabled ? "" : " (disabled)") << " " << row.key << "}";
}

// Hidden items are left out, so a row that should have appeared shows up as a missing element.
// Separators become a disabled dash, which keeps their place in the order comparable.
std::vector<Row> visibleRows(const Menu& menu) {
    std::vector<Row> rows;
    for (const auto& item : menu.items()) {
        if (item->isHidden())
            continue;
        if (item->isSeparator()) {
            rows.push_back({"—", false, ""});
            continue;
        }
        std::string key;
        // Option and Shift are not written out, so a key that differs in those alone would look
        // the same here.
        if (const auto& k = item->keyEquivalent())
            key = std::string(k->control ? "^" : "") + (k->command ? "⌘" : "") + k->key;
        rows.push_back({item->title(), item->isEnabled(), key});
    }
    return rows;
}

TEST(StatusMenuItems, EveryRowInOrderWithTitlesKeysAndInitialVisibility) {
    auto items = StatusMenu::makeItems({.headerTitle = "Velnor — Офис",
                                        .serverURLProblem = "нужен https://",
                                        .customerEdition = false,
                                        .myTranscriptsItem = MyTranscriptsMenu::makeMenuItem()});
    // Hidden items are kept here along with their flag, unlike in visibleRows, because the
    // starting state of each row is what is being compared.
    std::vector<std::pair<std::string, bool>> all;
    for (const auto& item : items.menu->items())
        all.emplace_back(item->isSeparator() ? "—" : item->title(), item->isHidden());
    // The untitled rows are all hidden: their text depends on state that is not known when the
    // items are made. Rows with a fixed title can be hidden as well, such as the pause, which
    // needs a running recording.
    const std::vector<std::pair<std::string, bool>> expected = {
        {"Velnor — Офис", false},
        {"⚠ Неверный адрес сервера в сборке — нужен https://", false},
        {"", true},
        {"", true},
        {"", true},
        {"", true},
        {"⚠ Требуется привязка — открыть мастер настройки", true},
        {"⚠️ Нет доступа к Связке ключей — повторить", true},
        {"", true},
        {"", true},
        {"—", false},
        {"Начать запись", false},
        {"Пауза", true},
        {"История диктовок", true},
        {"Мои расшифровки", false},
        {"", true},
        {"", true},
        {"Аудио старше 30 дней теперь удаляется — подробнее…", true},
        {"—", false},
        {"Настройки...", false},
        {"Выход", false},
    };
    EXPECT_EQ(all, expected);
    // The two flags are command and control, in the order the fields are declared.
    EXPECT_EQ(items.recordingMenuItem->keyEquivalent(), (KeyEquivalent{"r", true, true}));
    EXPECT_EQ(items.pauseMenuItem->keyEquivalent(), (KeyEquivalent{"p", true, true}));
    // With no modifiers given, the key equivalent stands for Command alone, which the rows of the
    // live menu show as ⌘ and a comma.
    EXPECT_EQ(items.settingsItem->keyEquivalent(), KeyEquivalent{","});
    EXPECT_EQ(items.quitItem->keyEquivalent(), KeyEquivalent{"q"});
    // The submenu exists from the start, so filling in the history later needs no new submenu on
    // the item.
    EXPECT_TRUE(items.dictationHistoryItem->submenu() &&
                items.dictationHistoryItem->submenu()->items().empty());
    // The item of the keychain row differs from the others in its warning sign: U+26A0 U+FE0F.
    EXPECT_TRUE(items.keychainRetryMenuItem->title().starts_with("\u26A0\uFE0F "));
    EXPECT_TRUE(items.pairingRequiredMenuItem->title().starts_with("\u26A0 "));

    // Without an address problem the item is not made at all rather than hidden, so its pointer is
    // null and the menu has 20 entries instead of 21.
    const auto plain = StatusMenu::makeItems({.customerEdition = true});
    EXPECT_FALSE(plain.serverURLProblemItem);
    EXPECT_EQ(plain.menu->items().size(), expected.size() - 1);
    EXPECT_EQ(plain.keychainRetryMenuItem->title(),
              "⚠️ Нет доступа к ключу привязки — повторить");
}

// The status menu over the real coordinator and record commands on the simulated Mac, in mock time.
class StatusMenuTest : public RecordingControl {
protected:
    // The token comes first, or the menu would open on the pairing request. The items must exist
    // before the observation starts, since its first delivery already writes to them; running the
    // queue idle brings that delivery in before the test begins.
    StatusMenuTest() {
        run(settings->storeDeviceToken("device-token"));
        menu.buildMenu();
        menu.observeState();
        rig.scheduler.runUntilIdle();
    }

    ~StatusMenuTest() override {
        // Stops first, so the recording's processing job runs before the coordinator goes.
        if (state().isRecording())
            run(coordinator->stopRecording("manual"));
    }

    // A reference to the live items, so a test sees later changes without asking again.
    const StatusMenu::Items& items() const { return menu.items(); }
    std::vector<Row> rows() const { return visibleRows(*items().menu); }
    // Lets the delivered observations run.
    void settle() { rig.scheduler.runUntilIdle(); }
    // Looks for the assertion by its reason, so one held for another purpose, such as a recording,
    // does not count.
    bool processingHeld() const {
        for (const auto& held : powerAssertions.held())
            if (held.name == SleepBlocker::processingReason)
                return true;
        return false;
    }

    // What the status item and the changing rows show.
    struct Shown {
        VectorImage icon;
        std::string tooltip;
        Row status;
        Row record;
        // Empty while the pause row is hidden, which makes its visibility part of the comparison.
        std::optional<Row> pause;
        bool operator==(const Shown&) const = default;
        // Found by the test framework when a comparison fails; the icon is reduced to its number
        // of shapes, so two different icons may print alike.
        friend void PrintTo(const Shown& s, std::ostream* out) {
            *out << "{icon " << s.icon.shapes.size() << " shapes, tooltip " << s.tooltip << ", " << s.status
                 << ", " << s.record << ", pause ";
            if (s.pause)
                *out << *s.pause;
            else
                *out << "hidden";
            *out << "}";
        }
    };
    // The key texts are filled in here and not read from the items, so a comparison of Shown says
    // nothing about shortcuts; visibleRows is what checks those.
    Shown shown() const {
        std::optional<Row> pause;
        if (!items().pauseMenuItem->isHidden())
            pause = Row{items().pauseMenuItem->title(), items().pauseMenuItem->isEnabled(), "^⌘p"};
        return {statusItem.image(),
                statusItem.toolTip(),
                {items().statusMenuItem->title(), items().statusMenuItem->isEnabled(), ""},
                {items().recordingMenuItem->title(), items().recordingMenuItem->isEnabled(), "^⌘r"},
                pause};
    }

    // Starts online with a poll already attempted, so a test begins unblocked and changes just the
    // input it is about.
    Published<ServerReachability> reachability{ServerReachability::online};
    Published<bool> hasAttemptedPoll{true};
    CallSessionPolicy callSession;
    ScriptedAlertPresenter alerts;
    sim::SimulatedGlobalHotKeys globalHotKeys{rig.scheduler};
    HotKeyManager hotKeys{globalHotKeys, rig.scheduler};
    StatusItem statusItem;
    sim::InMemoryPasteboard pasteboard;
    FakeNotificationCenter transcriptBannerCenter;
    // The transcripts menu gets a notification manager and centre of its own, so its banners stay
    // out of the fake the other tests count in.
    std::shared_ptr<NotificationManager> transcriptBanners = NotificationManager::create(
        {.center = transcriptBannerCenter,
         .defaults = UserDefaults("banners", std::make_shared<InMemoryDefaultsStore>()),
         .clock = rig.scheduler,
         .mainQueue = rig.scheduler});
    MyTranscriptsRig transcripts{rig.scheduler};
    sim::RecordingWorkspace transcriptOpener;
    MyTranscriptsMenu myTranscripts{{.mainQueue = rig.scheduler,
                                     .sync = *transcripts.sync,
                                     .notifications = *transcriptBanners,
                                     .workspace = transcriptOpener}};
    RecordCommands commands{{.mainQueue = rig.scheduler,
                             .clock = rig.scheduler,
                             .settings = *settings,
                             .coordinator = [this]() -> MeetingCoordinator& { return *coordinator; },
                             .reachability = [this] { return reachability.get(); },
                             .hasAttemptedPoll = [this] { return hasAttemptedPoll.get(); },
                             .callSession = callSession,
                             .alerts = alerts,
                             .shell = {},
                             .logger = SystemLog("com.velnor.app", "AppDelegate", &systemLog)}};

    // The hooks of the menu append here in the order they run, so a test can check both which
    // action ran and what followed it.
    std::vector<std::string> calls;
    std::vector<bool> pauseReminders;
    std::vector<bool> crashRecording;
    std::size_t deadLetters = 0;
    // Builds the callbacks through which the menu reaches the rest of the shell. They capture this
    // fixture, so the members they write to have to outlive the menu.
    StatusMenu::Hooks hooks() {
        // The name is captured by value because the returned callback lives on long after this
        // call has ended.
        auto note = [this](std::string name) { return [this, name] { calls.push_back(name); }; };
        return {.openPermissionsFromMenu = note("permissions"),
                .openPairing = note("pairing"),
                .retryKeychainAccess = note("keychain"),
                .updateFromMenu = note("update"),
                .rollbackFromMenu = note("rollback"),
                .storageNoticeClicked = note("storageNotice"),
                .audioRetentionNoticeClicked = note("retentionNotice"),
                .terminate = note("terminate"),
                .showSettingsWindow = [this](const std::string& tab) { calls.push_back("settings:" + tab); },
                .activate = note("activate"),
                .updatePauseReminder = [this](bool paused) { pauseReminders.push_back(paused); },
                .setCrashReporterRecording = [this](bool recording) { crashRecording.push_back(recording); },
                .busyStateChanged = note("busy"),
                .retryMigrationIfIdle = [this](Date) { calls.push_back("migration"); },
                .refreshPermissions = note("refreshPermissions"),
                .deadLetterCount = [this] { return deadLetters; },
                .retryDeadLetters = [this] { return std::exchange(deadLetters, 0); }};
    }
    // Declared last: it holds references to nearly all the members above and is therefore built
    // after them and destroyed before them.
    StatusMenu menu{{.mainQueue = rig.scheduler,
                     .clock = rig.scheduler,
                     .settings = *settings,
                     .coordinator = [this]() -> MeetingCoordinator& { return *coordinator; },
                     .commands = commands,
                     .reachability = PublishedView(reachability),
                     .hasAttemptedPoll = PublishedView(hasAttemptedPoll),
                     .sleepBlocker = sleepBlocker,
                     .hotKeys = hotKeys,
                     .callSession = callSession,
                     .notifications = notifications,
                     .statusItem = statusItem,
                     .pasteboard = pasteboard,
                     .alerts = alerts,
                     .myTranscripts = [this]() -> MyTranscriptsMenu& { return myTranscripts; },
                     .serverLabel = " Офис ",
                     .customerEdition = false,
                     .hooks = hooks(),
                     .logger = SystemLog("com.velnor.app", "AppDelegate", &systemLog)}};
};

TEST_F(StatusMenuTest, EachStateOfTheStatusLineShowsItsIconRowsAndHints) {
    // Kept as the baseline: the same value must come back once a recording has been made, stopped
    // and processed.
    const Shown idle{MenuBarIcon::idle(18),
                     "Velnor",
                     {"Velnor — Офис", false, ""},
                     {"Начать запись", true, "^⌘r"},
                     std::nullopt};
    EXPECT_EQ(shown(), idle);
    std::vector<Row> idleRows{{"Velnor — Офис", false, ""},  {"—", false, ""}, {"Начать запись", true, "^⌘r"},
                              {"Мои расшифровки", true, ""}, {"—", false, ""}, {"Настройки...", true, "⌘,"},
                              {"Выход", true, "⌘q"}};
    // The address row comes with the bundle the test runs in: without a server address of its own.
    if (settings->serverURLProblem())
        idleRows.insert(idleRows.begin() + 1,
                        {"⚠ Неверный адрес сервера в сборке — нужен https://", true, ""});
    EXPECT_EQ(rows(), idleRows);

    // Recording, started from the menu's own row.
    items().recordingMenuItem->perform();
    // 300 steps of 10 ms make three seconds; the simulated devices deliver in small steps, so one
    // big jump would not do the same.
    for (int i = 0; i < 300; ++i)
        rig.scheduler.advance(10ms);
    ASSERT_TRUE(state().isRecording());
    settle();
    // The line as of now, not as of the last tick.
    menu.refreshRecordingTitle("");
    EXPECT_EQ(shown(),
              (Shown{MenuBarIcon::recording(18),
                     "Velnor — идёт запись",
                     {StatusMenu::recordingTitle(coordinator->recordedSeconds(), false, ""), false, ""},
                     {"Остановить запись", true, "^⌘r"},
                     Row{"Пауза", true, "^⌘p"}}));

    items().pauseMenuItem->perform();
    for (int i = 0; i < 100; ++i)
        rig.scheduler.advance(10ms);
    ASSERT_TRUE(coordinator->isPaused().get());
    settle();
    menu.refreshRecordingTitle("");
    EXPECT_EQ(shown(),
              (Shown{MenuBarIcon::paused(18),
                     "Velnor — пауза",
                     {StatusMenu::recordingTitle(coordinator->recordedSeconds(), true, ""), false, ""},
                     {"Остановить запись", true, "^⌘r"},
                     Row{"Продолжить запись", true, "^⌘p"}}));
    // Checked on its own, because the comparison above builds its expected text with the same
    // function the menu uses.
    EXPECT_TRUE(items().statusMenuItem->title().ends_with(" · пауза"));

    run(coordinator->stopRecording("manual"));
    // The stopped recording is still processed for a while, and the line would show that work;
    // idle returns when the queue is empty.
    ASSERT_TRUE(rig.scheduler.runUntil([&] { return jobs().empty(); }, serverCallBound));
    settle();
    EXPECT_EQ(shown(), idle);
    EXPECT_FALSE(menu.isTimerRunning());

    // Processing work of a state driven here.
    menu.updateUI(State::idle(),
                  {jobAt(ProcessingJob::Stage::transcribing, 0.5), jobAt(ProcessingJob::Stage::queued)});
    // 0.5 of the first job gives 50%, and the (2) counts both jobs, the waiting one included.
    // Recording stays possible while work goes on in the background.
    EXPECT_EQ(shown(), (Shown{MenuBarIcon::processing(18),
                              "транскрипция 50%",
                              {"в фоне: транскрипция 50% (2)", false, ""},
                              {"Начать запись", true, "^⌘r"},
                              std::nullopt}));
    // The error leaves the tooltip as it was.
    menu.updateUI(State::error("диск отключён"), {jobAt(ProcessingJob::Stage::sending)});
    // The error outranks the job that is being sent, which appears nowhere, and a new recording
    // can still be started.
    EXPECT_EQ(shown(), (Shown{MenuBarIcon::error(18),
                              "транскрипция 50%",
                              {"Ошибка: диск отключён", false, ""},
                              {"Начать запись", true, "^⌘r"},
                              std::nullopt}));

    // Blocked: a block reason outranks processing work, and a clickable line is enabled.
    settings->userName().set(" \t");
    settle();
    menu.updateUI(State::idle(), {jobAt(ProcessingJob::Stage::queued), jobAt(ProcessingJob::Stage::queued)});
    // A name of white space alone counts as missing. The two queued jobs do not show, and the
    // record row is disabled while the status row, now a link to the settings, is enabled.
    EXPECT_EQ(shown(), (Shown{MenuBarIcon::error(18),
                              "Velnor — укажите имя в Настройках",
                              {"Укажите имя: Настройки → Общие", true, ""},
                              {"Начать запись", false, "^⌘r"},
                              std::nullopt}));

    // The name is put back before the device is forgotten, because a missing name outranks a
    // missing pairing and would hide the state wanted here.
    settings->userName().set("Анна");
    auto forgotten = settings->forgetDevice();
    settle();
    EXPECT_EQ(shown(), (Shown{MenuBarIcon::error(18),
                              "Velnor — требуется привязка",
                              {"Требуется привязка: откройте настройку", true, ""},
                              {"Начать запись", false, "^⌘r"},
                              std::nullopt}));

    // Not a problem: the idle icon; recording goes on offline.
    run(settings->storeDeviceToken("device-token"));
    reachability.set(ServerReachability::network);
    settle();
    EXPECT_EQ(shown(), (Shown{MenuBarIcon::idle(18),
                              "Velnor — сервер недоступен, записи отправим позже",
                              {"Сервер недоступен — отправим позже", false, ""},
                              {"Начать запись", true, "^⌘r"},
                              std::nullopt}));

    // Back online first, so that the missing model is the one thing left to report.
    reachability.set(ServerReachability::online);
    modelAvailable = false;
    hasAttemptedPoll.set(true);
    settle();
    // A problem without an action: the error icon shows, but the status row stays disabled because
    // clicking could not help.
    EXPECT_EQ(shown(), (Shown{MenuBarIcon::error(18),
                              "Velnor — не найдены файлы модели",
                              {"Файлы модели GigaAM не найдены — переустановите приложение", false, ""},
                              {"Начать запись", false, "^⌘r"},
                              std::nullopt}));
}

TEST_F(StatusMenuTest, TheRecordingReachesShortcutsCrashReporterPolicyAndBanners) {
    // Setting up the fixture has already delivered states to the banners; those calls must not
    // count for this recording.
    notifications.calls.clear();
    items().recordingMenuItem->perform();
    for (int i = 0; i < 300; ++i)
        rig.scheduler.advance(10ms);
    settle();
    ASSERT_TRUE(state().isRecording());
    EXPECT_TRUE(hotKeys.meetingRecording().get());
    EXPECT_EQ(crashRecording.back(), true);
    // A running recording is reported as not paused, which is what keeps the reminder from being
    // armed.
    EXPECT_EQ(pauseReminders.back(), false);
    // At least one, not exactly one: the menu may handle several updates in the course of a single
    // start.
    EXPECT_GE(notifications.count("withdrawPrompt"), 1u);
    EXPECT_EQ(notifications.callsNamed("withdrawPrompt").back().args,
              std::vector<std::string>{"recordingStarted"});
    EXPECT_GE(notifications.count("noteRecordingResumed"), 1u);
    // Started from the menu, so the policy must not take the recording for one that a call began.
    EXPECT_EQ(callSession.origin(), CallSessionPolicy::RecordingOrigin::manualStart());

    run(coordinator->togglePause());
    settle();
    EXPECT_EQ(pauseReminders.back(), true);

    notifications.calls.clear();
    // Counted beforehand because the start has already reported busy changes; the stop has to add
    // at least one more.
    const auto busyBefore = std::count(calls.begin(), calls.end(), "busy");
    run(coordinator->stopRecording("manual"));
    settle();
    EXPECT_EQ(pauseReminders.back(), false);
    EXPECT_EQ(crashRecording.back(), false);
    EXPECT_FALSE(hotKeys.meetingRecording().get());
    // The origin belongs to one recording and is cleared with it, so the next start cannot inherit
    // it.
    EXPECT_FALSE(callSession.origin());
    // The list was emptied just before the stop, so this flush belongs to the end of the
    // recording.
    EXPECT_GE(notifications.count("flushDeferred"), 1u);
    EXPECT_GT(std::count(calls.begin(), calls.end(), "busy"), busyBefore);
}

TEST_F(StatusMenuTest, ProcessingHoldsItsSleepAssertionUntilTheQueueDrains) {
    // Both tracks are scripted to hang in the recogniser, which holds the job in processing for as
    // long as the test needs.
    recogniser.scripts[mic] = {{}, nullptr, true, 0};
    recogniser.scripts[system] = {{}, nullptr, true, 0};
    stateWith(1);
    calls.clear();
    coordinator->processingQueue().enqueue(job);
    // One permit for each track: once both are taken, both recognisers have stalled and the job
    // can make no further progress.
    for (int track = 0; track < 2; ++track)
        ASSERT_TRUE(
            rig.scheduler.runUntil([&] { return recogniser.stalled.try_acquire(); }, serverCallBound));
    settle();
    EXPECT_TRUE(processingHeld());
    EXPECT_EQ(statusItem.image(), MenuBarIcon::processing(18));
    // The text is taken from the job itself, so the check is about the prefix and the count and
    // not about the stage's wording.
    EXPECT_EQ(items().statusMenuItem->title(), "в фоне: " + jobs().front().statusText() + " (1)");
    // The migration must not run beside a job in progress; it is tried again once the queue is
    // empty, as checked below.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "migration"), 0);

    // The stall gives the job up: the failure is kept, the drained error cleared.
    rig.scheduler.advance(1230s);
    ASSERT_TRUE(rig.scheduler.runUntil([&] { return jobs().empty(); }, serverCallBound));
    settle();
    EXPECT_FALSE(processingHeld());
    EXPECT_GE(std::count(calls.begin(), calls.end(), "migration"), 1);
    EXPECT_EQ(state(), State::idle());
    EXPECT_EQ(items().statusMenuItem->title(), "Velnor — Офис");
    // The failure outlives the error state: the line is back to idle, while the row and the badge
    // keep the failure in view until it is acknowledged.
    ASSERT_TRUE(coordinator->lastFailure().get());
    EXPECT_FALSE(items().lastFailureMenuItem->isHidden());
    EXPECT_TRUE(statusItem.badge());
}

TEST_F(StatusMenuTest, TheRunningTimeLineTicksEverySecondWhileRecordingOnly) {
    items().recordingMenuItem->perform();
    for (int i = 0; i < 300; ++i)
        rig.scheduler.advance(10ms);
    settle();
    ASSERT_TRUE(menu.isTimerRunning());
    std::vector<std::string> titles;
    for (int tick = 0; tick < 3; ++tick) {
        // A whole second crosses one tick wherever the timer stands in its period, so each round
        // draws the line anew.
        rig.scheduler.advance(1s);
        titles.push_back(items().statusMenuItem->title());
        // The last tick was less than a second ago.
        const double seconds = coordinator->recordedSeconds();
        // The line is as old as the last tick. With 5.4 s recorded and the tick at 4.9 s it reads
        // 00:04 where the current time would give 00:05, so the value of one second ago is
        // accepted too.
        EXPECT_TRUE(titles.back() == StatusMenu::recordingTitle(seconds, false, "") ||
                    titles.back() == StatusMenu::recordingTitle(seconds - 1, false, ""))
            << titles.back() << " at " << seconds;
    }
    EXPECT_NE(titles[0], titles[1]);
    EXPECT_NE(titles[1], titles[2]);
    // About 66 s after the start the minutes have carried over; the exact seconds depend on when
    // the devices began to deliver.
    rig.scheduler.advance(60s);
    EXPECT_TRUE(items().statusMenuItem->title().starts_with("Запись 01:")) << items().statusMenuItem->title();

    // A failed command stops the line at once; no tick writes over the failure.
    menu.showStartFailure("нет звука");
    EXPECT_FALSE(menu.isTimerRunning());
    // The coordinator is still recording, so a timer left running would have replaced the failure
    // with the time within these two seconds.
    rig.scheduler.advance(2s);
    EXPECT_EQ(items().statusMenuItem->title(), "Ошибка: нет звука");
    EXPECT_EQ(statusItem.image(), MenuBarIcon::error(18));
    // The menu goes back to offering a start, even though this test stops the recording itself
    // further down.
    EXPECT_EQ(items().recordingMenuItem->title(), "Начать запись");
    EXPECT_TRUE(items().recordingMenuItem->isEnabled());

    run(coordinator->stopRecording("manual"));
    settle();
    EXPECT_FALSE(menu.isTimerRunning());
    // The line may show background processing or idle at this point; what matters is that it no
    // longer shows a recording time.
    const std::string afterStop = items().statusMenuItem->title();
    EXPECT_FALSE(afterStop.starts_with("Запись")) << afterStop;
    rig.scheduler.advance(3s);
    EXPECT_FALSE(items().statusMenuItem->title().starts_with("Запись"));
}

TEST_F(StatusMenuTest, TheLastFailureShowsARowAndTheBadgeUntilAcknowledged) {
    // One character over the limit of sixty, so the row has to shorten it while the alert below
    // must show it whole.
    const std::string failure = repeated("с", 61);
    coordinator->noteFailure(failure);
    settle();
    EXPECT_FALSE(items().lastFailureMenuItem->isHidden());
    EXPECT_EQ(items().lastFailureMenuItem->title(),
              "⚠ Последний сбой: " + repeated("с", 60) + "… — Показать");
    EXPECT_EQ(statusItem.badge(), MenuBarIcon::errorBadge(18));

    items().lastFailureMenuItem->perform();
    settle();
    ASSERT_EQ(alerts.shown.size(), 1u);
    // The alert carries the full 61 characters, not the shortened title of the row.
    EXPECT_EQ(alerts.shown[0], (Alert{Alert::Style::warning, "Последний сбой", failure, {"Понятно"}}));
    // The app is brought forward once for the alert.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "activate"), 1);
    // Showing the failure acknowledges it: the stored text is cleared, and the row and the badge
    // follow through the observation.
    EXPECT_EQ(coordinator->lastFailure().get(), std::nullopt);
    EXPECT_TRUE(items().lastFailureMenuItem->isHidden());
    EXPECT_EQ(statusItem.badge(), std::nullopt);

    // Nothing to show: no alert.
    menu.showLastFailure();
    settle();
    EXPECT_EQ(alerts.shown.size(), 1u);
}

TEST_F(StatusMenuTest, OpeningTheMenuRefreshesDeadLettersTranscriptsAndPermissions) {
    deadLetters = 2;
    // The count is asked for when the menu opens and is not observed, so changing deadLetters has
    // no effect on the row until then.
    items().menu->willOpen();
    EXPECT_FALSE(items().deadLetterRetryMenuItem->isHidden());
    EXPECT_EQ(items().deadLetterRetryMenuItem->title(), "⚠ Не отправлено записей: 2 — повторить отправку");
    EXPECT_EQ(calls.back(), "refreshPermissions");
    // Read after the opening but before the queue has run: the refresh is merely scheduled by
    // then, and the settle brings the one increase.
    const int refreshes = myTranscripts.refreshCount();
    settle();
    EXPECT_EQ(myTranscripts.refreshCount(), refreshes + 1);

    items().deadLetterRetryMenuItem->perform();
    EXPECT_EQ(deadLetters, 0u);
    // The row goes at the click itself, without waiting for the queue or the next opening.
    EXPECT_TRUE(items().deadLetterRetryMenuItem->isHidden());
    // The number comes from what the retry returned, not from the count afterwards, which is
    // already zero.
    EXPECT_EQ(systemLines("dead letters: 2 transcript(s) sent back to the queue by the user"), 1u);

    items().menu->willOpen();
    EXPECT_TRUE(items().deadLetterRetryMenuItem->isHidden());
}

TEST_F(StatusMenuTest, DictationHistoryRowsAreCutAndCopyTheirWholeText) {
    // 45 characters are too long for a row: 44 remain and the ellipsis takes the last place.
    const std::string longText = repeated("ы", 45);
    menu.rebuildDictationHistoryMenu({"короткий", longText});
    EXPECT_FALSE(items().dictationHistoryItem->isHidden());
    // Refers into the submenu's own list, so it is used before the history is rebuilt and not
    // after.
    const auto& entries = items().dictationHistoryItem->submenu()->items();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]->title(), "короткий");
    EXPECT_EQ(entries[1]->title(), repeated("ы", 44) + "…");
    EXPECT_EQ(entries[1]->toolTip(), "Скопировать в буфер");

    // Older content in the pasteboard shows that the copy replaces it, and with the full text
    // rather than the shortened title.
    pasteboard.setString("прежнее");
    entries[1]->perform();
    EXPECT_EQ(pasteboard.string(), longText);

    // An empty history empties the submenu as well as hiding the row, so no earlier dictation
    // stays reachable.
    menu.rebuildDictationHistoryMenu({});
    EXPECT_TRUE(items().dictationHistoryItem->isHidden());
    EXPECT_TRUE(items().dictationHistoryItem->submenu()->items().empty());
}

TEST_F(StatusMenuTest, PairingHidesThePairingRowAndClicksFollowTheReasonOfTheMoment) {
    auto forgotten = settings->forgetDevice();
    settle();
    items().pairingRequiredMenuItem->setHidden(false); // the token bootstrap shows it
    // Forgetting the device made pairing the reason, so the click leads there.
    items().statusMenuItem->perform();
    EXPECT_EQ(calls.back(), "pairing");

    // The reason changed since the line was drawn: its own action at the click.
    settings->userName().set("  ");
    calls.clear();
    // No settle in between: the row still shows the pairing text, but the click works out the
    // reason again and finds the missing name, which comes before the missing pairing.
    items().statusMenuItem->perform();
    EXPECT_EQ(calls, (std::vector<std::string>{"settings:general", "activate"}));
    settle();

    // The name is restored too, since either reason alone would still block and leave the status
    // line with an action.
    settings->userName().set("Анна");
    notifications.calls.clear();
    run(settings->storeDeviceToken("device-token"));
    settle();
    EXPECT_TRUE(items().pairingRequiredMenuItem->isHidden());
    ASSERT_GE(notifications.count("withdrawPairing"), 1u);
    EXPECT_EQ(notifications.callsNamed("withdrawPairing").back().args, std::vector<std::string>{"paired"});
    // Nothing to do at the click once nothing blocks.
    const auto before = calls.size();
    // Both ways in are tried, through the item and by calling the handler directly; neither may
    // run a hook when nothing blocks.
    items().statusMenuItem->perform();
    menu.statusLineClicked();
    EXPECT_EQ(calls.size(), before);

    forgotten = settings->forgetDevice();
    settle();
    EXPECT_TRUE(items().pairingRequiredMenuItem->isHidden()) << "unpairing does not show it again";
}

TEST_F(StatusMenuTest, RowsRunTheirActions) {
    // The pairs hold shared pointers of their own to the items. Several rows lead to the same
    // place: two to the permissions and two to the general settings.
    const std::pair<std::shared_ptr<MenuItem>, std::string> cases[] = {
        {items().permissionsWarningItem, "permissions"},
        {items().callDetectionWarningItem, "permissions"},
        {items().pairingRequiredMenuItem, "pairing"},
        {items().keychainRetryMenuItem, "keychain"},
        {items().updateMenuItem, "update"},
        {items().rollbackMenuItem, "rollback"},
        {items().storageNoticeMenuItem, "storageNotice"},
        {items().recordingsFallbackMenuItem, "settings:general"},
        {items().audioRetentionNoticeMenuItem, "retentionNotice"},
        {items().settingsItem, "settings:general"},
        {items().quitItem, "terminate"},
    };
    for (const auto& [item, expected] : cases) {
        SCOPED_TRACE(expected);
        // Many of these rows start hidden because their condition is absent; showing them puts
        // each in the state in which a user could click it.
        item->setHidden(false);
        calls.clear();
        item->perform();
        ASSERT_FALSE(calls.empty());
        // Looks at the first call because one click can cause more: opening the settings also
        // activates the app.
        EXPECT_EQ(calls.front(), expected);
    }
    // Two of the rows open the settings, the recordings fallback and the settings item itself, and
    // each leaves one line in the log.
    EXPECT_EQ(systemLines("opening settings window tab=general"), 2u);
    // The status item must carry this same menu, or none of the rows above could be reached from
    // the menu bar.
    EXPECT_EQ(statusItem.menu(), items().menu);
}

} // namespace
} // namespace velnor

/*
 * Checks how storage state, recording state, orphan sweeping, audio retention, menu items, alerts
 * and network changes are tied together by the wiring. The plain tests feed tables to stateless
 * rule functions, while the fixture tests drive one manual scheduler by hand, so posted work
 * advances when a test runs it. Moves are kept back in a separate executor until a test releases
 * them, which lets a recording start in the middle of a migration. The sweeper and retention
 * doubles append to one shared vector, so their relative order can be compared. The callbacks
 * given to the wiring read and write fixture fields: a test sets a field, acts, drains the
 * scheduler and then looks at the results.
 */
#include "App/RecordingControlFixture.hpp"
#include "App/Shell/ScriptedAlertPresenter.hpp"
#include "App/Shell/StorageWiring.hpp"
#include "Platform/Menu.hpp"
#include "Platform/Sim/FakeVolumeRoots.hpp"
#include "Platform/Sim/ScriptedPathMonitor.hpp"
#include "Services/Delivery/DeadLetterQueue.hpp"
#include "Services/Server/NetworkWatcher.hpp"
#include "Services/Storage/RelocationGate.hpp"
#include "Services/Storage/TranscriptPersistence.hpp"

#include <deque>
#include <fstream>
#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using BusyState = StorageWiring::BusyState;
using ItemLook = StorageWiring::ItemLook;
using Notice = StorageController::Notice;

TEST(StorageWiringRules, BusyReasonTakesTheFirstThatApplies) {
    EXPECT_EQ(StorageWiring::busyReason({}), std::nullopt);

    // Each flag alone, and then with every later flag set too: the earlier one always wins.
    struct Case {
        // A pointer to member lets one loop set a different flag for each row, so a new busy state
        // needs just a new row here.
        bool BusyState::*flag;
        const char* reason;
    };
    // The row order is the expected precedence, so moving a row changes what is asserted. For i =
    // 1 the second check sets starting, stopping, processing and delivering together and still
    // expects "запись встречи запускается".
    const Case order[] = {
        {&BusyState::recording, "идёт запись встречи"},
        {&BusyState::startingRecording, "запись встречи запускается"},
        {&BusyState::stoppingRecording, "запись встречи останавливается"},
        {&BusyState::processingJobs, "идёт обработка записей"},
        {&BusyState::deliveringQueues, "отправляются записи на сервер"},
    };
    for (std::size_t i = 0; i < std::size(order); ++i) {
        SCOPED_TRACE(order[i].reason);
        BusyState alone;
        alone.*order[i].flag = true;
        EXPECT_EQ(StorageWiring::busyReason(alone), order[i].reason);

        // For the last row the inner loop adds nothing, so this check equals the one above it.
        BusyState withLater = alone;
        for (std::size_t j = i + 1; j < std::size(order); ++j)
            withLater.*order[j].flag = true;
        EXPECT_EQ(StorageWiring::busyReason(withLater), order[i].reason);
    }
}

// Counts copies of the piece, not bytes: 70 copies of "я" take 140 bytes in UTF-8. A count of zero
// gives an empty string.
std::string repeat(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

TEST(StorageWiringRules, NoticeTitleRules) {
    // "й" written as и + combining breve is one character of two scalars; a flag is one character too.
    const std::string decomposed = "и\u0306";
    // Two regional indicator scalars, eight bytes in UTF-8. Seventy flags are therefore 140
    // scalars and 560 bytes, which a limit counted in either unit would cut.
    const std::string flag = "\U0001F1F7\U0001F1FA";
    struct Case {
        const char* name;
        Notice notice;
        std::string title;
    };
    // The line-break row expects "\r\n" to give one space, not two, and U+2028 to count as a break
    // as well. The cut rows expect 70 characters plus the ellipsis, so a shortened title is 71
    // characters long before any warning sign.
    const Case cases[] = {
        {"plain result", {"Папка записей: ~/Записи.", false}, "Папка записей: ~/Записи."},
        {"problem gets the sign", {"Не удалось перенести записи", true}, "⚠ Не удалось перенести записи"},
        {"line breaks become spaces", {"a\nb\r\nc\rd\u2028e", false}, "a b c d e"},
        {"70 characters stay whole", {repeat("я", 70), false}, repeat("я", 70)},
        {"71 characters are cut", {repeat("я", 71), false}, repeat("я", 70) + "…"},
        {"the sign is not counted", {repeat("x", 80), true}, "⚠ " + repeat("x", 70) + "…"},
        {"characters, not bytes or scalars", {repeat(decomposed, 71), false}, repeat(decomposed, 70) + "…"},
        {"emoji are one character", {repeat(flag, 70), false}, repeat(flag, 70)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The third field is compared with the untouched text: cutting, flattening and the sign
        // belong to the title, and the full message has to stay readable.
        EXPECT_EQ(StorageWiring::noticeItem(c.notice), (ItemLook{true, c.title, c.notice.text}));
    }
    // With no notice the result must equal a default-built look, so nothing from an earlier notice
    // can linger in it.
    EXPECT_EQ(StorageWiring::noticeItem(std::nullopt), ItemLook{});
    EXPECT_EQ(
        StorageWiring::fallbackItem("нет доступа"),
        (ItemLook{true, "⚠ Папка записей недоступна — запись идёт в папку по умолчанию", "нет доступа"}));
    EXPECT_EQ(StorageWiring::fallbackItem(std::nullopt), ItemLook{});
}

// Work posted here waits until the test lets it through to the scheduler: a migration that takes as
// long as the test wants.
class HeldExecutor final : public Executor {
public:
    explicit HeldExecutor(ManualScheduler& target)
        : target_(target) {}
    // Accepts the work without running it or passing it on, so the poster sees success while
    // nothing happens until release().
    bool post(Work work) override {
        held_.push_back(std::move(work));
        return true;
    }
    // Delayed work skips the hold and goes straight to the scheduler, so held() does not count it
    // and release() is not needed for it.
    TimerHandle postAfter(Duration delay, Work work) override {
        return target_.postAfter(delay, std::move(work));
    }
    Clock& clock() override { return target_; }
    const char* label() const override { return "held"; }
    std::size_t held() const { return held_.size(); }
    void release() {
        // The queue is swapped for an empty one before the loop, so work posted here during the
        // hand-over joins the new queue and waits for the next release instead of changing the
        // container being walked. Posting order is kept.
        for (auto& work : std::exchange(held_, {}))
            target_.post(std::move(work));
    }

private:
    // Held by reference, so the scheduler has to outlive this executor.
    ManualScheduler& target_;
    std::deque<Work> held_;
};

// Records each sweep and answers the scripted count.
class RecordingSweeper final : public OrphanRecordingSweeper {
public:
    RecordingSweeper(Environment environment, std::vector<std::string>& order)
        : OrphanRecordingSweeper(std::move(environment))
        , order_(order) {}
    // The request is taken by value, so the coroutine frame owns it and the caller's copy need not
    // survive. Each vector gets one entry per sweep, which keeps the same index valid across all
    // three.
    Task<int> sweep(Request request) override {
        order_.push_back("sweep");
        excluded.push_back(request.excludingBases);
        directories.push_back(request.directory);
        ttls.push_back(request.ttl);
        // Read when the coroutine gets here, so a test has to set the count before the sweep runs.
        co_return recovered;
    }
    int recovered = 0;
    std::vector<std::set<std::string>> excluded;
    std::vector<std::filesystem::path> directories;
    std::vector<Duration> ttls;

private:
    std::vector<std::string>& order_;
};

class RecordingRetention final : public AudioRetentionScheduler {
public:
    RecordingRetention(Configuration configuration, std::vector<std::string>& order)
        : AudioRetentionScheduler(std::move(configuration))
        , order_(order) {}
    // The entry is written before the real start, so anything the base class does while starting
    // comes after it in the log.
    void start() override {
        order_.push_back("retention start");
        AudioRetentionScheduler::start();
    }
    // Answers the test's flag and ignores the base class's own state. Starting the scheduler
    // therefore does not make it look busy by itself.
    bool isRunning() const override { return running; }
    bool running = false;

private:
    std::vector<std::string>& order_;
};

// The wiring with the real coordinator on the simulated capture stack and a real storage controller
// on the test's home, whose moves wait for the test.
class StorageWiringTest : public RecordingControl {
protected:
    // The fixture's thread already runs as the main queue.
    template <class F> decltype(auto) onMain(F f) { return f(); }

    // Configuring waits for the constructor body because by then every member, including the
    // storage controller and the menu items, has been built.
    StorageWiringTest() { wiring->configureStorage(); }
    // Held and queued work is let through while the wiring and the members it refers to still
    // exist, and the wiring goes after that. The reset does nothing in tests that have already
    // dropped the wiring.
    ~StorageWiringTest() override {
        moves.release();
        rig.scheduler.runUntilIdle();
        wiring.reset();
    }

    // Gives the launch migration a file to move. The stream is a temporary, so the file is flushed
    // and closed at the end of that statement, before any move can look at it.
    void putLegacyRecording() {
        const auto day = locations.legacyRecordingsDirectory() / "2025-03-01";
        std::filesystem::create_directories(day);
        std::ofstream(day / "20250301_100000_mic.caf") << "audio";
    }
    // Lets every move through, also those the released work posts.
    void finishMoves() {
        // A released move may post its next step back to the same executor, so one pass is not
        // enough. The loop ends when the scheduler is idle and nothing is held; the body runs at
        // least once, which drains the scheduler even when no move was waiting.
        do {
            moves.release();
            rig.scheduler.runUntilIdle();
        } while (moves.held() > 0);
    }
    RecordingRetention& retention() {
        // The cast holds because the factory given to the wiring below builds this type and no
        // other. The wiring must still exist when this is called.
        return static_cast<RecordingRetention&>(wiring->audioRetentionScheduler());
    }

    sim::FakeVolumeRoots volumes;
    UserDefaults layoutDefaults{"storage-wiring-tests", std::make_shared<InMemoryDefaultsStore>()};
    // Members are initialised in declaration order: the locations need the defaults and volumes
    // above, the queues need the locations, and the storage controller needs the queues, the gate
    // and the held executor. Keep that order when adding fields.
    StorageLocations locations =
        StorageLocations::standardLayout(home.folders(), false, "", "Velnor", layoutDefaults, files, volumes);
    RelocationGate gate;
    PendingTranscriptQueue pendingTranscripts{locations.queueFileURL(PendingTranscriptQueue::fileName), files,
                                              rig.scheduler};
    PendingAudioUploadQueue pendingAudio{locations.queueFileURL(PendingAudioUploadQueue::fileName), files,
                                         rig.scheduler};
    DeadLetterQueue deadLetters{locations.queueFileURL(DeadLetterQueue::fileName), files, rig.scheduler};
    HeldExecutor moves{rig.scheduler};
    std::vector<std::filesystem::path> revealed;
    // Revealing a folder just records its path. Of the executors passed here, moves is the one
    // that holds work back; the others run on the fixture's scheduler directly.
    StorageController storage{locations,
                              {pendingTranscripts, pendingAudio, deadLetters},
                              [this](const std::filesystem::path& folder) { revealed.push_back(folder); },
                              {rig.scheduler, rig.scheduler.makeExecutor("plan"), moves,
                               rig.scheduler.makeExecutor("com.velnor.app.storage-checks"), rig.scheduler,
                               gate}};
    // Shared by the sweeper and the retention double, and declared before both because they keep
    // references to it.
    std::vector<std::string> order;
    RecordingSweeper sweeper{{.mainQueue = rig.scheduler,
                              .background = rig.scheduler,
                              .fileSystem = files,
                              .relocationGate = gate,
                              .isReachable = {}},
                             order};
    ScriptedAlertPresenter alerts;
    // The wiring gets lambdas that read these flags at call time, so a test can flip them after
    // construction.
    bool stopping = false;
    bool draining = false;
    int activations = 0;
    int settingsOpened = 0;
    std::vector<std::string> polls;
    std::shared_ptr<MenuItem> noticeItem = MenuItem::make("");
    std::shared_ptr<MenuItem> fallbackItem = MenuItem::make("");
    std::shared_ptr<MenuItem> retentionItem = MenuItem::make("");
    // Does not own the monitor; the watcher does. It must be declared before the watcher, whose
    // initialiser fills it in: declared later, its own nullptr initialiser would wipe the pointer
    // out again.
    sim::ScriptedPathMonitor* pathMonitor = nullptr;
    std::unique_ptr<NetworkWatcher> watcher = [this] {
        auto monitor =
            std::make_unique<sim::ScriptedPathMonitor>(sim::ScriptedPathMonitor::satisfied({"eth0"}));
        pathMonitor = monitor.get();
        return std::make_unique<NetworkWatcher>(std::move(monitor), rig.scheduler.makeExecutor("network"));
    }();

    // Declared last so that it is built after, and destroyed before, everything its references and
    // lambdas point at. The items are hidden first, so an item found visible later was shown
    // through the wiring.
    std::unique_ptr<StorageWiring> wiring = [this] {
        noticeItem->setHidden(true);
        fallbackItem->setHidden(true);
        retentionItem->setHidden(true);
        return std::make_unique<StorageWiring>(StorageWiring::Dependencies{
            .mainQueue = rig.scheduler,
            .clock = rig.scheduler,
            .settings = *settings,
            .storage = storage,
            .coordinator = [this]() -> MeetingCoordinator& { return *coordinator; },
            .isStoppingRecording = [this] { return stopping; },
            .isDrainingQueues = [this] { return draining; },
            .requestExtraPoll =
                [this](std::string_view reason, double delay, Date) {
                    // std::to_string prints a double with six decimals, so reason "network" with
                    // delay 0 is stored as "network 0.000000".
                    polls.push_back(std::string(reason) + " " + std::to_string(delay));
                },
            .notifications = notifications,
            .pendingTranscripts = pendingTranscripts,
            .pendingAudioUploads = pendingAudio,
            .deadLetters = deadLetters,
            .relocationGate = gate,
            .sweeper = sweeper,
            .makeRetentionScheduler =
                [this](AudioRetentionScheduler::Configuration configuration) {
                    return std::make_unique<RecordingRetention>(std::move(configuration), order);
                },
            .networkWatcher = watcher.get(),
            .alerts = alerts,
            .activate = [this] { ++activations; },
            .openSettings = [this] { ++settingsOpened; },
            .storageNoticeMenuItem = noticeItem,
            .recordingsFallbackMenuItem = fallbackItem,
            .audioRetentionNoticeMenuItem = retentionItem,
            .internalFolderExistedAtLaunch = false,
            .timeZone = [] { return *TimeZone::named("Europe/Moscow"); },
            .logger = SystemLog("com.velnor.app", "AppDelegate", &systemLog),
        });
    }();
};

TEST_F(StorageWiringTest, StorageAndRetentionBusyAnswers) {
    EXPECT_EQ(storage.changeBlockedReason(), std::nullopt);

    // The retention pass has the lowest precedence: it is reported while nothing else is busy, and
    // setting the draining flag next replaces its answer.
    retention().running = true;
    EXPECT_EQ(onMain([&] { return wiring->storageBusyReason(); }), "идёт очистка старого аудио");
    draining = true;
    EXPECT_EQ(onMain([&] { return wiring->storageBusyReason(); }), "отправляются записи на сервер");
    draining = false;

    // A null result means the recording started. An assertion is used because the answers below
    // make sense only with a recording under way.
    ASSERT_TRUE(startFailure() == nullptr);
    EXPECT_EQ(onMain([&] { return wiring->storageBusyReason(); }), "идёт запись встречи")
        << "the recording wins over a running retention pass";
    EXPECT_TRUE(storage.changeBlockedReason()) << "the controller asks the wiring";

    const auto& retentionBusy = retention().configuration().busyReason;
    EXPECT_EQ(retentionBusy(), "идёт запись встречи");
    {
        // The scope marks a move as running until the inner block ends. The recording is still
        // active, so both reasons apply at once and the precedence shows.
        RelocationGate::Scope moving(gate);
        EXPECT_EQ(retentionBusy(), "идёт перенос записей") << "a move wins over the pipeline";
    }
    // The recording is stopped and its jobs are run to the end before the wiring is dropped, so no
    // pipeline work is left over to mix with the checks on the neutral answers.
    run(coordinator->stopRecording("manual"));
    EXPECT_TRUE(rig.scheduler.runUntil([&] { return jobs().empty(); }, serverCallBound));

    // Once the shell is gone, every provider gives its neutral answer.
    const auto configuration = retention().configuration();
    // The configuration above is a copy on purpose: the wiring owns the scheduler it came from, so
    // a reference would dangle after this reset.
    wiring.reset();
    EXPECT_EQ(configuration.busyReason(), "приложение закрывается");
    EXPECT_EQ(configuration.retention(), AudioRetention::forever);
    EXPECT_FALSE(configuration.mayStart(rig.scheduler.now()));
    EXPECT_TRUE(run(configuration.ownership()).bases.empty());
}

TEST_F(StorageWiringTest, RetentionWaitsForItsGraceDateAndOwnershipNamesTheRecording) {
    const auto& configuration = retention().configuration();
    // A fresh settings store has just set the new default with its grace period.
    const auto graceUntil = settings->audioRetentionGraceUntil();
    ASSERT_TRUE(graceUntil);
    EXPECT_FALSE(configuration.mayStart(rig.scheduler.now()));
    // The boundary is inclusive: one second before the date still refuses, the date itself allows.
    EXPECT_FALSE(configuration.mayStart(*graceUntil - 1s));
    EXPECT_TRUE(configuration.mayStart(*graceUntil));
    EXPECT_EQ(configuration.retention(), settings->audioRetention().get());

    ASSERT_TRUE(startFailure() == nullptr);
    // The expected set is taken from the coordinator itself, and its size is checked first so that
    // two empty sets cannot pass as a match.
    const auto active = run(coordinator->activeRecordingBases());
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(run(configuration.ownership()).bases, active);
}

TEST_F(StorageWiringTest, StorageNoticesDriveTheMenuItems) {
    onMain([&] { storage.setNotice(Notice{"Записи перенесены\nв новую папку", false}); });
    EXPECT_FALSE(noticeItem->isHidden());
    EXPECT_EQ(noticeItem->title(), "Записи перенесены в новую папку");
    EXPECT_EQ(noticeItem->toolTip(), "Записи перенесены\nв новую папку");
    // The two items are independent: a plain notice must leave the fallback item hidden.
    EXPECT_TRUE(fallbackItem->isHidden());

    onMain([&] { storage.setFallbackNotice("диск не подключён"); });
    EXPECT_FALSE(fallbackItem->isHidden());
    EXPECT_EQ(fallbackItem->title(), StorageWiring::fallbackTitle);
    EXPECT_EQ(fallbackItem->toolTip(), "диск не подключён");

    // Acknowledging clears the ordinary notice, while the fallback notice is withdrawn separately
    // by setting it to no value.
    onMain([&] {
        storage.acknowledgeNotice();
        storage.setFallbackNotice(std::nullopt);
    });
    EXPECT_TRUE(noticeItem->isHidden());
    EXPECT_TRUE(fallbackItem->isHidden());
}

TEST_F(StorageWiringTest, StorageNoticeAlert) {
    onMain([&] { wiring->storageNoticeClicked(); });
    rig.scheduler.runUntilIdle();
    EXPECT_TRUE(alerts.shown.empty()) << "no notice, no alert";

    // "Закрыть" clears the notice without opening anything.
    onMain([&] {
        storage.setNotice(Notice{"Перенесено 3 файла", false});
        wiring->storageNoticeClicked();
    });
    // No answer was queued for this alert, and the expected outcome is that of its second button:
    // the notice is gone and no folder was revealed.
    rig.scheduler.runUntilIdle();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0], (Alert{Alert::Style::informational,
                                      "Записи Velnor",
                                      "Перенесено 3 файла",
                                      {"Открыть папку записей", "Закрыть"}}));
    EXPECT_EQ(activations, 1);
    EXPECT_EQ(storage.notice().get(), std::nullopt);
    EXPECT_TRUE(noticeItem->isHidden());
    EXPECT_TRUE(revealed.empty());

    // A problem warns; its first button opens the recordings folder.
    alerts.answers.push_back(0);
    // The answer 0 queued above is the index of the first button. It has to be in place before the
    // click is processed.
    onMain([&] {
        storage.setNotice(Notice{"Не удалось перенести", true});
        wiring->storageNoticeClicked();
    });
    rig.scheduler.runUntilIdle();
    ASSERT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(alerts.shown[1].style, Alert::Style::warning);
    EXPECT_EQ(storage.notice().get(), std::nullopt);
    // Revealing the folder may take longer than the alert itself, so it is awaited up to a bound
    // instead of being expected at once.
    EXPECT_TRUE(rig.scheduler.runUntil([&] { return !revealed.empty(); }, serverCallBound));
}

TEST_F(StorageWiringTest, RetentionNoticeItemAndAlert) {
    EXPECT_TRUE(retentionItem->isHidden());
    // Pending as a launch reads it from the stored key.
    const std::string pendingKey = "audioRetentionNoticePending";
    // Both the stored key and the live property are set to true, so the final check on the key
    // proves that answering the alert wrote false to it.
    settings->defaults().set(pendingKey, true);
    settings->audioRetentionNoticePending().set(true);
    EXPECT_FALSE(retentionItem->isHidden());

    alerts.answers.push_back(0);
    onMain([&] { wiring->audioRetentionNoticeClicked(); });
    rig.scheduler.runUntilIdle();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].message, "Срок хранения аудио");
    // The expected text comes from the same function and time zone that the wiring uses; the
    // wording itself is pinned in the separate text test.
    EXPECT_EQ(alerts.shown[0].informativeText,
              audioRetentionMigrationNotice(settings->audioRetentionGraceUntil(),
                                            *TimeZone::named("Europe/Moscow")));
    EXPECT_EQ(alerts.shown[0].buttons, (std::vector<std::string>{"Открыть настройки", "Понятно"}));
    EXPECT_FALSE(settings->audioRetentionNoticePending().get());
    EXPECT_TRUE(retentionItem->isHidden());
    // The next launch finds it answered.
    EXPECT_EQ(settings->defaults().object(pendingKey), DefaultsValue(false));
    EXPECT_EQ(settingsOpened, 1);
}

TEST(AudioRetentionNotice, TextWithAndWithoutGraceDate) {
    const auto zone = *TimeZone::named("Europe/Moscow");
    const std::string base = "Аудио старше 30 дней теперь удаляется — после того, как расшифровка "
                             "отправлена на сервер. Расшифровки остаются.";
    EXPECT_EQ(audioRetentionMigrationNotice(std::nullopt, zone),
              base + " Изменить срок: Настройки → Хранение.");
    // 09:00 UTC is 12:00 in Moscow on the same day, which gives 24.12.26 with a two-digit year.
    // The date sentence goes between the base text and the settings hint, and is left out when
    // there is no date.
    const auto grace = parseIso8601("2026-12-24T09:00:00Z");
    ASSERT_TRUE(grace);
    EXPECT_EQ(audioRetentionMigrationNotice(grace, zone),
              base + " Первая очистка — не раньше 24.12.26. Изменить срок: Настройки → Хранение.");
}

TEST_F(StorageWiringTest, TheLaunchMigrationsCompletionSweepsThenStartsRetention) {
    sweeper.recovered = 3;
    // No legacy recording was put in place, so this also covers a launch with nothing to move: the
    // completion must still sweep and start retention.
    onMain([&] { wiring->runLaunchMigration(); });
    finishMoves();
    EXPECT_EQ(order, (std::vector<std::string>{"sweep", "retention start"}));
    ASSERT_EQ(sweeper.directories.size(), 1u);
    EXPECT_EQ(sweeper.directories[0], locations.recordingsDirectory());
    // 2,592,000 seconds is 30 × 86,400, thirty days.
    EXPECT_EQ(sweeper.ttls[0], std::chrono::seconds(2'592'000));
    EXPECT_EQ(notifications.callsNamed("notifyOrphanRecordingsRecovered").size(), 1u);
    EXPECT_EQ(notifications.callsNamed("notifyOrphanRecordingsRecovered")[0].args,
              (std::vector<std::string>{"3"}));
    EXPECT_EQ(systemLines("recovered 3 interrupted recording(s) at launch"), 1u);

    // A sweep that finds nothing says nothing.
    sweeper.recovered = 0;
    // Called directly this time, without a migration. The notification count staying at 1 shows
    // that a zero result adds none.
    EXPECT_EQ(run(wiring->sweepOrphansAtLaunch()), 0);
    EXPECT_EQ(notifications.callsNamed("notifyOrphanRecordingsRecovered").size(), 1u);
}

// A recording that starts while the legacy migration still runs is being written when the migration's
// completion sweeps: its tracks must not be taken as orphans.
TEST_F(StorageWiringTest, ARecordingStartedDuringALongLaunchMigrationIsNotSwept) {
    putLegacyRecording();
    onMain([&] { wiring->runLaunchMigration(); });
    // Running to idle cannot finish the migration, because its work sits in the held executor. The
    // assertions below make sure that the recording really starts in the middle of it.
    rig.scheduler.runUntilIdle();
    ASSERT_TRUE(storage.isRelocating().get()) << "the migration runs";
    ASSERT_GT(moves.held(), 0u);
    EXPECT_TRUE(order.empty()) << "nothing sweeps before the migration ends";

    ASSERT_TRUE(startFailure() == nullptr);
    // Taken before the moves are released, for comparison with what the sweep is told to leave
    // alone. No recording existed when the migration was launched, so an exclusion set gathered
    // then would have missed this one.
    const auto active = run(coordinator->activeRecordingBases());
    ASSERT_EQ(active.size(), 1u);

    finishMoves();
    EXPECT_FALSE(storage.isRelocating().get());
    EXPECT_EQ(order, (std::vector<std::string>{"sweep", "retention start"}));
    ASSERT_EQ(sweeper.excluded.size(), 1u);
    EXPECT_EQ(sweeper.excluded[0], active);
    EXPECT_TRUE(state().isRecording());
}

TEST_F(StorageWiringTest, ANetworkChangeAsksForAnExtraPoll) {
    onMain([&] { wiring->startNetworkWatching(); });
    rig.scheduler.runUntilIdle();
    EXPECT_TRUE(polls.empty()) << "the first path is no change";

    // Adding wlan0 to the eth0 path makes it differ from the first one, which counts as a change
    // and asks for a poll with no delay.
    pathMonitor->push(sim::ScriptedPathMonitor::satisfied({"eth0", "wlan0"}));
    rig.scheduler.runUntilIdle();
    EXPECT_EQ(polls, (std::vector<std::string>{"network 0.000000"}));

    // After the shell is gone the watcher's handler asks nothing.
    wiring.reset();
    // The watcher belongs to the fixture and outlives the wiring, so it can still deliver this
    // change; the count must stay at the one poll recorded earlier.
    pathMonitor->push(sim::ScriptedPathMonitor::satisfied({"eth0"}));
    rig.scheduler.runUntilIdle();
    EXPECT_EQ(polls.size(), 1u);
}

} // namespace
} // namespace velnor

/*
 * Exercises SettingsManager over in-memory defaults and mostly in-memory token stores, with all
 * asynchronous work driven by a manual scheduler instead of real threads or a network. A test
 * seeds the defaults and the token store, builds a manager with make(), changes settings directly,
 * and drives token operations to their end with run(). Both stores belong to the fixture and
 * outlast each manager, so building a second manager in the same test stands for the next launch.
 * FlakyStore adds failing deletes and a call log, and SteppedQueue holds store work back so that a
 * test can choose which answer arrives first.
 */
#include "Platform/HttpTransport.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Services/Settings/AppConstants.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Services/Tokens/FileDeviceTokenStore.hpp"
#include "Services/Tokens/InMemoryTokenStore.hpp"
#include "Services/Tokens/KeychainTokenStore.hpp"
#include "Support/Async.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/Fixtures/TokenTestSupport.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SystemLog.hpp"
#include "Support/UserDefaults.hpp"

#include <cerrno>
#include <deque>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using tokentest::ScriptedTokenStore;

// Has no trailing slash, which is the form used as a key in the per-server maps. Tests append "/"
// themselves where they check that both spellings lead to the same entry.
constexpr std::string_view kServer = "https://velnor.example.org";
constexpr std::string_view kToken = "tok-7Hq2Lm9Xv4Rz";

// The client is only configured here; nothing is ever sent.
class NoTransport final : public HttpTransport {
public:
    // Throws instead of answering, so an accidental request ends in an error and cannot reach a
    // server.
    Task<HttpResponse> send(HttpRequest) override { throw Error("no network in these tests", "Test", 1); }
};

// Wraps a store so that removes fail while `failingRemoves` is above 0, and records the order of calls.
class FlakyStore final : public DeviceTokenStoring {
public:
    explicit FlakyStore(std::shared_ptr<InMemoryTokenStore> inner)
        : inner_(std::move(inner)) {}

    // Goes down by one with each failed remove: set to 2, the first two removes throw and the
    // third reaches the inner store. Loads, presence probes and saves are unaffected.
    int failingRemoves = 0;
    // Each entry is the operation and its key, such as "remove deviceToken". Tests clear it to
    // look only at the calls that follow.
    std::vector<std::string> calls;

    KeychainLoadResult load(std::string_view key) override {
        calls.push_back("load " + std::string(key));
        return inner_->load(key);
    }
    KeychainPresence presence(std::string_view key) override {
        calls.push_back("presence " + std::string(key));
        return inner_->presence(key);
    }
    void save(std::string_view key, std::string_view value) override {
        calls.push_back("save " + std::string(key));
        inner_->save(key, value);
    }
    void remove(std::string_view key) override {
        // Recorded before the failure check, so a remove that throws is listed as well.
        calls.push_back("remove " + std::string(key));
        if (failingRemoves > 0) {
            --failingRemoves;
            // Thrown before the inner store is touched, so the token is still stored after a
            // failed remove.
            throw FileDeviceTokenStoreError::deleteFailed(EACCES);
        }
        inner_->remove(key);
    }

private:
    // Tests pass the fixture's own store here, so they can still look at what is really stored
    // behind the wrapper.
    std::shared_ptr<InMemoryTokenStore> inner_;
};

// A token queue that runs only when the test says so, to stage what reaches the store when.
class SteppedQueue final : public Executor {
public:
    // Only a reference to the clock is kept, so the clock has to outlive the queue.
    explicit SteppedQueue(Clock& clock)
        : clock_(clock) {}

    // Accepts the work without running it. Nothing posted here makes progress until step() is
    // called, however long the main queue is run.
    bool post(Work work) override {
        work_.push_back(std::move(work));
        return true;
    }
    TimerHandle postAfter(Duration, Work) override {
        // Fails the test at once, because a timer handed to this queue would never fire.
        ADD_FAILURE() << "the token queue runs no timers";
        return {};
    }
    Clock& clock() override { return clock_; }
    const char* label() const override { return "stepped token queue"; }

    // Runs the oldest waiting item.
    void step() {
        // A fatal assertion returns from step() only. The calling test goes on, with the failure
        // recorded.
        ASSERT_FALSE(work_.empty());
        // The item is taken out of the queue before it runs, so work that posts more work appends
        // to a queue that no longer contains the running item.
        Work work = std::move(work_.front());
        work_.pop_front();
        // Marks this queue as the running executor while the item executes, as onMainQueue does
        // for the scheduler in the test body.
        RunningScope scope(this);
        work();
    }

private:
    Clock& clock_;
    // First in, first out, so each step() corresponds to the earliest store operation still
    // waiting.
    std::deque<Work> work_;
};

// Google Test builds a new fixture for each test, so nothing stored carries over between tests.
// Within one test all managers share the same defaults, token store, client and log.
class SettingsManagerTest : public ::testing::Test {
protected:
    // Tests fill this with designated initializers, which have to follow the order of declaration.
    // Reordering the fields breaks calls such as make({.bound = true, .store = store}).
    struct Options {
        std::optional<std::string> pinned;
        bool bound = false;
        // Null stands for the fixture's in-memory store, and a null tokenQueue likewise for the
        // fixture's executor.
        std::shared_ptr<DeviceTokenStoring> store;
        Executor* tokenQueue = nullptr;
    };

    std::unique_ptr<SettingsManager> make() { return make(Options{}); }
    std::unique_ptr<SettingsManager> make(Options options) {
        auto store = options.store ? options.store : tokens;
        // The scheduler is passed both as an executor and as the last argument, so main-queue work
        // and time come from the same object the tests drive.
        return std::make_unique<SettingsManager>(
            defaults, options.pinned, store, options.bound, client, scheduler,
            options.tokenQueue ? *options.tokenQueue : tokenQueue, scheduler);
    }

    // Runs the task on the main queue until nothing is left to do.
    template <class T> T run(Task<T> task) { return run(spawn(scheduler, std::move(task))); }
    // Drains the scheduler first, so a task that still waits for something is reported as not
    // done. The result is then taken with get(), which rethrows an exception that ended the task.
    template <class T> T run(TaskHandle<T> handle) {
        scheduler.runUntilIdle();
        EXPECT_TRUE(handle.isDone());
        return handle.get();
    }

    // Keys written to the defaults from now on.
    std::vector<std::string>& recordWrites() {
        // Assigning here replaces an earlier subscription, so calling this again does not count a
        // write twice. The collected keys are not cleared, which is left to the caller.
        writesSubscription = defaults.observe([this](const std::string& key) { writes.push_back(key); });
        return writes;
    }

    // Declared first because the token queue, the running scope and the client are built from it.
    // Members are destroyed in reverse order, so it also outlives them.
    ManualScheduler scheduler;
    Executor& tokenQueue = scheduler.makeExecutor("com.velnor.token-io");
    // Makes the whole test body count as running on the main queue, since tests call the manager
    // directly and not from posted work.
    Executor::RunningScope onMainQueue{&scheduler};
    CaptureLogSink systemLog;
    // Declared after the sink it refers to, so it is destroyed before the sink is.
    ScopedDefaultLogSink installedLog{systemLog};
    NoTransport transport;
    // Starts with an address and a token that the tests use nowhere else. A check can then tell a
    // client that was left alone from one that a forget has reconfigured.
    ServerClient client{*Url::parse("https://initial.example"),
                        std::string("initial-token"),
                        transport,
                        scheduler,
                        scheduler,
                        ServerClientOptions{.appVersion = std::string("1.0 (1)")}};
    UserDefaults defaults{"settings-tests", std::make_shared<InMemoryDefaultsStore>()};
    // Shared with the managers, so tests can read the stored items directly after an operation.
    std::shared_ptr<InMemoryTokenStore> tokens = std::make_shared<InMemoryTokenStore>();
    std::vector<std::string> writes;
    Subscription writesSubscription;
};

// --- Keys and defaults ---

TEST_F(SettingsManagerTest, AnEmptyStoreGivesTheDefaultsAndWritesOnlyTheRetentionMigration) {
    auto settings = make();
    EXPECT_EQ(settings->selectedMicrophone().get(), std::nullopt);
    // The second number holds the modifiers and the first the key code. 0x1100 is 4352 in decimal,
    // so the stored form of this shortcut would be "cg:4352:15".
    EXPECT_EQ(settings->recordShortcut().get(), (AppShortcut{15, 0x1100}));
    EXPECT_EQ(settings->pauseShortcut().get(), (AppShortcut{35, 0x1100}));
    EXPECT_EQ(settings->userName().get(), "");
    EXPECT_FALSE(settings->dictationEnabled().get());
    EXPECT_EQ(settings->dictationHotkey().get().keyCode, 61);
    EXPECT_EQ(settings->longDictationShortcut().get(), LongDictationShortcut::withDictationKey(49));
    EXPECT_FALSE(settings->dictationKeepsClipboard().get());
    EXPECT_EQ(settings->dictationMicrophonePolicy().get(), DictationMicrophonePolicy::builtInIfBluetooth);
    EXPECT_TRUE(settings->dictationKeepsHistory().get());
    EXPECT_FALSE(settings->autoRecordEnabled().get());
    EXPECT_TRUE(settings->autoStopEnabled().get());
    EXPECT_TRUE(settings->watchZoom().get());
    EXPECT_TRUE(settings->watchTelemost().get());
    EXPECT_TRUE(settings->watchMeet().get());
    EXPECT_TRUE(settings->watchTeams().get());
    EXPECT_FALSE(settings->watchDiscord().get());
    EXPECT_TRUE(settings->sendCrashReports().get());
    EXPECT_FALSE(settings->setupCompleted().get());
    EXPECT_EQ(settings->recordingsFolderPath().get(), std::nullopt);
    EXPECT_FALSE(settings->callDetectionAccessibilityMissing().get());
    EXPECT_FALSE(settings->callDetectionAutomationDenied().get());
    EXPECT_EQ(settings->pairingMethod().get(), PairingMethod::adminCode);
    // Building a manager does not read the token. The state stays unknown until
    // resolveDeviceToken() runs, which is different from absent, although neither counts as
    // paired.
    EXPECT_EQ(settings->deviceTokenState().get(), DeviceTokenState::unknown());
    EXPECT_FALSE(settings->isPaired().get());
    EXPECT_EQ(SettingsManager::transcriptionLanguage, "ru");

    EXPECT_EQ(settings->audioRetention().get(), AudioRetention::days30);
    EXPECT_FALSE(settings->audioRetentionNoticePending().get());
    // 604800 seconds are seven days, kept as a floating-point count of seconds since the epoch.
    // The exact comparison below works because the manual clock still shows the time at which the
    // manager was built.
    const double graceUntil =
        std::chrono::duration<double>((scheduler.now() + std::chrono::seconds(604800)).time_since_epoch())
            .count();
    // Compares the whole dictionary, not single keys, so a default that gets written back while
    // the manager is built fails the test.
    EXPECT_EQ(defaults.dictionaryRepresentation(),
              (DefaultsDictionary{{"audioRetention", "days30"},
                                  {"keepAudioAfterProcessing", true},
                                  {"audioRetentionGraceUntil", graceUntil}}));
}

TEST_F(SettingsManagerTest, BooleanSettingsReadTheirDefaultUnlessABooleanIsStoredAndStoreEveryChange) {
    struct Row {
        std::string key;
        bool defaultValue;
        // Holds a pointer to the accessor, because each combination gets a new manager and the
        // setting has to be looked up on that one.
        std::function<Setting<bool>&(SettingsManager&)> setting;
    };
    // A new Bool setting needs a row here to be covered. The 12 settings are combined with 7
    // stored states, which makes 84 managers.
    const std::vector<Row> rows = {
        {"dictationEnabled", false, &SettingsManager::dictationEnabled},
        {"dictationKeepsClipboard", false, &SettingsManager::dictationKeepsClipboard},
        {"dictationKeepsHistory", true, &SettingsManager::dictationKeepsHistory},
        {"autoRecordEnabled", false, &SettingsManager::autoRecordEnabled},
        {"autoStopEnabled", true, &SettingsManager::autoStopEnabled},
        {"watchZoom", true, &SettingsManager::watchZoom},
        {"watchTelemost", true, &SettingsManager::watchTelemost},
        {"watchMeet", true, &SettingsManager::watchMeet},
        {"watchTeams", true, &SettingsManager::watchTeams},
        {"watchDiscord", false, &SettingsManager::watchDiscord},
        {"setupCompleted", false, &SettingsManager::setupCompleted},
        {"sendCrashReports", true, &SettingsManager::sendCrashReports},
    };
    struct Stored {
        std::optional<DefaultsValue> value;
        // What a key with default false reads: the platform's lenient reading.
        bool lenient;
    };
    const std::vector<Stored> storedValues = {
        {std::nullopt, false},       {DefaultsValue(true), true}, {DefaultsValue(false), false},
        {DefaultsValue(1), true},    {DefaultsValue(0), false},   {DefaultsValue("YES"), true},
        {DefaultsValue(0.0), false},
    };
    for (const Row& row : rows) {
        for (const Stored& stored : storedValues) {
            // Removes what the previous combination and its migration stored, so that only the
            // value under test is present.
            defaults.removePersistentDomain();
            if (stored.value)
                defaults.set(row.key, *stored.value);
            // A stored Bool always counts. For other values the default decides: the number 1
            // under "dictationEnabled", default false, reads as true, while the number 0 under
            // "watchZoom", default true, is ignored and leaves true.
            bool expected = row.defaultValue;
            if (const bool* flag = stored.value ? stored.value->getIf<bool>() : nullptr)
                expected = *flag;
            else if (!row.defaultValue)
                expected = stored.lenient;

            auto settings = make();
            Setting<bool>& setting = row.setting(*settings);
            SCOPED_TRACE(
                row.key + " stored as " +
                (stored.value ? std::string(toString(stored.value->kind())) : std::string("nothing")));
            EXPECT_EQ(setting.get(), expected);
            // A wrong-typed value stays as it was until the setting changes.
            EXPECT_EQ(defaults.object(row.key), stored.value);

            // The opposite of the value just read, so this is a real change whichever combination
            // is running.
            setting.set(!expected);
            EXPECT_EQ(defaults.object(row.key), DefaultsValue(!expected));
            setting.set(!expected); // an equal value is stored again, as a Bool
            EXPECT_EQ(defaults.object(row.key), DefaultsValue(!expected));
        }
    }
}

TEST_F(SettingsManagerTest, TextFormSettingsFallBackToTheirDefaultsAndAreStoredAsText) {
    // This text does not parse, so the default shortcut is expected.
    defaults.set("recordShortcut", "cg:abc");
    // The stored form is modifiers before key code, the reverse of AppShortcut's own order:
    // "cg:6144:35" becomes {35, 0x1800}, as 6144 is 0x1800.
    defaults.set("pauseShortcut", "cg:6144:35");
    defaults.set("dictationHotkey", "key:96");
    defaults.set("longDictationShortcut", "cg:4352:40");
    defaults.set("dictationMicrophonePolicy", "system");
    defaults.set("userName", "Анна");
    defaults.set("selectedMicrophone", "USB Mic");
    defaults.set("recordingsFolderPath", "/Volumes/Data/Meetings");
    auto settings = make();
    EXPECT_EQ(settings->recordShortcut().get(), (AppShortcut{15, 0x1100}));
    EXPECT_EQ(defaults.stringForKey("recordShortcut"), "cg:abc"); // left as it was
    EXPECT_EQ(settings->pauseShortcut().get(), (AppShortcut{35, 0x1800}));
    EXPECT_EQ(settings->dictationHotkey().get().keyCode, 96);
    EXPECT_EQ(settings->longDictationShortcut().get(), LongDictationShortcut::standalone({40, 0x1100}));
    EXPECT_EQ(settings->dictationMicrophonePolicy().get(), DictationMicrophonePolicy::system);
    EXPECT_EQ(settings->userName().get(), "Анна");
    EXPECT_EQ(settings->selectedMicrophone().get(), "USB Mic");
    EXPECT_EQ(settings->recordingsFolderPath().get(), "/Volumes/Data/Meetings");

    settings->recordShortcut().set({2, 0x1100});
    settings->dictationHotkey().set(DictationHotkey::rightCommand());
    settings->longDictationShortcut().set(LongDictationShortcut::withDictationKey(36));
    settings->dictationMicrophonePolicy().set(DictationMicrophonePolicy::builtInIfBluetooth);
    // An empty optional removes the key altogether, instead of storing an empty text in its place.
    settings->selectedMicrophone().set(std::nullopt);
    settings->recordingsFolderPath().set(std::nullopt);
    settings->userName().set("Борис");
    // Modifiers come first and are decimal: {2, 0x1100} is written as "cg:4352:2".
    EXPECT_EQ(defaults.stringForKey("recordShortcut"), "cg:4352:2");
    EXPECT_EQ(defaults.stringForKey("dictationHotkey"), "rightCommand");
    EXPECT_EQ(defaults.stringForKey("longDictationShortcut"), "dk:36");
    EXPECT_EQ(defaults.stringForKey("dictationMicrophonePolicy"), "builtInIfBluetooth");
    EXPECT_FALSE(defaults.object("selectedMicrophone"));
    EXPECT_FALSE(defaults.object("recordingsFolderPath"));
    EXPECT_EQ(defaults.stringForKey("userName"), "Борис");

    // Unreadable texts and wrong kinds give the defaults.
    defaults.removePersistentDomain();
    // Near misses on purpose: "key:0" and "dk:128" have the right shape but a number that is not
    // accepted, "System" differs from a valid text only in its capital letter, and the array is
    // not text at all.
    defaults.set("dictationHotkey", "key:0");
    defaults.set("longDictationShortcut", "dk:128");
    defaults.set("dictationMicrophonePolicy", "System");
    defaults.set("pauseShortcut", DefaultsValue(DefaultsArray{}));
    auto fallback = make();
    EXPECT_EQ(fallback->dictationHotkey().get(), DictationHotkey::defaultKey());
    EXPECT_EQ(fallback->longDictationShortcut().get(), LongDictationShortcut::defaultShortcut());
    EXPECT_EQ(fallback->dictationMicrophonePolicy().get(), DictationMicrophonePolicy::builtInIfBluetooth);
    EXPECT_EQ(fallback->pauseShortcut().get(), (AppShortcut{35, 0x1100}));
}

TEST_F(SettingsManagerTest, EveryAssignmentIsAnnouncedBeforeItIsPublishedAndStored) {
    auto settings = make();
    std::vector<std::string> events;
    // Reads the store and the setting inside the callback, which shows that both still hold the
    // old value at that moment. On the first assignment nothing is stored, so it logs "-" and an
    // empty value.
    auto willChange = settings->observeWillChange([&] {
        events.push_back("will change, stored " + defaults.stringForKey("userName").value_or("-") +
                         ", value " + settings->userName().get());
    });
    auto published =
        settings->userName().observe([&](const std::string& name) { events.push_back("published " + name); });
    settings->userName().set("Анна");
    // The same value again is not skipped. It goes through the full announcement, as the two
    // further events below show.
    settings->userName().set("Анна");
    EXPECT_EQ(events, (std::vector<std::string>{"will change, stored -, value ", "published Анна",
                                                "will change, stored Анна, value Анна", "published Анна"}));
}

TEST_F(SettingsManagerTest, ShortcutsByAction) {
    auto settings = make();
    EXPECT_EQ(settings->shortcut(ShortcutAction::record), (AppShortcut{15, 0x1100}));
    EXPECT_EQ(settings->shortcut(ShortcutAction::pause), (AppShortcut{35, 0x1100}));
    // A dictation-key combination has no global shortcut of its own: the action's default stands in.
    EXPECT_EQ(settings->shortcut(ShortcutAction::longDictation), (AppShortcut{49, 0x1800}));

    // Giving long dictation a shortcut through this call replaces the dictation-key combination by
    // a standalone one, so the fallback above no longer applies.
    settings->setShortcut({40, 0x1100}, ShortcutAction::longDictation);
    EXPECT_EQ(settings->longDictationShortcut().get(), LongDictationShortcut::standalone({40, 0x1100}));
    EXPECT_EQ(settings->shortcut(ShortcutAction::longDictation), (AppShortcut{40, 0x1100}));
    EXPECT_EQ(defaults.stringForKey("longDictationShortcut"), "cg:4352:40");
    settings->setShortcut({2, 0x1100}, ShortcutAction::pause);
    EXPECT_EQ(defaults.stringForKey("pauseShortcut"), "cg:4352:2");
}

TEST_F(SettingsManagerTest, ReadinessNeedsANonBlankNameAndAPairedMac) {
    tokens->save("deviceToken", kToken);
    // No name is stored while the token is resolved, and a found token completes the setup only
    // for a named user. The flag is therefore seeded here.
    defaults.set("setupCompleted", true);
    auto settings = make();
    run(settings->resolveDeviceToken());
    ASSERT_TRUE(settings->isPaired().get());
    // Blank means empty or whitespace only. Spaces around a real name do not matter.
    for (const auto& [name, ready] : std::vector<std::pair<std::string, bool>>{
             {"", false}, {" \t ", false}, {"Анна", true}, {" Анна ", true}}) {
        settings->userName().set(name);
        EXPECT_EQ(settings->isReady(), ready) << "name \"" << name << "\"";
    }
    // The last name set was " Анна ", which is acceptable, so it is the lost pairing alone that
    // ends readiness here.
    run(settings->forgetDevice());
    EXPECT_FALSE(settings->isReady());
}

// --- Audio retention ---

TEST_F(SettingsManagerTest, TheRetentionChoiceIsMigratedOnceFromTheOlderKey) {
    struct Row {
        std::string name;
        // An empty optional means that the key is not stored at all, which is not the same as a
        // value of the wrong kind.
        std::optional<DefaultsValue> retention, keepAudio, userName, setupCompleted, noticePending;
        AudioRetention expected;
        bool notice;
        bool migrated;
    };
    // Valid retention text wins and nothing is migrated. Otherwise a keep flag that is the Bool
    // false gives deleteAfterProcessing and everything else gives days30. A migration raises the
    // notice only when it arrives at days30 and there are signs of earlier use: a name, a finished
    // setup or a keep flag of true. "audio not kept" has a name but no notice, because its result
    // is deletion.
    const std::vector<Row> rows = {
        {"fresh install", {}, {}, {}, {}, {}, AudioRetention::days30, false, true},
        {"named user", {}, {}, DefaultsValue("Анна"), {}, {}, AudioRetention::days30, true, true},
        {"set-up user", {}, {}, {}, DefaultsValue(true), {}, AudioRetention::days30, true, true},
        {"audio kept", {}, DefaultsValue(true), {}, {}, {}, AudioRetention::days30, true, true},
        {"audio not kept",
         {},
         DefaultsValue(false),
         DefaultsValue("Анна"),
         {},
         {},
         AudioRetention::deleteAfterProcessing,
         false,
         true},
        {"keep flag not a Bool", {}, DefaultsValue(0), {}, {}, {}, AudioRetention::days30, false, true},
        {"unknown text",
         DefaultsValue("weekly"),
         DefaultsValue(false),
         {},
         {},
         {},
         AudioRetention::deleteAfterProcessing,
         false,
         true},
        {"text in another case",
         DefaultsValue("Days30"),
         DefaultsValue(true),
         {},
         {},
         {},
         AudioRetention::days30,
         true,
         true},
        {"stored as a number", DefaultsValue(30), {}, {}, {}, {}, AudioRetention::days30, false, true},
        {"valid text",
         DefaultsValue("forever"),
         DefaultsValue(false),
         DefaultsValue("Анна"),
         {},
         {},
         AudioRetention::forever,
         false,
         false},
        {"valid text, notice pending",
         DefaultsValue("days7"),
         {},
         {},
         {},
         DefaultsValue(true),
         AudioRetention::days7,
         true,
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        defaults.removePersistentDomain();
        // Points at the row's own fields, so the loop below can store the ones that are filled and
        // leave the other keys missing.
        const std::pair<const char*, const std::optional<DefaultsValue>*> stored[] = {
            {"audioRetention", &row.retention},
            {"keepAudioAfterProcessing", &row.keepAudio},
            {"userName", &row.userName},
            {"setupCompleted", &row.setupCompleted},
            {"audioRetentionNoticePending", &row.noticePending},
        };
        for (const auto& [key, value] : stored)
            if (*value)
                defaults.set(key, **value);

        auto settings = make();
        EXPECT_EQ(settings->audioRetention().get(), row.expected);
        EXPECT_EQ(settings->audioRetentionNoticePending().get(), row.notice);
        if (row.migrated) {
            EXPECT_EQ(defaults.stringForKey("audioRetention"), toString(row.expected));
            // The older key is rewritten to agree with the migrated choice, even where it held
            // something other than a Bool: the number 0 becomes true alongside days30.
            EXPECT_EQ(defaults.object("keepAudioAfterProcessing"),
                      DefaultsValue(row.expected != AudioRetention::deleteAfterProcessing));
            EXPECT_EQ(settings->audioRetentionGraceUntil(), scheduler.now() + std::chrono::seconds(604800));
            // The notice is stored only when it is raised. Without one the key keeps what the row
            // put there.
            EXPECT_EQ(defaults.object("audioRetentionNoticePending"),
                      row.notice ? std::optional(DefaultsValue(true)) : row.noticePending);
        } else {
            // Valid text leaves the older key alone even when the two disagree, as with "forever"
            // next to a keep flag of false, and no grace period begins.
            EXPECT_EQ(defaults.object("keepAudioAfterProcessing"), row.keepAudio);
            EXPECT_FALSE(defaults.object("audioRetentionGraceUntil"));
        }
    }
}

TEST_F(SettingsManagerTest, ChangingTheRetentionKeepsTheOlderKeyInStepAndAcknowledgesTheNotice) {
    defaults.set("userName", "Анна");
    auto settings = make();
    // The stored name is what raises the notice during the migration. Without it the
    // acknowledgement below would have nothing to clear.
    ASSERT_TRUE(settings->audioRetentionNoticePending().get());

    // One assignment has three effects: the new text is stored, the older key follows it, and the
    // notice is cleared, with false stored for it.
    settings->audioRetention().set(AudioRetention::deleteAfterProcessing);
    EXPECT_EQ(defaults.stringForKey("audioRetention"), "deleteAfterProcessing");
    EXPECT_EQ(defaults.object("keepAudioAfterProcessing"), DefaultsValue(false));
    EXPECT_FALSE(settings->audioRetentionNoticePending().get());
    EXPECT_EQ(defaults.object("audioRetentionNoticePending"), DefaultsValue(false));

    // The older key has only two states, so a choice that keeps audio for a time is written there
    // as true.
    settings->audioRetention().set(AudioRetention::days90);
    EXPECT_EQ(defaults.object("keepAudioAfterProcessing"), DefaultsValue(true));

    // A direct assignment of the notice flag is published but not stored.
    settings->audioRetentionNoticePending().set(true);
    EXPECT_TRUE(settings->audioRetentionNoticePending().get());
    EXPECT_EQ(defaults.object("audioRetentionNoticePending"), DefaultsValue(false));
    settings->acknowledgeAudioRetentionNotice();
    EXPECT_FALSE(settings->audioRetentionNoticePending().get());
}

TEST_F(SettingsManagerTest, AudioCleanupWaitsForTheGraceDate) {
    auto settings = make();
    // Set by the migration that ran while the manager was built from empty defaults, so there is a
    // value to dereference.
    const Date graceUntil = *settings->audioRetentionGraceUntil();
    EXPECT_FALSE(settings->audioCleanupMayStart(graceUntil - 1s));
    // The bound is inclusive: cleanup may start at the grace date itself, and not one second
    // earlier.
    EXPECT_TRUE(settings->audioCleanupMayStart(graceUntil));

    // Read anew each time; a value that is not a number means no grace period.
    for (const DefaultsValue& value : {DefaultsValue("soon"), DefaultsValue(true)}) {
        defaults.set("audioRetentionGraceUntil", value);
        EXPECT_EQ(settings->audioRetentionGraceUntil(), std::nullopt);
        EXPECT_TRUE(settings->audioCleanupMayStart(graceUntil - 1s));
    }
    // A whole number is accepted as well as the floating-point form the migration writes. It is
    // read as seconds since the epoch.
    defaults.set("audioRetentionGraceUntil", 1000);
    EXPECT_EQ(settings->audioRetentionGraceUntil(), Date(1000s));
}

// --- Server address ---

TEST_F(SettingsManagerTest, AnUnusableServerAddressIsRevertedAndNotStored) {
    struct Row {
        // This address is stored before the manager is built, so it is the one in effect when the
        // assignment happens.
        std::string previous;
        std::string assigned;
        std::string inEffect;
        bool stored; // the address in effect was written
    };
    const std::vector<Row> rows = {
        {"https://old.example", "https://new.example", "https://new.example", true},
        {"https://old.example", "http://127.0.0.1:8080", "http://127.0.0.1:8080", true},
        {"https://old.example", "http://localhost", "http://localhost", true},
        {"https://old.example", "http://evil.example", "https://old.example", true},
        {"https://old.example", "HTTPS://new.example", "https://old.example", true},
        {"https://old.example", "", "https://old.example", true},
        // The previous address is unusable too: it stays in effect and nothing is written.
        {"ftp://old.example", "http://evil.example", "ftp://old.example", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.previous + " -> " + row.assigned);
        defaults.removePersistentDomain();
        systemLog.clear();
        defaults.set("serverURL", row.previous);
        auto settings = make();
        std::vector<std::string> seen;
        auto observer = settings->serverURL().observe([&](const std::string& url) { seen.push_back(url); });
        // Subscribed after the manager is built, so writes made during the migration are not
        // counted.
        std::vector<std::string>& written = recordWrites();
        // The list belongs to the fixture and still holds the keys from the rows before.
        written.clear();

        settings->serverURL().set(row.assigned);
        EXPECT_EQ(settings->serverURL().get(), row.inEffect);
        EXPECT_EQ(seen.back(), row.inEffect);
        // Derived from the table: the assignment was turned down exactly when another address is
        // in effect afterwards.
        const bool rejected = row.inEffect != row.assigned;
        // A rejected address is published first and the reverted one after it, so observers see
        // two values and have to cope with a short-lived unusable one.
        EXPECT_EQ(seen.size(), rejected ? 2u : 1u);
        EXPECT_EQ(std::ranges::count(written, "serverURL"), row.stored ? 1 : 0);
        EXPECT_EQ(defaults.stringForKey("serverURL"), row.stored ? row.inEffect : row.previous);
        EXPECT_EQ(systemLog.contains("serverURL rejected: must use https:// (got <private>) — reverting"),
                  rejected);
        // An empty address is left out because empty text is contained in every message.
        if (!row.assigned.empty()) {
            EXPECT_FALSE(systemLog.contains(row.assigned)) << "the rejected address is private";
        }
        // The problem is worked out for the address in effect and not for the one that was
        // refused, so it matches the validator's answer for that address.
        EXPECT_EQ(settings->serverURLProblem(), AppConstants::serverURLProblem(row.inEffect));
    }
}

TEST_F(SettingsManagerTest, APinnedServerAddressIsNeverStored) {
    defaults.set("serverURL", "https://stored.example");
    auto settings = make({.pinned = std::string("https://pinned.example")});
    EXPECT_TRUE(settings->isServerPinned());
    EXPECT_EQ(settings->serverURL().get(), "https://pinned.example");
    settings->serverURL().set("https://other.example");
    // Even an unacceptable address brings no rejection message when the server is pinned, and the
    // stored address stays as it was.
    settings->serverURL().set("http://evil.example");
    EXPECT_EQ(defaults.stringForKey("serverURL"), "https://stored.example");
    EXPECT_FALSE(systemLog.contains("serverURL rejected"));
}

// --- Per-server state ---

TEST_F(SettingsManagerTest, PerServerMapsWithAValueOfTheWrongTypeCountAsAbsent) {
    const std::string other = "https://other.example";
    // The address in effect ends in a slash while the map keys do not. Lookups have to drop the
    // slash to find an entry.
    defaults.set("serverURL", std::string(kServer) + "/");
    // One entry of the wrong type spoils the whole map. The entry for kServer is a proper true,
    // but the "yes" beside it makes the map count as absent, hence adminCode below.
    defaults.set("maxPairingByServer", DefaultsDictionary{{std::string(kServer), true}, {other, "yes"}});
    defaults.set("instanceModeByServer", DefaultsDictionary{{std::string(kServer), 5}});
    defaults.set("maxBotLinkByServer", "https://max.ru/velnor_bot");
    auto settings = make();
    EXPECT_EQ(settings->pairingMethod().get(), PairingMethod::adminCode);
    EXPECT_EQ(settings->serverInstanceMode(), std::nullopt);
    EXPECT_EQ(settings->serverMaxBotLink(), std::nullopt);

    // A writer starts from an empty map, dropping the other server's entry.
    settings->rememberMaxPairing(true, "  https://max.ru/velnor_bot \n", other);
    EXPECT_EQ(defaults.dictionaryForKey("maxPairingByServer"), (DefaultsDictionary{{other, true}}));
    EXPECT_EQ(defaults.dictionaryForKey("maxBotLinkByServer"),
              (DefaultsDictionary{{other, "https://max.ru/velnor_bot"}}));
    EXPECT_EQ(settings->pairingMethod().get(), PairingMethod::adminCode)
        << "resolved for the address in effect";

    // A link of nothing but whitespace differs from no link at all: the entry exists and is empty,
    // so the getter returns "" and not an empty optional.
    settings->rememberMaxPairing(true, " \t", kServer);
    EXPECT_EQ(settings->pairingMethod().get(), PairingMethod::max);
    EXPECT_EQ(settings->serverMaxBotLink(), "") << "a blank link is kept as empty text";

    // The slash is dropped on writing too, so the entry lands under the same key that lookups use.
    settings->rememberInstanceMode("enterprise", std::string(kServer) + "/");
    EXPECT_EQ(defaults.dictionaryForKey("instanceModeByServer"),
              (DefaultsDictionary{{std::string(kServer), "enterprise"}}));
    EXPECT_EQ(settings->serverInstanceMode(), "enterprise");

    // Neither flag nor link removes both entries of that server only; an emptied map stays stored.
    settings->rememberMaxPairing(std::nullopt, std::nullopt, kServer);
    EXPECT_EQ(defaults.dictionaryForKey("maxPairingByServer"), (DefaultsDictionary{{other, true}}));
    EXPECT_EQ(defaults.dictionaryForKey("maxBotLinkByServer"),
              (DefaultsDictionary{{other, "https://max.ru/velnor_bot"}}));
    EXPECT_EQ(settings->pairingMethod().get(), PairingMethod::adminCode);
    settings->rememberInstanceMode(std::nullopt, kServer);
    // Compares with an empty dictionary, not with an absent one, as the key remains after its last
    // entry is removed.
    EXPECT_EQ(defaults.dictionaryForKey("instanceModeByServer"), DefaultsDictionary{});

    // Changing the address resolves the method for the new one.
    settings->serverURL().set(other);
    // The entry for this server was written earlier, while another address was in effect, and
    // takes effect only now.
    EXPECT_EQ(settings->pairingMethod().get(), PairingMethod::max);
}

TEST_F(SettingsManagerTest, ThePublicConfigurationIsRememberedAndAnnounced) {
    // A type local to the test is accepted, so the function is not tied to one configuration
    // class. The three member names are what the call relies on.
    struct Config {
        std::optional<std::string> instanceMode;
        std::optional<bool> maxPairingEnabled;
        std::optional<std::string> maxBotLink;
    };
    defaults.set("serverURL", std::string(kServer));
    auto settings = make();
    int announcements = 0;
    auto observer = settings->observeWillChange([&] { ++announcements; });
    std::vector<PairingMethod> methods;
    auto methodObserver =
        settings->pairingMethod().observe([&](const PairingMethod& m) { methods.push_back(m); });

    settings->rememberPublicConfig(Config{"cloud", true, "https://max.ru/bot"}, kServer);
    EXPECT_EQ(settings->serverInstanceMode(), "cloud");
    EXPECT_EQ(settings->serverMaxBotLink(), "https://max.ru/bot");
    // The single entry shows that observing does not deliver the current value first, only changes
    // made afterwards.
    EXPECT_EQ(methods, std::vector<PairingMethod>{PairingMethod::max});
    // The bot link changes as well but adds no announcement of its own.
    EXPECT_EQ(announcements, 2) << "the instance mode, then the pairing method";
}

TEST(SettingsServerKey, OneTrailingSlashIsDropped) {
    EXPECT_EQ(SettingsManager::serverKey("https://a.example/"), "https://a.example");
    EXPECT_EQ(SettingsManager::serverKey("https://a.example//"), "https://a.example/");
    EXPECT_EQ(SettingsManager::serverKey("https://a.example"), "https://a.example");
    EXPECT_EQ(DeviceTokenAccount::account("https://a.example/", true), "deviceToken@https://a.example");
    EXPECT_EQ(DeviceTokenAccount::account("https://a.example//", true), "deviceToken@https://a.example/");
    // With false as the second argument the address plays no part, and every server shares one
    // account name.
    EXPECT_EQ(DeviceTokenAccount::account("https://a.example/", false), "deviceToken");
}

// --- Device token ---

TEST_F(SettingsManagerTest, ResolvingTheTokenPublishesItsState) {
    {
        // This block has to come first. The next one saves a token in the shared store, and it
        // stays there.
        SCOPED_TRACE("absent");
        auto settings = make();
        EXPECT_EQ(run(settings->resolveDeviceToken()), KeychainLoadResult::notFound());
        EXPECT_EQ(settings->deviceTokenState().get(), DeviceTokenState::absent());
        EXPECT_FALSE(settings->isPaired().get());
    }
    {
        SCOPED_TRACE("present");
        tokens->save("deviceToken", kToken);
        auto settings = make();
        EXPECT_EQ(run(settings->resolveDeviceToken()), KeychainLoadResult::found(std::string(kToken)));
        EXPECT_EQ(settings->deviceTokenState().get(), DeviceTokenState::present());
        EXPECT_TRUE(settings->isPaired().get());
    }
    {
        SCOPED_TRACE("unavailable after a presence answer");
        auto store = std::make_shared<ScriptedTokenStore>();
        store->presenceAnswer = KeychainPresence::present();
        // The probe says a token exists but the load cannot deliver it, which is the case where
        // the two answers disagree.
        store->loads = {KeychainLoadResult::unavailable(-25308)};
        auto settings = make({.store = store});
        std::vector<std::string> states;
        auto observer = settings->deviceTokenState().observe(
            [&](const DeviceTokenState& state) { states.push_back(toString(state)); });
        EXPECT_EQ(run(settings->resolveDeviceToken()), KeychainLoadResult::unavailable(-25308));
        // The presence answer is published before the load has finished, so observers see
        // "present" for a while. The load's answer then replaces it.
        EXPECT_EQ(states, (std::vector<std::string>{"present", "unavailable(-25308)"}));
        EXPECT_FALSE(settings->isPaired().get());
        EXPECT_TRUE(systemLog.contains("device token: Keychain unavailable"));

        // The presence probe runs only while nothing has been read.
        store->calls.clear();
        run(settings->resolveDeviceToken());
        // The failed load counts as a reading, so the second call goes straight to the load.
        EXPECT_EQ(store->calls, std::vector<std::string>{"load"});
    }
}

TEST_F(SettingsManagerTest, ATokenFileThatCannotBeReadIsUnavailableNotAbsent) {
    TempHome home;
    auto store = std::make_shared<FileDeviceTokenStore>(home.path() / "data", ::geteuid(), scheduler);
    // Puts a directory where the token file is expected. Something exists at that path, but it
    // cannot be read as a file.
    std::filesystem::create_directories(store->fileURL("deviceToken"));
    auto settings = make({.store = store});
    EXPECT_EQ(run(settings->resolveDeviceToken()), KeychainLoadResult::unavailable(1));
    EXPECT_EQ(settings->deviceTokenState().get(), DeviceTokenState::unavailable(1));
    EXPECT_FALSE(settings->isPaired().get());
}

TEST_F(SettingsManagerTest, AFoundTokenCompletesTheSetupOfANamedUserWhoNeverStoredIt) {
    struct Row {
        std::optional<DefaultsValue> setupCompleted;
        std::string userName;
        bool expected;
    };
    // The found token completes the setup only if the name is not blank and no Bool is stored for
    // the flag. A stored false is an answer already given and is respected.
    const std::vector<Row> rows = {
        {std::nullopt, "Анна", true},
        {std::nullopt, " \t", false},
        {DefaultsValue(false), "Анна", false},
        {DefaultsValue(1), "Анна", true}, // not a Bool: as if missing
    };
    tokens->save("deviceToken", kToken);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.userName);
        defaults.removePersistentDomain();
        defaults.set("userName", row.userName);
        if (row.setupCompleted)
            defaults.set("setupCompleted", *row.setupCompleted);
        auto settings = make();
        run(settings->resolveDeviceToken());
        EXPECT_EQ(settings->setupCompleted().get(), row.expected);
        if (row.expected)
            EXPECT_EQ(defaults.object("setupCompleted"), DefaultsValue(true));
        else
            EXPECT_EQ(defaults.object("setupCompleted"), row.setupCompleted);
    }
}

TEST_F(SettingsManagerTest, ABoundBuildAdoptsTheUnboundTokenOnceWhenOnlyThisServerIsKnown) {
    const std::string bound = "deviceToken@" + std::string(kServer);
    defaults.set("serverURL", std::string(kServer));
    defaults.set("instanceModeByServer", DefaultsDictionary{{std::string(kServer), "cloud"}});
    defaults.set("maxPairingByServer", DefaultsDictionary{{std::string(kServer), 7}}); // any value counts
    tokens->save("deviceToken", kToken);

    auto settings = make({.bound = true});
    EXPECT_TRUE(settings->legacyAdoptionPending());
    EXPECT_EQ(settings->deviceTokenAccount(), bound);
    // The bound account is empty at this point, so the token returned comes from the unbound one.
    EXPECT_EQ(run(settings->resolveDeviceToken()), KeychainLoadResult::found(std::string(kToken)));
    // The token is moved and not copied: only the bound item is left.
    EXPECT_EQ(tokens->items(), (InMemoryTokenStore::Items{{bound, std::string(kToken)}}));
    EXPECT_EQ(defaults.object("legacyTokenAdoptionDecided"), DefaultsValue(true));
    EXPECT_FALSE(settings->legacyAdoptionPending());

    // Decided for good: an unbound token that turns up later is not looked at.
    tokens->remove(bound);
    tokens->save("deviceToken", kToken);
    // A second manager learns of the decision from the stored flag, so it holds across launches.
    EXPECT_FALSE(make({.bound = true})->legacyAdoptionPending());
    EXPECT_EQ(run(settings->resolveDeviceToken()), KeychainLoadResult::notFound());
}

TEST_F(SettingsManagerTest, NoAdoptionWhenAnotherServerIsKnown) {
    defaults.set("serverURL", std::string(kServer));
    defaults.set("instanceModeByServer", DefaultsDictionary{{std::string(kServer), "cloud"}});
    // The other server is known only through an empty link in one of the three maps. That is
    // enough, since the key counts and not its value.
    defaults.set("maxBotLinkByServer", DefaultsDictionary{{"https://other.example", ""}});
    tokens->save("deviceToken", kToken);
    auto settings = make({.bound = true});
    EXPECT_FALSE(settings->legacyAdoptionPending());
    EXPECT_EQ(run(settings->resolveDeviceToken()), KeychainLoadResult::notFound());
    // The unbound token is left in place, neither adopted nor deleted.
    EXPECT_EQ(tokens->items().size(), 1u);
}

TEST_F(SettingsManagerTest, AFailedAdoptionSaveIsUnavailableAndLeavesTheDecisionOpen) {
    struct Row {
        std::string name;
        std::function<void()> failure;
        std::int32_t status;
    };
    const std::vector<Row> rows = {
        {"Keychain save", [] { throw KeychainError::saveFailed(-25299); }, -25299},
        {"file write", [] { throw FileDeviceTokenStoreError::writeFailed("rename", EXDEV); }, -67671},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        defaults.removePersistentDomain();
        defaults.set("serverURL", std::string(kServer));
        defaults.set("instanceModeByServer", DefaultsDictionary{{std::string(kServer), "cloud"}});
        auto store = std::make_shared<ScriptedTokenStore>();
        // Answers in order: the bound account has no token, then the unbound one does. The failure
        // therefore happens when the adopted token is saved under its new account.
        store->loads = {KeychainLoadResult::notFound(), KeychainLoadResult::found(std::string(kToken))};
        store->onSave = row.failure;
        auto settings = make({.bound = true, .store = store});
        ASSERT_TRUE(settings->legacyAdoptionPending());
        // The token was found, but a failed save is still reported as unavailable. A Keychain
        // error passes on its own status, and a file error is given -67671.
        EXPECT_EQ(run(settings->resolveDeviceToken()), KeychainLoadResult::unavailable(row.status));
        EXPECT_EQ(store->calls, (std::vector<std::string>{"presence", "load", "load", "save"}));
        // Nothing is recorded, so a later resolve can attempt the adoption again.
        EXPECT_TRUE(settings->legacyAdoptionPending());
        EXPECT_FALSE(defaults.object("legacyTokenAdoptionDecided"));
    }
}

TEST_F(SettingsManagerTest, StoringATokenPairsOrPassesTheStoresErrorOnUnchanged) {
    auto settings = make();
    run(settings->storeDeviceToken(std::string(kToken)));
    EXPECT_EQ(tokens->items(), (InMemoryTokenStore::Items{{"deviceToken", std::string(kToken)}}));
    EXPECT_EQ(settings->deviceTokenState().get(), DeviceTokenState::present());
    EXPECT_TRUE(settings->isPaired().get());
    EXPECT_EQ(client.deviceToken(), "initial-token") << "the pairing flow configures the client";

    auto failing = std::make_shared<ScriptedTokenStore>();
    failing->onSave = [] { throw KeychainError::saveFailed(-25308); };
    auto unpaired = make({.store = failing});
    // Started by hand, so that the error comes out of get() inside the try block below.
    auto handle = spawn(scheduler, unpaired->storeDeviceToken(std::string(kToken)));
    scheduler.runUntilIdle();
    try {
        handle.get();
        ADD_FAILURE() << "no error";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error, KeychainError::saveFailed(-25308));
    }
    // A failed save leaves the state as it was. It is not set to absent, because the store has not
    // been read.
    EXPECT_EQ(unpaired->deviceTokenState().get(), DeviceTokenState::unknown());
    EXPECT_FALSE(unpaired->isPaired().get());
}

// --- Forgetting the device ---

TEST_F(SettingsManagerTest, ForgettingUnpairsAtOnceThenDeletesTheTokenAndClearsTheClient) {
    defaults.set("serverURL", std::string(kServer));
    tokens->save("deviceToken", kToken);
    auto settings = make();
    run(settings->resolveDeviceToken());

    // Takes effect before the scheduler runs, and without being awaited: the pairing is gone when
    // the call returns. Only deleting the token and reconfiguring the client are left for later.
    auto forget = settings->forgetDevice();
    EXPECT_FALSE(settings->isPaired().get());
    EXPECT_EQ(settings->deviceTokenState().get(), DeviceTokenState::absent());
    scheduler.runUntilIdle();
    ASSERT_TRUE(forget.isDone());
    EXPECT_TRUE(forget.get().tokenDeleted());
    EXPECT_EQ(forget.get().failureMessage(), std::nullopt);
    EXPECT_TRUE(tokens->items().empty());
    // The client began with another address, so this shows that the forget sets the address as
    // well as dropping the token.
    EXPECT_EQ(client.currentServerURL(), kServer);
    EXPECT_EQ(client.deviceToken(), std::nullopt);
    EXPECT_TRUE(settings->pendingForgetAccounts().empty());
    // The record of pending deletes is removed once it is empty, not stored as an empty list.
    EXPECT_FALSE(defaults.object(std::string(SettingsManager::forgetPendingKey)));
}

TEST_F(SettingsManagerTest, AForgetWithAnUnparsableAddressUsesTheUnusableAddress) {
    defaults.set("serverURL", "not a url");
    // The account name is made from the raw address text, so a token can be stored, and has to be
    // found, under an address that does not parse.
    tokens->save("deviceToken@not a url", kToken);
    auto settings = make({.bound = true});
    run(settings->forgetDevice());
    EXPECT_TRUE(systemLog.contains("forgetDevice: server URL does not parse: not a url"));
    EXPECT_TRUE(tokens->items().empty());
    // The client still needs some address, so it is given the fixed unusable one. Its old address
    // does not stay in use.
    EXPECT_EQ(client.baseURL(), AppConstants::unusableServerURL());
    EXPECT_EQ(client.deviceToken(), std::nullopt);
}

TEST_F(SettingsManagerTest, AFailedDeleteIsReportedAndRetriedBeforeTheTokenIsReadAgain) {
    defaults.set("serverURL", std::string(kServer));
    tokens->save("deviceToken", kToken);
    auto store = std::make_shared<FlakyStore>(tokens);
    // Enough for one failure: the forget's delete throws, and the attempt at the next launch gets
    // through.
    store->failingRemoves = 1;

    // This run: the Mac is unpaired all the same, and the caller learns that the token stayed.
    auto settings = make({.store = store});
    run(settings->resolveDeviceToken());
    ForgetDeviceResult result = run(settings->forgetDevice());
    EXPECT_FALSE(result.tokenDeleted());
    ASSERT_TRUE(result.failureMessage());
    // The message for the user has to contain the store's own error text, not just a general
    // sentence.
    EXPECT_NE(result.failureMessage()->find(errorInfo(result.deleteError).description), std::string::npos);
    EXPECT_TRUE(systemLog.contains("forgetDevice: Keychain delete failed"));
    EXPECT_FALSE(settings->isPaired().get());
    EXPECT_EQ(client.deviceToken(), std::nullopt);
    // The account is noted in the defaults, which is how a later manager knows that this token
    // must not be used.
    EXPECT_EQ(settings->pendingForgetAccounts(), std::vector<std::string>{"deviceToken"});
    EXPECT_EQ(tokens->items().size(), 1u) << "the token is still stored";

    // The next launch deletes it before reading, and the Mac stays unpaired.
    store->calls.clear();
    auto nextLaunch = make({.store = store});
    EXPECT_EQ(run(nextLaunch->resolveDeviceToken()), KeychainLoadResult::notFound());
    // The order matters: if the token were read before the retried delete, the Mac would be paired
    // again with a token the user had given up.
    EXPECT_EQ(store->calls.front(), "remove deviceToken");
    EXPECT_TRUE(tokens->items().empty());
    EXPECT_TRUE(nextLaunch->pendingForgetAccounts().empty());
    EXPECT_FALSE(nextLaunch->isPaired().get());
}

TEST_F(SettingsManagerTest, AForgottenTokenThatStillCannotBeDeletedIsNeverUsed) {
    tokens->save("deviceToken", kToken);
    auto store = std::make_shared<FlakyStore>(tokens);
    // One failure for the forget and one for the retry when the next manager resolves. The later
    // save and load then work normally.
    store->failingRemoves = 2;
    // The temporary manager lives until the end of the whole statement, so it is still there while
    // run() finishes the forget.
    run(make({.store = store})->forgetDevice());

    store->calls.clear();
    auto settings = make({.store = store});
    EXPECT_EQ(run(settings->resolveDeviceToken()), KeychainLoadResult::notFound());
    // After the failed delete the resolve stops. Its answer is notFound although the token is
    // still in the store.
    EXPECT_EQ(store->calls, std::vector<std::string>{"remove deviceToken"}) << "not even probed";
    EXPECT_EQ(settings->deviceTokenState().get(), DeviceTokenState::absent());
    EXPECT_FALSE(settings->isPaired().get());
    EXPECT_EQ(settings->pendingForgetAccounts(), std::vector<std::string>{"deviceToken"});

    // Pairing again replaces the forgotten token and settles the record.
    run(settings->storeDeviceToken("tok-new"));
    EXPECT_TRUE(settings->pendingForgetAccounts().empty());
    EXPECT_EQ(run(make({.store = store})->resolveDeviceToken()), KeychainLoadResult::found("tok-new"));
}

TEST_F(SettingsManagerTest, TheForgetReachesTheStoreBeforeASaveIssuedAfterIt) {
    tokens->save("deviceToken", kToken);
    auto settings = make();
    // The save is issued while the forget's own task has not started yet.
    auto pairAgain = [&]() -> Task<void> {
        // The returned handle is dropped, and the delete takes place all the same. The caller does
        // not have to wait for it.
        settings->forgetDevice();
        co_await settings->storeDeviceToken("tok-new");
    };
    // The coroutine reads its captures from the lambda object, so the lambda has to outlive it.
    // Calling an unnamed lambda and keeping only its task would leave dangling references.
    run(pairAgain());
    // In the wrong order the delete would remove "tok-new" and leave the store empty.
    EXPECT_EQ(tokens->items(), (InMemoryTokenStore::Items{{"deviceToken", "tok-new"}}));
    EXPECT_TRUE(settings->pendingForgetAccounts().empty());
    EXPECT_TRUE(settings->isPaired().get());
    EXPECT_EQ(settings->deviceTokenState().get(), DeviceTokenState::present());
}

TEST_F(SettingsManagerTest, AForgetIssuedAfterASaveOrReadWinsOverIt) {
    auto store = std::make_shared<FlakyStore>(tokens);
    // Separate from the scheduler, so draining the main queue does not run store work. That opens
    // the gap between a store operation and the arrival of its answer.
    SteppedQueue queue(scheduler);
    auto settings = make({.store = store, .tokenQueue = &queue});

    // The save has reached the store, but its answer has not reached the main queue when the device is
    // forgotten; the forget's delete then fails.
    auto save = spawn(scheduler, settings->storeDeviceToken(std::string(kToken)));
    // Lets the save task start and post its work to the token queue, where it waits.
    scheduler.runUntilIdle();
    // The token is now written, but the answer is still waiting on the main queue.
    queue.step();
    auto forget = settings->forgetDevice();
    // The save's answer arrives here, after the forget was issued, and must not pair the Mac
    // again.
    scheduler.runUntilIdle();
    // Set only now, for the delete that the next step runs.
    store->failingRemoves = 1;
    queue.step();
    scheduler.runUntilIdle();
    ASSERT_TRUE(save.isDone() && forget.isDone());
    EXPECT_FALSE(forget.get().tokenDeleted());
    EXPECT_EQ(settings->pendingForgetAccounts(), std::vector<std::string>{"deviceToken"});
    EXPECT_FALSE(settings->isPaired().get());
    EXPECT_EQ(settings->deviceTokenState().get(), DeviceTokenState::absent());

    // A read that finds the token just before a forget does not pair the Mac either.
    defaults.removePersistentDomain();
    tokens->save("deviceToken", kToken);
    auto reader = make({.store = store, .tokenQueue = &queue});
    auto read = spawn(scheduler, reader->resolveDeviceToken());
    scheduler.runUntilIdle();
    queue.step(); // presence
    scheduler.runUntilIdle();
    queue.step(); // load
    // Issued after the load has found the token but before the main queue has seen the answer.
    auto forgetAgain = reader->forgetDevice();
    scheduler.runUntilIdle();
    queue.step(); // delete
    scheduler.runUntilIdle();
    ASSERT_TRUE(read.isDone() && forgetAgain.isDone());
    // The load itself found the token, but the result is adjusted to the later forget, so the
    // caller is not handed a forgotten token.
    EXPECT_EQ(read.get(), KeychainLoadResult::notFound());
    EXPECT_FALSE(reader->isPaired().get());
    EXPECT_TRUE(tokens->items().empty());
}

TEST_F(SettingsManagerTest, ForgettingEndsAPendingAdoptionOfTheUnboundToken) {
    defaults.set("serverURL", std::string(kServer));
    // Makes this server the only one known, which together with the unbound token leaves an
    // adoption pending.
    defaults.set("maxPairingByServer", DefaultsDictionary{{std::string(kServer), true}});
    tokens->save("deviceToken", kToken);
    auto settings = make({.bound = true});
    ASSERT_TRUE(settings->legacyAdoptionPending());
    run(settings->forgetDevice());
    EXPECT_FALSE(settings->legacyAdoptionPending());
    // Another bound manager stands for the next launch, where the forgotten token must not come
    // back through adoption.
    EXPECT_EQ(run(make({.bound = true})->resolveDeviceToken()), KeychainLoadResult::notFound());
}

TEST_F(SettingsManagerTest, TheRevocationNotificationNamesAreFixed) {
    // Compared with literal text, so a change to either constant fails here and does not go
    // unnoticed by listeners that use the name.
    EXPECT_EQ(velnorNeedsReauthorization, "com.velnor.app.needsReauthorization");
    EXPECT_EQ(velnorDeviceRevoked, "com.velnor.app.deviceRevoked");
}

} // namespace
} // namespace velnor

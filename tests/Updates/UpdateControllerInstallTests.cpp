// Installing updates on mock time: on request (also while the user is busy), silently in a quiet moment
// and at quit, each through the guarded swap with its recheck of the feed and of the signature.

#include "Services/Delivery/UpdateHealthSignalStore.hpp"
#include "Updates/UpdateControllerFixture.hpp"
#include "Updates/UpdateCrashLoopGuard.hpp"

#include <functional>

namespace velnor {
namespace {

using namespace updatetest;

// Compared verbatim with the controller's message, so a change of wording there has to be repeated
// here.
constexpr const char* busyText = "Идёт запись — обновление подождёт её окончания";

// Counts every call that reaches the files.
class CountingFileSystem final : public UpdateFileSystem {
public:
    mutable int calls = 0;
    bool fileExists(const fs::path& path) const override { return count(), real_.fileExists(path); }
    void createDirectory(const fs::path& path) override { count(), real_.createDirectory(path); }
    void moveItem(const fs::path& from, const fs::path& to) override { count(), real_.moveItem(from, to); }
    void removeItem(const fs::path& path) override { count(), real_.removeItem(path); }
    void write(std::string_view bytes, const fs::path& to) override { count(), real_.write(bytes, to); }
    std::string read(const fs::path& path) const override { return count(), real_.read(path); }
    bool isWritableDirectory(const fs::path& path) const override {
        return count(), real_.isWritableDirectory(path);
    }
    bool isWritableItem(const fs::path& path) const override { return count(), real_.isWritableItem(path); }
    std::vector<fs::path> contentsOfDirectory(const fs::path& path) const override {
        return count(), real_.contentsOfDirectory(path);
    }

private:
    void count() const { ++calls; }
    LocalUpdateFileSystem real_;
};

// Runs work on the scheduler until stalled; then drops it, like a pool whose threads are all stuck.
class StallableExecutor final : public Executor {
public:
    explicit StallableExecutor(ManualScheduler& scheduler)
        : scheduler_(scheduler) {}
    bool stalled = false;
    // While stalled the work is dropped but true is returned, so the caller believes it was
    // accepted and can notice the loss only by a time-out of its own.
    bool post(Work work) override { return stalled || scheduler_.post(std::move(work)); }
    TimerHandle postAfter(Duration delay, Work work) override {
        return stalled ? TimerHandle{} : scheduler_.postAfter(delay, std::move(work));
    }
    // The clock still runs while stalled, so deadlines measured on it pass as usual.
    Clock& clock() override { return scheduler_; }
    const char* label() const override { return "stallable"; }

private:
    ManualScheduler& scheduler_;
};

class UpdateInstallTest : public UpdateControllerTest {
protected:
    UpdateInstallTest() { writeVersion(running(), "1.4.0", 6); }

    // Reads the path from the current controller, so it must not be called while `controller` is
    // null.
    fs::path running() const { return controller->dependencies().currentBundle; }
    fs::path previous() const { return controller->dependencies().paths.previousBundle(); }
    static void writeVersion(const fs::path& bundle, const std::string& version, std::int64_t build) {
        put(bundle / "Contents" / "Info.json", R"({"CFBundleShortVersionString":")" + version +
                                                   R"(","CFBundleVersion":")" + std::to_string(build) +
                                                   R"("})");
    }
    static std::string versionAt(const fs::path& bundle) {
        const std::string info = LocalUpdateFileSystem().read(bundle / "Contents" / "Info.json");
        // Anything that does not mention 1.5.0 is reported as 1.4.0, so this tells those two apart
        // but would not recognise a 1.6.0 bundle.
        return info.find("1.5.0") != std::string::npos ? "1.5.0" : "1.4.0";
    }
    bool swapped() const { return versionAt(running()) == "1.5.0"; }

    // A check as the hourly timer runs it: the offer is staged in the background.
    void stageOffer() {
        runCheck(*controller);
        // A fatal failure in a helper returns from the helper only; the calling test carries on.
        ASSERT_TRUE(controller->staged().get());
    }
    // Moves the time that the controller reads through deps.now. Calls add up, and a negative age
    // takes time back.
    void ageOffer(Duration age = 25h) { scheduler.setNow(scheduler.now() + age); }
    void install() {
        // Does not advance time, so an install waiting on a hung feed is still pending on return
        // and the test must advance the clock.
        spawn(scheduler, controller->installUpdate());
        scheduler.runUntilIdle();
    }
    std::optional<VelLog::Context> logged(std::string_view event) {
        const auto events = logs.named(event);
        // nullopt means the event was not logged, while an event logged without context gives an
        // empty map. Of several entries with that name, the latest is returned.
        if (events.empty())
            return std::nullopt;
        return events.back().context.value_or(VelLog::Context{});
    }
    static VelLog::Context installedContext(const std::string& path,
                                            const std::optional<std::string>& trigger = std::nullopt) {
        VelLog::Context context{{"from", AppVersionInfo{"1.4.0", 6}.headerValue()},
                                {"to", AppVersionInfo{"1.5.0", 7}.headerValue()},
                                {"path", path}};
        // The contexts are compared as whole maps, so "trigger" must be absent for the button and
        // quit paths rather than present and empty.
        if (trigger)
            context.emplace("trigger", *trigger);
        return context;
    }
    // What a completed swap leaves behind, whichever path made it.
    void expectInstalled(bool permissionsReset = false) {
        EXPECT_TRUE(swapped());
        EXPECT_EQ(versionAt(previous()), "1.4.0");
        EXPECT_FALSE(controller->staged().get());
        EXPECT_FALSE(fs::exists(controller->dependencies().paths.stagedInfo()));
        EXPECT_FALSE(controller->installWhenIdle().get());
        const auto facts = UpdateHealthSignalStore(defaults).peekJustInstalled();
        ASSERT_TRUE(facts);
        EXPECT_EQ(facts->version, "1.5.0");
        EXPECT_EQ(facts->permissionsReset, permissionsReset);
        EXPECT_EQ(UpdateCrashLoopGuardStore(defaults).trackedVersion(), (AppVersionInfo{"1.5.0", 7}));
    }
    // Also requires that no relaunch was recorded, so it cannot follow a successful button install
    // in the same test.
    void expectNothingMoved() {
        EXPECT_FALSE(swapped());
        EXPECT_FALSE(fs::exists(previous()));
        EXPECT_TRUE(relauncher->relaunched.empty());
    }
};

// --- On request ---

TEST_F(UpdateInstallTest, AnInstallAskedForWhileBusyWaitsAndStartsOnceTheUserIsFree) {
    busy = true;
    // Being busy during the check holds back the background staging too, which is why nothing has
    // been downloaded yet.
    runCheck(*controller);
    install();
    EXPECT_EQ(downloader->downloads, 0);
    EXPECT_TRUE(controller->installWhenIdle().get());
    EXPECT_EQ(controller->message().get(), busyText);
    EXPECT_TRUE(controller->phase().get().is(PhaseKind::idle));

    controller->busyStateChanged(); // still busy
    scheduler.runUntilIdle();
    EXPECT_EQ(downloader->downloads, 0);

    // The flag is read through a callback, so clearing it does nothing until busyStateChanged()
    // makes the controller look again. The staging that was held back and the waiting install then
    // share one download.
    busy = false;
    controller->busyStateChanged();
    scheduler.runUntilIdle();
    EXPECT_EQ(downloader->downloads, 1) << "the install joins the background staging";
    expectInstalled();
    EXPECT_EQ(relauncher->relaunched, std::vector<fs::path>{running()});
    EXPECT_TRUE(controller->phase().get().is(PhaseKind::installing)) << "until the relaunch ends the process";
    EXPECT_EQ(logged("updateInstalled"), installedContext("button"));
    EXPECT_EQ(feed->fetches, 2) << "the check and the recheck";
}

// The process that swapped goes on evaluating until it has quit; the banner is the new version's.
TEST_F(UpdateInstallTest, TheInstalledBannerIsLeftToTheProcessOfTheNewVersion) {
    stageOffer();
    install();
    expectInstalled();
    // Saved after the install, so the comparison shows that further evaluations add no banner, not
    // that none was shown before.
    const std::vector<std::string> before = notifier.banners;
    controller->busyStateChanged();
    controller->quietWindowSourceChanged();
    scheduler.runUntilIdle();
    EXPECT_EQ(notifier.banners, before);
    EXPECT_TRUE(UpdateHealthSignalStore(defaults).peekJustInstalled());

    // Destroyed before the next one is built, as the old process ends before the new version
    // starts; a plain assignment would let both exist for a moment.
    controller.reset();
    auto deps = dependencies();
    deps.current = AppVersionInfo{"1.5.0", 7};
    controller = makeController(std::move(deps));
    controller->setAutoCheckEnabled(false);
    controller->start();
    // The scheduler is not run after start(), so the banner must be shown and the record consumed
    // within that call.
    ASSERT_FALSE(notifier.banners.empty());
    EXPECT_EQ(notifier.banners.back(), "installed 1.5.0");
    EXPECT_FALSE(UpdateHealthSignalStore(defaults).peekJustInstalled());
}

TEST_F(UpdateInstallTest, AnInstallNeedsAnOfferAndRunsOnceAtATime) {
    install();
    EXPECT_FALSE(controller->message().get());
    // The feed names the running version, so the check succeeds but finds nothing newer.
    feed->feed = managedFeed("1.4.0", 6, archiveText("1.4.0", 6));
    runCheck(*controller);
    install();
    EXPECT_FALSE(controller->message().get());
    EXPECT_EQ(downloader->downloads, 0);

    feed->feed = managedFeed("1.5.0", 7, archiveText("1.5.0", 7));
    stageOffer();
    // Both are spawned before the scheduler is run to idle, so the second has to notice the first;
    // otherwise there would be a second recheck and relaunch.
    spawn(scheduler, controller->installUpdate());
    spawn(scheduler, controller->installUpdate());
    scheduler.runUntilIdle();
    EXPECT_EQ(relauncher->relaunched.size(), 1u);
    EXPECT_EQ(feed->fetches, 3) << "two checks and one recheck";
    install();
    EXPECT_EQ(feed->fetches, 3) << "a finished install stays installing until the relaunch";
}

TEST_F(UpdateInstallTest, AStagedCopyIsVerifiedAgainAndARollbackCopyIsNotUsed) {
    stageOffer();
    EXPECT_EQ(signature->checks, 1);
    install();
    EXPECT_EQ(downloader->downloads, 1);
    EXPECT_EQ(signature->checks, 2) << "verified again before the swap";
    expectInstalled();
}

TEST_F(UpdateInstallTest, ARollbackCopyOfTheOfferedVersionIsStagedAfresh) {
    // Busy during the check keeps the background from staging its own copy. The flag is then
    // cleared without busyStateChanged(), so nothing starts until install().
    busy = true;
    runCheck(*controller);
    busy = false;
    put(temp.path() / "kept" / "Velnor.app" / "Contents" / "Info.json");
    // This copy matches the offer in version and digest, so comparing those alone would accept it.
    // The download count of 1 shows that it was passed over.
    controller->staged().set(UpdateController::StagedUpdate{AppVersionInfo{"1.5.0", 7},
                                                            temp.path() / "kept" / "Velnor.app", true, false,
                                                            scheduler.now(), offer().sha256});
    install();
    EXPECT_EQ(downloader->downloads, 1);
    EXPECT_EQ(signature->checks, 1) << "verified by its staging only";
    expectInstalled();
}

TEST_F(UpdateInstallTest, AnOfferChangedOnTheServerCancelsTheInstall) {
    stageOffer();
    // Set by hand to show that a cancelled install clears it, so the wish does not linger until
    // the next free moment.
    controller->installWhenIdle().set(true);
    downloader->archives[server + "/v/1.6.0.zip"] = archiveText("1.6.0", 8);
    // Changed after staging, so the install's own recheck is the first to see 1.6.0. It must drop
    // the 1.5.0 copy and its stored info, and leave the new offer as the assessment.
    feed->feed = managedFeed("1.6.0", 8, archiveText("1.6.0", 8));
    install();
    expectNothingMoved();
    EXPECT_FALSE(controller->staged().get());
    EXPECT_FALSE(fs::exists(controller->dependencies().paths.stagedInfo()));
    EXPECT_EQ(controller->assessment().get()->status.offer()->version, (AppVersionInfo{"1.6.0", 8}));
    EXPECT_EQ(controller->message().get(),
              "Обновление отозвано или заменено на сервере — установка отменена");
    EXPECT_TRUE(controller->phase().get().is(PhaseKind::idle));
    EXPECT_FALSE(controller->installWhenIdle().get());
    EXPECT_EQ(logged("updateInstallCancelled"),
              (VelLog::Context{{"version", AppVersionInfo{"1.5.0", 7}.headerValue()},
                               {"path", "button"},
                               {"reason", "offerChanged"}}));
}

TEST_F(UpdateInstallTest, AnUnreachableFeedLetsARequestGoOnButSkipsASilentInstall) {
    auto deps = dependencies();
    deps.screenLocked = [] { return true; };
    controller = makeController(deps);
    stageOffer();
    ageOffer();

    // Hung only after staging, so the check has its answer and just the recheck before the swap
    // gets none.
    feed->hang = true;
    controller->quietWindowSourceChanged();
    scheduler.runUntilIdle();
    // The recheck is still waiting when the scheduler goes idle; these four seconds let it time
    // out.
    scheduler.advance(4s);
    expectNothingMoved();
    EXPECT_TRUE(controller->staged().get()) << "kept for a later evaluation";
    EXPECT_EQ(logged("updateInstallSkipped"),
              (VelLog::Context{{"version", AppVersionInfo{"1.5.0", 7}.headerValue()},
                               {"reason", "feedUnreachable"}}));
    EXPECT_TRUE(controller->phase().get().is(PhaseKind::idle));

    // The feed still hangs. The request waits out the same time-out and then swaps in the staged
    // copy, where the silent path gave up.
    install();
    EXPECT_FALSE(swapped());
    scheduler.advance(4s);
    expectInstalled();
    EXPECT_EQ(relauncher->relaunched.size(), 1u);
}

TEST_F(UpdateInstallTest, ABundleChangedAfterStagingIsRefusedBeforeTheSwap) {
    stageOffer();
    // Set after staging has passed its own check, so the failure comes from the check before the
    // swap. Here the staged copy is discarded, whereas the same failure at quit keeps it.
    signature->error = std::make_exception_ptr(UpdateInstallError::signatureInvalid("код -67030"));
    install();
    expectNothingMoved();
    EXPECT_FALSE(controller->staged().get());
    EXPECT_FALSE(fs::exists(controller->dependencies().paths.stagedInfo()));
    EXPECT_TRUE(controller->phase().get().is(PhaseKind::failed));
    EXPECT_EQ(
        logged("updateSignatureRejected"),
        (VelLog::Context{{"version", AppVersionInfo{"1.5.0", 7}.headerValue()}, {"stage", "beforeSwap"}}));
}

TEST_F(UpdateInstallTest, AnUpdateThatResetsPermissionsWaitsForTheUser) {
    auto deps = dependencies();
    deps.screenLocked = [] { return true; };
    controller = makeController(deps);
    // Staging itself gets this verdict, so the copy is marked before a silent path sees it. The
    // silent and quit paths then refuse without a fetch, and the user's request goes through.
    signature->verdict = UpdateSigningVerdict::resetsPermissions;
    stageOffer();
    EXPECT_TRUE(controller->staged().get()->resetsPermissions);
    ageOffer();
    controller->quietWindowSourceChanged();
    scheduler.runUntilIdle();
    controller->installOnQuitIfSafe();
    EXPECT_FALSE(swapped());
    EXPECT_EQ(feed->fetches, 1) << "neither path asks the feed";
    EXPECT_TRUE(controller->permissionsWarning());

    install();
    expectInstalled(true);
}

TEST_F(UpdateInstallTest, ASilentInstallThatWouldResetPermissionsMarksTheStagedCopy) {
    auto deps = dependencies();
    deps.screenLocked = [] { return true; };
    controller = makeController(deps);
    stageOffer();
    ageOffer();
    // The verdict changes between staging and the swap, so it takes the check before the swap to
    // notice it. The mark this leaves on the staged copy stops the next evaluation before it
    // reaches the feed.
    signature->verdict = UpdateSigningVerdict::resetsPermissions;
    controller->wokeFromSleep();
    scheduler.runUntilIdle();
    EXPECT_FALSE(swapped());
    EXPECT_TRUE(controller->staged().get()->resetsPermissions);
    EXPECT_TRUE(controller->permissionsWarning());
    const int fetches = feed->fetches;
    controller->wokeFromSleep();
    scheduler.runUntilIdle();
    EXPECT_EQ(feed->fetches, fetches) << "not tried again";
}

// --- The quiet window ---

struct QuietCase {
    // Becomes part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores and wants no duplicates.
    const char* name;
    // Takes the base fixture because QuietWindowTest is declared after this struct; cases cast
    // down to it. When null, the offer is aged by 25h; otherwise the arrangement must do any
    // ageing itself.
    std::function<void(UpdateInstallTest&)> arrange;
    std::optional<std::string> trigger; // none: no install
};

// Starts from conditions in which an aged offer would be installed silently, then lets the cases
// spoil or vary them. The public members are there for the case lambdas, which are not members and
// cannot reach the protected ones of the fixtures.
class QuietWindowTest : public UpdateInstallTest, public ::testing::WithParamInterface<QuietCase> {
protected:
    // The base has already built a controller without these hooks, so it is replaced. The hooks
    // read the members at each call, so a case can change them after staging.
    QuietWindowTest() {
        auto deps = dependencies();
        deps.screenLocked = [this] { return locked; };
        deps.idleSeconds = [this] { return idle; };
        deps.callDetected = [this] { return call; };
        deps.uploadsInFlight = [this] { return uploading; };
        controller = makeController(deps);
    }

public:
    bool locked = true;
    std::optional<double> idle = 0.0;
    bool call = false;
    bool uploading = false;
    void setBusy(bool value) { busy = value; }
    void stage() { stageOffer(); }
    void age(Duration d) { ageOffer(d); }
    UpdateController& updates() { return *controller; }
    ScriptedFeed& scriptedFeed() { return *feed; }
    void check() { runCheck(*controller); }
};

TEST_P(QuietWindowTest, DecidesOnASilentInstall) {
    stage();
    const QuietCase& c = GetParam();
    if (c.arrange)
        c.arrange(*this);
    else
        age(25h);
    // Read after the arrangement, since some cases run another check of their own.
    const int fetches = feed->fetches;
    controller->quietWindowSourceChanged();
    scheduler.runUntilIdle();
    EXPECT_EQ(swapped(), c.trigger.has_value());
    if (!c.trigger) {
        EXPECT_EQ(feed->fetches, fetches) << "nothing rechecked";
        return;
    }
    expectInstalled();
    EXPECT_EQ(logged("updateInstalled"), installedContext("silent", c.trigger));
    EXPECT_EQ(relauncher->relaunched, std::vector<fs::path>{running()});
    // Unlike the button path, which stays installing until the process ends, a silent install
    // returns to idle.
    EXPECT_TRUE(controller->phase().get().is(PhaseKind::idle));
}

// The cases set the limits: 25h after the offer is enough and 23h is not; on an unlocked screen
// 600 seconds of idleness open the window and 599 do not. A mandatory update skips the day's wait,
// with "urgent" as its trigger.
INSTANTIATE_TEST_SUITE_P(
    Inputs, QuietWindowTest,
    ::testing::Values(
        QuietCase{"LockedADayAfterTheOffer", nullptr, "locked"},
        QuietCase{"Busy",
                  [](UpdateInstallTest& t) {
                      static_cast<QuietWindowTest&>(t).age(25h);
                      static_cast<QuietWindowTest&>(t).setBusy(true);
                  },
                  std::nullopt},
        QuietCase{"CallDetected",
                  [](UpdateInstallTest& t) {
                      auto& q = static_cast<QuietWindowTest&>(t);
                      q.age(25h);
                      q.call = true;
                  },
                  std::nullopt},
        QuietCase{"UploadInFlight",
                  [](UpdateInstallTest& t) {
                      auto& q = static_cast<QuietWindowTest&>(t);
                      q.age(25h);
                      q.uploading = true;
                  },
                  std::nullopt},
        QuietCase{"UnlockedAndActive",
                  [](UpdateInstallTest& t) {
                      auto& q = static_cast<QuietWindowTest&>(t);
                      q.age(25h);
                      q.locked = false;
                      q.idle = 599;
                  },
                  std::nullopt},
        QuietCase{"UnlockedAndIdleTenMinutes",
                  [](UpdateInstallTest& t) {
                      auto& q = static_cast<QuietWindowTest&>(t);
                      q.age(25h);
                      q.locked = false;
                      q.idle = 600;
                  },
                  "idle"},
        QuietCase{"UnlockedAndIdlenessUnknown",
                  [](UpdateInstallTest& t) {
                      auto& q = static_cast<QuietWindowTest&>(t);
                      q.age(25h);
                      q.locked = false;
                      q.idle = std::nullopt;
                  },
                  std::nullopt},
        QuietCase{"OfferedLessThanADayAgo",
                  [](UpdateInstallTest& t) { static_cast<QuietWindowTest&>(t).age(23h); }, std::nullopt},
        QuietCase{"MandatoryLessThanADayAfterTheOffer",
                  [](UpdateInstallTest& t) {
                      auto& q = static_cast<QuietWindowTest&>(t);
                      // Raising the minimum to 1.5.0 puts the running 1.4.0 below it. The check
                      // that follows makes the controller take this in; the offer is not aged.
                      q.scriptedFeed().feed->min = "1.5.0";
                      q.check();
                  },
                  "urgent"},
        QuietCase{"AutomaticChecksOff",
                  [](UpdateInstallTest& t) {
                      auto& q = static_cast<QuietWindowTest&>(t);
                      q.age(25h);
                      q.updates().setAutoCheckEnabled(false);
                  },
                  std::nullopt},
        QuietCase{
            "Declined",
            [](UpdateInstallTest& t) {
                auto& q = static_cast<QuietWindowTest&>(t);
                q.age(25h);
                // Written to the defaults the controller shares, with no call to tell it, so the
                // evaluation must consult the store.
                UpdateDeclinedStore(*q.updates().dependencies().defaults).decline(AppVersionInfo{"1.5.0", 7});
            },
            std::nullopt},
        QuietCase{"ACheckRunning",
                  [](UpdateInstallTest& t) {
                      auto& q = static_cast<QuietWindowTest&>(t);
                      q.age(25h);
                      // Set by hand; no check is really running, so the phase alone has to hold
                      // the install back.
                      q.updates().phase().set(UpdateController::Phase::checking());
                  },
                  std::nullopt},
        QuietCase{"RunningVersionBlocked",
                  [](UpdateInstallTest& t) {
                      auto& q = static_cast<QuietWindowTest&>(t);
                      q.age(25h);
                      // The feed still offers 1.5.0; blocking the running version is enough to
                      // keep the silent path out.
                      q.scriptedFeed().feed->blocked = {"1.4.0"};
                      q.check();
                  },
                  std::nullopt},
        QuietCase{"RollbackCopy",
                  [](UpdateInstallTest& t) {
                      auto& q = static_cast<QuietWindowTest&>(t);
                      q.age(25h);
                      // The changed copy has to be set back, as editing it leaves the controller's
                      // own value alone.
                      auto staged = *q.updates().staged().get();
                      staged.isRollback = true;
                      q.updates().staged().set(staged);
                  },
                  std::nullopt}),
    [](const ::testing::TestParamInfo<QuietCase>& info) { return std::string(info.param.name); });

TEST_F(UpdateInstallTest, EveryEntryPointEvaluatesTheWindow) {
    auto deps = dependencies();
    deps.screenLocked = [] { return true; };
    const std::vector<std::pair<const char*, std::function<void(UpdateController&)>>> entries{
        {"wake", [](UpdateController& c) { c.wokeFromSleep(); }},
        {"lock", [](UpdateController& c) { c.quietWindowSourceChanged(); }},
        {"busy", [](UpdateController& c) { c.busyStateChanged(); }},
        {"timer",
         [this](UpdateController& c) {
             // The timer needs start(), and a minute of mock time is enough for it to evaluate.
             c.start();
             scheduler.advance(60s);
         }},
    };
    for (const auto& [name, enter] : entries) {
        SCOPED_TRACE(name);
        // Every pass needs a fresh start: a swap leaves 1.5.0 in place, and the defaults and
        // updates folder outlive the controller.
        fs::remove_all(temp.path() / "updates");
        writeVersion(running(), "1.4.0", 6);
        defaults.remove("updates.offeredVersion");
        controller = makeController(deps);
        controller->setAutoCheckEnabled(true);
        stageOffer();
        ageOffer();
        enter(*controller);
        scheduler.runUntilIdle();
        EXPECT_TRUE(swapped());
        controller->stop();
    }
}

TEST_F(UpdateInstallTest, ASilentInstallWaitsForAnUploadInFlightAndFollowsItsEnd) {
    bool draining = true;
    auto deps = dependencies();
    deps.screenLocked = [] { return true; };
    deps.uploadsInFlight = [&draining] { return draining; };
    controller = makeController(deps);
    stageOffer();
    ageOffer();
    controller->start();
    scheduler.advance(60s);
    scheduler.advance(60s);
    EXPECT_FALSE(swapped());
    draining = false;
    controller->quietWindowSourceChanged(); // as the end of the drain calls it
    scheduler.runUntilIdle();
    EXPECT_TRUE(swapped());
    EXPECT_EQ(logged("updateInstalled"), installedContext("silent", "locked"));
    controller->stop();
}

TEST_F(UpdateInstallTest, AnEvaluationWithNothingToDoReadsNoFile) {
    auto files = std::make_shared<CountingFileSystem>();
    auto deps = dependencies();
    deps.fileSystem = files;
    controller = makeController(deps);
    // The offer equals the running version, so nothing gets staged in the first half.
    feed->feed = managedFeed("1.4.0", 6, archiveText("1.4.0", 6));
    controller->start();
    scheduler.advance(20s); // the first check looks for a kept copy
    const auto evaluateAll = [&] {
        // Zeroed here so that file calls made by start(), checks and staging do not count; the sum
        // covers three direct calls and a minute of the timer.
        files->calls = 0;
        controller->wokeFromSleep();
        controller->quietWindowSourceChanged();
        controller->busyStateChanged();
        scheduler.advance(60s);
        return files->calls;
    };
    EXPECT_EQ(evaluateAll(), 0) << "nothing staged";
    feed->feed = managedFeed("1.5.0", 7, archiveText("1.5.0", 7));
    stageOffer();
    ageOffer(); // the screen is unlocked and the user at work
    EXPECT_EQ(evaluateAll(), 0) << "the window is closed";
    controller->stop();
}

// --- The mends to waiting for an idle moment ---

TEST_F(UpdateInstallTest, AFailedAttemptClearsTheWishToInstallWhenIdle) {
    // This digest is not that of the "1.5.0 7" archive the downloader serves, so the attempt fails
    // after its download.
    feed->feed = managedFeed("1.5.0", 7, "another archive");
    busy = true;
    runCheck(*controller);
    install();
    EXPECT_TRUE(controller->installWhenIdle().get());
    busy = false;
    controller->busyStateChanged();
    scheduler.runUntilIdle();
    EXPECT_EQ(downloader->downloads, 1);
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_FALSE(controller->installWhenIdle().get());
    // The user becomes free twice more. Had the failed attempt left the wish standing, these
    // changes could start further downloads.
    for (bool state : {true, false, true, false}) {
        busy = state;
        controller->busyStateChanged();
        scheduler.runUntilIdle();
    }
    EXPECT_EQ(downloader->downloads, 1);
}

// --- At quit ---

struct QuitCase {
    const char* name;
    std::function<void(UpdateInstallTest&)> arrange;
};

// The cases start from a staged offer old enough to install at quit, and each takes away one
// condition. The unchanged fetch count shows that the refusal comes before the feed is asked.
class InstallAtQuitTest : public UpdateInstallTest, public ::testing::WithParamInterface<QuitCase> {
public:
    bool call = false;
    void setBusy(bool value) { busy = value; }
    UpdateController& updates() { return *controller; }
    void age(Duration d) { ageOffer(d); }

protected:
    InstallAtQuitTest() {
        auto deps = dependencies();
        deps.callDetected = [this] { return call; };
        controller = makeController(deps);
    }
};

TEST_P(InstallAtQuitTest, StaysOutWithoutAskingTheFeed) {
    stageOffer();
    ageOffer();
    GetParam().arrange(*this);
    const int fetches = feed->fetches;
    controller->installOnQuitIfSafe();
    // Runs whatever the quit path may have posted, so a late fetch or swap would show too.
    scheduler.runUntilIdle();
    EXPECT_EQ(feed->fetches, fetches);
    expectNothingMoved();
}

// With the offer already 25h old, the last case's -2h brings it to 23h, short of the day.
INSTANTIATE_TEST_SUITE_P(
    Refusals, InstallAtQuitTest,
    ::testing::Values(
        QuitCase{"AutomaticChecksOff",
                 [](UpdateInstallTest& t) {
                     static_cast<InstallAtQuitTest&>(t).updates().setAutoCheckEnabled(false);
                 }},
        QuitCase{"Busy", [](UpdateInstallTest& t) { static_cast<InstallAtQuitTest&>(t).setBusy(true); }},
        QuitCase{"CallDetected",
                 [](UpdateInstallTest& t) { static_cast<InstallAtQuitTest&>(t).call = true; }},
        QuitCase{"NothingStaged",
                 [](UpdateInstallTest& t) {
                     static_cast<InstallAtQuitTest&>(t).updates().staged().set(std::nullopt);
                 }},
        QuitCase{"RollbackCopy",
                 [](UpdateInstallTest& t) {
                     auto& q = static_cast<InstallAtQuitTest&>(t);
                     auto staged = *q.updates().staged().get();
                     staged.isRollback = true;
                     q.updates().staged().set(staged);
                 }},
        QuitCase{"ResetsPermissions",
                 [](UpdateInstallTest& t) {
                     auto& q = static_cast<InstallAtQuitTest&>(t);
                     auto staged = *q.updates().staged().get();
                     staged.resetsPermissions = true;
                     q.updates().staged().set(staged);
                 }},
        QuitCase{"Declined",
                 [](UpdateInstallTest& t) {
                     UpdateDeclinedStore(
                         *static_cast<InstallAtQuitTest&>(t).updates().dependencies().defaults)
                         .decline(AppVersionInfo{"1.5.0", 7});
                 }},
        QuitCase{"OfferedLessThanADayAgo",
                 [](UpdateInstallTest& t) { static_cast<InstallAtQuitTest&>(t).age(-2h); }}),
    [](const ::testing::TestParamInfo<QuitCase>& info) { return std::string(info.param.name); });

TEST_F(UpdateInstallTest, AtQuitADueUpdateIsSwappedInWithoutARelaunch) {
    stageOffer();
    ageOffer();
    // No scheduler run follows: the swap must be complete when this call returns, since the
    // process is about to end.
    controller->installOnQuitIfSafe();
    expectInstalled();
    EXPECT_TRUE(relauncher->relaunched.empty());
    EXPECT_TRUE(controller->phase().get().is(PhaseKind::idle));
    EXPECT_EQ(logged("updateInstalled"), installedContext("quit"));
    EXPECT_EQ(signature->checks, 2) << "checked once more at quit";
}

TEST_F(UpdateInstallTest, AtQuitAMandatoryUpdateNeedsNoDaysWait) {
    // Set before the check, so the offer is mandatory from the start; there is no ageOffer() here.
    feed->feed->min = "1.5.0";
    stageOffer();
    controller->installOnQuitIfSafe();
    expectInstalled();
}

TEST_F(UpdateInstallTest, AtQuitAnUnreachableFeedIsGivenUpWithinTheTimeOutAndASecond) {
    stageOffer();
    ageOffer();
    // The fetch times out by itself after the time-out.
    feed->hang = true;
    MonotonicTime started = scheduler.monotonicNow();
    controller->installOnQuitIfSafe();
    // The recheck's own four-second time-out ends the wait, ahead of the five-second limit that
    // applies below.
    EXPECT_EQ(scheduler.monotonicNow() - started, Duration(4s));
    EXPECT_EQ(logged("updateInstallOnQuitSkipped"), (VelLog::Context{{"reason", "feedUnreachable"}}));
    expectNothingMoved();
    EXPECT_TRUE(controller->staged().get());

    // A fetch that never even runs: the wait ends one second after the time-out.
    auto stallable = std::make_shared<StallableExecutor>(scheduler);
    auto deps = dependencies();
    deps.blockingQueue = stallable.get();
    controller = makeController(deps);
    feed->hang = false;
    runCheck(*controller);
    ASSERT_TRUE(controller->staged().get());
    // Stalled only once staging is done. The fetch is then dropped, so its time-out cannot end the
    // wait and the outer limit does: 4s + 1s = 5s.
    stallable->stalled = true;
    const int fetches = feed->fetches;
    started = scheduler.monotonicNow();
    controller->installOnQuitIfSafe();
    EXPECT_EQ(scheduler.monotonicNow() - started, Duration(5s));
    EXPECT_EQ(feed->fetches, fetches);
    EXPECT_EQ(logs.count("updateInstallOnQuitSkipped"), 2u);
    expectNothingMoved();
}

TEST_F(UpdateInstallTest, AtQuitAChangedOfferOrAFailedCheckLeavesTheRunningBundle) {
    stageOffer();
    ageOffer();
    signature->error = std::make_exception_ptr(UpdateInstallError::signatureInvalid("код -67030"));
    controller->installOnQuitIfSafe();
    ASSERT_TRUE(logged("updateInstallOnQuitFailed"));
    EXPECT_TRUE(controller->staged().get()) << "the staged copy stays";
    expectNothingMoved();
    EXPECT_TRUE(reports.empty()) << "nothing is reported at quit";

    signature->error = nullptr;
    // With the error gone the check gives a verdict, which marks the copy as the silent path does.
    signature->verdict = UpdateSigningVerdict::resetsPermissions;
    controller->installOnQuitIfSafe();
    EXPECT_TRUE(controller->staged().get()->resetsPermissions);
    expectNothingMoved();

    auto staged = *controller->staged().get();
    // The mark would make the next quit refuse before it asks the feed, so it is removed by hand
    // to reach the recheck.
    staged.resetsPermissions = false;
    controller->staged().set(staged);
    downloader->archives[server + "/v/1.6.0.zip"] = archiveText("1.6.0", 8);
    // The verdict still resets permissions, but the changed offer decides: the copy is dropped,
    // not marked.
    feed->feed = managedFeed("1.6.0", 8, archiveText("1.6.0", 8));
    controller->installOnQuitIfSafe();
    EXPECT_EQ(logged("updateInstallOnQuitSkipped"), (VelLog::Context{{"reason", "offerChanged"}}));
    EXPECT_FALSE(controller->staged().get());
    EXPECT_EQ(controller->assessment().get()->status.offer()->version, (AppVersionInfo{"1.6.0", 8}));
    expectNothingMoved();
}

} // namespace
} // namespace velnor

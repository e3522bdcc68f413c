// The update controller on mock time: checks and their banners, the status line, the timers, background
// staging with its reuse, refusals and reports, and what the menu reads about roll-backs.

#include "Platform/AppRelaunching.hpp"
#include "Updates/UpdateControllerFixture.hpp"
#include "Updates/UpdateCrashLoopGuard.hpp"

namespace velnor {
namespace {

using namespace updatetest;

// The text depends first on whether a check time is stored, then on the assessment. With no check
// time the line says updates were never checked. With a time but no assessment it says the status
// is unknown.
TEST_F(UpdateControllerTest, TheStatusLineAndTheStatusDescriptionFollowTheAssessment) {
    EXPECT_EQ(controller->statusLine(), "Обновления ещё не проверялись");
    controller->lastCheckedAt().set(scheduler.now());
    EXPECT_EQ(controller->statusLine(), "Статус обновлений неизвестен");

    const AppVersionInfo v{"2.1.0", 57};
    const Url url = *Url::parse(server + "/v.zip");
    struct Row {
        UpdateAssessment assessment;
        std::string line;
        std::string description;
    };
    // Each assessment holds the status, a flag that the running version is blocked, and a
    // roll-back option, left empty here. Row three differs from row one only in the flag: the line
    // turns into the withdrawal advice, while the description, built from the status alone, stays
    // "available 2.1.0 (57)". Not in rollout, paused and up to date share one line for the user,
    // so only the description tells them apart.
    const Row rows[] = {
        {{UpdateStatus::available({v, url, "d", "", false}), false, {}},
         "Доступна версия 2.1.0",
         "available 2.1.0 (57)"},
        {{UpdateStatus::available({v, url, "d", "", true}), false, {}},
         "Важное обновление: доступна версия 2.1.0",
         "available 2.1.0 (57) mandatory"},
        {{UpdateStatus::available({v, url, "d", "", false}), true, {}},
         "Эта версия отозвана — рекомендуем откатить",
         "available 2.1.0 (57)"},
        {{UpdateStatus::manualOnly(v, UpdateStatus::ManualReason::noHash), false, {}},
         "Доступна версия 2.1.0 — установить автоматически нельзя",
         "manualOnly 2.1.0 (57) noHash"},
        {{UpdateStatus::manualOnly(v, UpdateStatus::ManualReason::noDownload), false, {}},
         "Доступна версия 2.1.0 — обновление выдаёт администратор",
         "manualOnly 2.1.0 (57) noDownload"},
        {{UpdateStatus::unknown(), false, {}}, "Статус обновлений неизвестен", "unknown"},
        {{UpdateStatus::notInRollout(v), false, {}},
         "Установлена последняя версия",
         "notInRollout 2.1.0 (57)"},
        {{UpdateStatus::paused(v), false, {}}, "Установлена последняя версия", "paused 2.1.0 (57)"},
        {{UpdateStatus::upToDate(), false, {}}, "Установлена последняя версия", "upToDate"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // The assessment is set directly, so no feed or download takes part. The check time stored
        // above stays in place for all rows.
        controller->assessment().set(row.assessment);
        EXPECT_EQ(controller->statusLine(), row.line);
        EXPECT_EQ(UpdateController::describe(row.assessment.status), row.description);
    }
}

TEST_F(UpdateControllerTest, TheAutoCheckSwitchIsStoredAndAValueOfAnotherTypeCountsAsOn) {
    // An integer 0 would mean off if it were read as a number. It is not a stored boolean, so the
    // switch falls back to on.
    defaults.set("updates.autoCheck", 0);
    EXPECT_TRUE(makeController()->autoCheckEnabled().get());
    controller->setAutoCheckEnabled(false);
    // The setter replaces the integer with a real boolean, and the next line shows that a fresh
    // controller over the same defaults reads it back as off.
    EXPECT_EQ(defaults.object("updates.autoCheck"), DefaultsValue(false));
    EXPECT_FALSE(makeController()->autoCheckEnabled().get());
}

TEST_F(UpdateControllerTest, StartChecksAfterTwentySecondsThenHourlyWhileAutomaticChecksAreOn) {
    controller->start();
    // The two steps put the boundary at 19 s + 1 s = 20 s: nothing is fetched one second before
    // it, and exactly one fetch is made when it is reached.
    scheduler.advance(19s);
    EXPECT_EQ(feed->fetches, 0);
    scheduler.advance(1s);
    EXPECT_EQ(feed->fetches, 1);
    controller->setAutoCheckEnabled(false);
    // A full hour passes with the switch off and the count stays at 1. Switching it on again needs
    // no new start(): the next hour brings fetch number 2.
    scheduler.advance(3600s);
    EXPECT_EQ(feed->fetches, 1);
    controller->setAutoCheckEnabled(true);
    scheduler.advance(3600s);
    EXPECT_EQ(feed->fetches, 2);
    controller->stop();
    scheduler.advance(7200s);
    EXPECT_EQ(feed->fetches, 2);
    // stop() has to leave no timer of any kind behind, not just end the hourly fetches that the
    // two hours above would have shown.
    EXPECT_EQ(scheduler.pendingTimers(), 0u);

    controller->setAutoCheckEnabled(false);
    controller->start(); // off: no first check
    scheduler.advance(60s);
    EXPECT_EQ(feed->fetches, 2);
}

TEST_F(UpdateControllerTest, ACheckStagesTheOfferInTheBackgroundAndAnnouncesItOnce) {
    // One check runs the whole chain: fetch, assessment, download, unpacking, the record on disk
    // and the banner. The phase is idle again by the time the assertions run.
    runCheck(*controller);
    const auto staged = controller->staged().get();
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->target, (AppVersionInfo{"1.5.0", 7}));
    EXPECT_TRUE(fs::exists(staged->bundle));
    // This record lies beside the unpacked bundle and is what lets a later process find the copy
    // again. The downloaded archive itself does not outlive the unpacking, as the empty downloads
    // folder shows below.
    EXPECT_TRUE(fs::exists(temp.path() / "updates" / "staged.json"));
    EXPECT_EQ(controller->phase().get(), UpdateController::Phase::idle());
    EXPECT_EQ(controller->statusLine(), "Доступна версия 1.5.0");
    EXPECT_EQ(notifier.banners, std::vector<std::string>{"available 1.5.0 (7)"});
    EXPECT_EQ(downloader->downloads, 1);
    EXPECT_TRUE(fs::is_empty(temp.path() / "downloads"));
    EXPECT_EQ(logs.named("updateStaged").size(), 1u);

    runCheck(*controller); // staged already: announced again only by the rules, not downloaded again
    EXPECT_EQ(downloader->downloads, 1);
    EXPECT_EQ(notifier.banners.size(), 1u);

    // A new process over the same folders and defaults reuses the unpacked copy.
    controller.reset();
    // The stray file is planted while no controller exists, so only the clean-up in start() can
    // remove it. That clean-up must spare the recorded copy, which the reuse below depends on.
    put(temp.path() / "updates" / "staged" / "leftover.txt");
    controller = makeController();
    controller->start();
    EXPECT_FALSE(fs::exists(temp.path() / "updates" / "staged" / "leftover.txt"));
    scheduler.advance(20s);
    ASSERT_TRUE(controller->staged().get());
    // An equal staging time proves that the old record was adopted. A copy unpacked again would
    // also satisfy the line above, so the time and the download count are the real evidence of
    // reuse.
    EXPECT_EQ(controller->staged().get()->stagedAt, staged->stagedAt);
    EXPECT_EQ(downloader->downloads, 1);
    EXPECT_EQ(logs.named("updateStagedReused").size(), 1u);
    // The new process stays silent because the announced version is kept in the defaults and not
    // just in the controller's memory.
    EXPECT_EQ(notifier.banners.size(), 1u);
}

TEST_F(UpdateControllerTest, AFailedCheckKeepsTheEarlierAssessment) {
    // With automatic checks off, a check still assesses the feed but prepares nothing, so this
    // test sees the assessment without any staging around it.
    controller->setAutoCheckEnabled(false);
    runCheck(*controller);
    const auto assessment = controller->assessment().get();
    const auto checkedAt = controller->lastCheckedAt().get();
    ASSERT_TRUE(assessment);
    EXPECT_FALSE(controller->staged().get()); // automatic checks off: nothing staged, no banner
    EXPECT_TRUE(notifier.banners.empty());

    // The clock moves so that a failed check which wrongly refreshed the check time would give a
    // different value in the comparison below.
    scheduler.advance(10s);
    feed->error = std::make_exception_ptr(UrlError(UrlErrorCode::notConnectedToInternet));
    runCheck(*controller);
    EXPECT_EQ(controller->assessment().get(), assessment);
    EXPECT_EQ(controller->lastCheckedAt().get(), checkedAt);
    EXPECT_EQ(controller->message().get(), "Не удалось проверить обновления");
    EXPECT_EQ(controller->phase().get(), UpdateController::Phase::idle());
    EXPECT_EQ(logs.named("updateCheckFailed").size(), 1u);
}

TEST_F(UpdateControllerTest, ACheckWhileDownloadingDoesNotFetch) {
    // The phase is forced by hand, with no download behind it. The phase alone must be enough to
    // stop the check before it reaches the feed.
    controller->phase().set(UpdateController::Phase::downloading());
    runCheck(*controller);
    EXPECT_EQ(feed->fetches, 0);
}

// The steps form one sequence over the same defaults and clock, so their order matters: each
// expectation depends on what the earlier steps announced, declined or stored.
TEST_F(UpdateControllerTest, AnnouncementRules) {
    // Background staging is kept out, so the copies set by stageFor are the only staged ones and
    // each step controls exactly what can be announced.
    controller->setAutoCheckEnabled(false);
    struct Step {
        const char* name;
        std::function<void()> before;
        UpdateFeed feed;
        std::vector<std::string> banners; // added by this step
    };
    auto optional = managedFeed("1.5.0", 7, archiveText("1.5.0", 7));
    auto newBuild = managedFeed("1.5.0", 8, archiveText("1.5.0", 8));
    auto mandatory = newBuild;
    // The running version is 1.4.0, so a minimum of 1.5.0 turns the same build 8 into a mandatory
    // offer.
    mandatory.min = "1.5.0";
    // An optional offer is announced only with a copy ready, so each step supplies one. The bundle
    // path need not exist, since these steps never install it.
    const auto stageFor = [this](std::int64_t build) {
        UpdateController::StagedUpdate staged;
        staged.target = AppVersionInfo{"1.5.0", build};
        staged.bundle = temp.path() / "x";
        controller->staged().set(staged);
    };
    const Step steps[] = {
        {"optional, staged", [&] { stageFor(7); }, optional, {"available 1.5.0 (7)"}},
        {"same version again", [&] { stageFor(7); }, optional, {}},
        {"after a restart",
         [&] {
             // The fresh controller has no memory of the first banner, so the silence expected
             // here must come from the stored version. The switch is turned off again on the new
             // object to keep background work out.
             controller = makeController();
             controller->setAutoCheckEnabled(false);
             stageFor(7);
         },
         optional,
         {}},
        {"a new build is a new version", [&] { stageFor(8); }, newBuild, {"available 1.5.0 (8)"}},
        {"mandatory within 3300 s",
         [&] {
             // Build 8 was announced in the step before. After 3299 s the mandatory repeat is
             // still held back, and the next step adds 1 s to reach 3300 s, at which the banner is
             // due.
             scheduler.advance(3299s);
             stageFor(8);
         },
         mandatory,
         {}},
        {"mandatory after 3300 s, declined",
         [&] {
             scheduler.advance(1s);
             // Declining the version right before the check shows that a mandatory offer is
             // announced in spite of the user's refusal.
             UpdateDeclinedStore(defaults).decline(AppVersionInfo{"1.5.0", 8});
             stageFor(8);
         },
         mandatory,
         {"available 1.5.0 (8)"}},
        {"declined optional",
         [&] {
             // Without the stored announcement, build 8 would count as new. Removing it leaves the
             // earlier decline as the only reason for silence.
             defaults.remove("updates.notifiedVersion");
             stageFor(8);
         },
         newBuild,
         {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        notifier.banners.clear();
        // This runs before the controller is used, because the restart step replaces it. The call
        // to runCheck below then picks up the new object.
        step.before();
        feed->feed = step.feed;
        runCheck(*controller);
        EXPECT_EQ(notifier.banners, step.banners);
    }
}

TEST_F(UpdateControllerTest, WhileTheUserIsBusyOnlyTheNewestBannerIsHeldAndShownLater) {
    controller->setAutoCheckEnabled(false);
    busy = true;
    UpdateController::StagedUpdate staged;
    staged.target = AppVersionInfo{"1.5.0", 7};
    controller->staged().set(staged);
    runCheck(*controller);
    feed->feed = managedFeed("1.5.0", 8, archiveText("1.5.0", 8));
    staged.target = AppVersionInfo{"1.5.0", 8};
    controller->staged().set(staged);
    runCheck(*controller);
    EXPECT_TRUE(notifier.banners.empty());
    // A held banner does not count as announced. If the version were stored now, the user would
    // never hear of it once free, because the same version is not announced twice.
    EXPECT_FALSE(defaults.object("updates.notifiedVersion"));
    busy = false;
    // This call releases the held banner. Clearing the flag alone shows nothing, and the offer of
    // build 7 has been replaced by build 8 for good.
    controller->busyStateChanged();
    EXPECT_EQ(notifier.banners, std::vector<std::string>{"available 1.5.0 (8)"});
    EXPECT_EQ(defaults.stringForKey("updates.notifiedVersion"), "1.5.0 (8)");
}

TEST_F(UpdateControllerTest, BackgroundPreparationWaitsWhileTheUserIsBusy) {
    busy = true;
    runCheck(*controller);
    // Being busy stops the preparation but not the check itself, which leaves the offer pending.
    EXPECT_EQ(downloader->downloads, 0);
    scheduler.advance(60s);
    EXPECT_EQ(downloader->downloads, 0);
    busy = false;
    // The minute after start() also spans the first automatic check at 20 s. Exactly one download
    // is allowed for the offer, whichever path comes to it first.
    controller->start();
    scheduler.advance(60s); // the quiet-window timer retries the pending preparation
    EXPECT_EQ(downloader->downloads, 1);
    EXPECT_TRUE(controller->staged().get());
}

TEST_F(UpdateControllerTest, AWrongDigestIsRejectedReportedOnceAndNotRetriedAndKeepsAnEarlierCopy) {
    runCheck(*controller);
    const auto earlier = controller->staged().get();
    ASSERT_TRUE(earlier);

    // A new offer whose archive does not match its digest.
    auto bad = managedFeed("1.6.0", 9, "something else");
    // The feed's digest is computed from other text than the archive served here, so the download
    // succeeds and the comparison of digests is the step that fails.
    downloader->archives[server + "/v/1.6.0.zip"] = archiveText("1.6.0", 9);
    feed->feed = bad;
    controller->staged().set(std::nullopt); // the earlier copy stays on disk with its record
    runCheck(*controller);
    EXPECT_EQ(controller->message().get(),
              "Файл обновления повреждён или подменён — контрольная сумма не совпала");
    EXPECT_EQ(controller->phase().get(), UpdateController::Phase::idle());
    // The key joins version, digest and address. An offer with the same version but another digest
    // or address is therefore a different offer and is not covered by this refusal.
    EXPECT_EQ(defaults.stringForKey("updates.rejectedOffer"),
              "1.6.0 (9)|" + *bad.sha256 + "|" + server + "/v/1.6.0.zip");
    EXPECT_EQ(reports, std::vector<std::string>{"update_failed hash 1.6.0 (9)"});
    // The banner for the offer is withdrawn with a reason, so the user is not left with a notice
    // that leads to a refused file.
    EXPECT_EQ(notifier.banners.back(), "withdraw verificationFailed");
    EXPECT_TRUE(fs::exists(earlier->bundle));
    EXPECT_TRUE(fs::exists(temp.path() / "updates" / "staged.json"));

    runCheck(*controller);
    // One download was for 1.5.0 and one for 1.6.0. The repeated check adds none, because the
    // stored refusal stops it before the network.
    EXPECT_EQ(downloader->downloads, 2);
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(UpdateControllerTest, AFailureMetWhileDiagnosticsAreOffIsReportedOnceTheyAreOn) {
    diagnosticsOn = false;
    signature->error = std::make_exception_ptr(UpdateInstallError::signatureInvalid("подпись не та"));
    runCheck(*controller);
    EXPECT_TRUE(reports.empty());
    // The refusal is stored even with diagnostics off: sending a report and remembering a bad
    // offer are independent of each other.
    EXPECT_TRUE(defaults.stringForKey("updates.rejectedOffer"));

    diagnosticsOn = true;
    // Removing the refusal lets the next check run the pipeline again. It fails again and stores
    // the refusal anew, so the second check stops early and only one report appears. The silent
    // failure above did not use up that one report.
    defaults.remove("updates.rejectedOffer");
    runCheck(*controller);
    runCheck(*controller);
    EXPECT_EQ(reports, std::vector<std::string>{"update_failed signature 1.5.0 (7)"});
    EXPECT_FALSE(controller->staged().get());
    EXPECT_FALSE(fs::exists(temp.path() / "updates" / "staged.json"));
}

TEST_F(UpdateControllerTest, ASignerMismatchIsSentDirectlyOnceADay) {
    signature->error = std::make_exception_ptr(UpdateInstallError::signerMismatch("чужая подпись"));
    auto again = [&] {
        // Without this the stored refusal would stop the second check early, and the test would
        // not show that the daily limit is what holds back the second message.
        defaults.remove("updates.rejectedOffer");
        runCheck(*controller);
    };
    runCheck(*controller);
    EXPECT_EQ(controller->message().get(), "чужая подпись");
    again();
    ASSERT_EQ(sender->sent.size(), 1u);
    EXPECT_EQ(sender->sent[0].kind, "update_signature_mismatch");
    EXPECT_EQ(sender->sent[0].message, "чужая подпись");
    EXPECT_EQ(sender->sent[0].context,
              R"json({"currentVersion":"1.4.0 (6)","targetVersion":"1.5.0 (7)"})json");
    // This failure takes the sender's path instead of the general report list, so it is not
    // counted twice.
    EXPECT_TRUE(reports.empty());
    // 86,400 s is 24 × 3600 s, a full day after the failures above, so the same mismatch may be
    // sent again.
    scheduler.advance(86'400s);
    again();
    EXPECT_EQ(sender->sent.size(), 2u);
}

TEST_F(UpdateControllerTest, AnUnpinnedControllerStillRefusesABundleOfAnotherVersion) {
    auto deps = dependencies();
    deps.pinsToServer = false;
    controller = makeController(std::move(deps));
    downloader->archives[server + "/v/1.5.0.zip"] = archiveText("1.3.0", 5);
    // The digest is taken from the very archive that is served, so the hash check passes. What
    // remains wrong is inside: the bundle says 1.3.0 (5) while the offer promised 1.5.0 (7). The
    // report names the offered version.
    feed->feed = managedFeed("1.5.0", 7, archiveText("1.3.0", 5));
    runCheck(*controller);
    EXPECT_FALSE(controller->staged().get());
    EXPECT_EQ(reports, std::vector<std::string>{"update_failed version 1.5.0 (7)"});
    EXPECT_EQ(logs.named("updateVersionRejected").size(), 1u);
}

TEST_F(UpdateControllerTest, AnArchiveOffTheServersOriginIsRefusedWhenPinned) {
    UpdateController::Dependencies deps = dependencies();
    // Only the configured server changes. The offer's address still points to the fixture's
    // server, so the two origins differ.
    deps.serverURL = [] { return std::optional<std::string>("https://other.example.com"); };
    controller = makeController(std::move(deps));
    std::optional<UpdateController::StagedUpdate> staged;
    std::exception_ptr error;
    const UpdateOffer wanted = offer();
    // A direct caller of stage() gets the failure as an exception, so it is caught inside the task
    // and kept for the assertions after the scheduler has run.
    spawn(scheduler, [&]() -> Task<void> {
        try {
            staged = co_await controller->stage(wanted.version, wanted.url, wanted.sha256, false);
        } catch (...) {
            error = std::current_exception();
        }
    });
    scheduler.runUntilIdle();
    ASSERT_TRUE(error);
    EXPECT_EQ(descriptionOf(error), "Обновление не скачано: адрес файла не принадлежит вашему серверу");
    // The address is judged before anything is fetched, so a foreign origin costs no download.
    EXPECT_EQ(downloader->downloads, 0);
}

TEST_F(UpdateControllerTest, CallersOfTheSameTargetShareOnePipeline) {
    std::vector<std::optional<UpdateController::StagedUpdate>> results(2);
    const UpdateOffer wanted = offer();
    UpdateOffer elsewhere = wanted; // a joining caller's address and digest are not used
    elsewhere.url = *Url::parse(server + "/v/other.zip");
    // This digest would not match the archive. If the second caller ran a pipeline of its own, or
    // its values replaced the first caller's, the result would be an error instead of a copy.
    elsewhere.sha256 = std::string(64, 'b');
    const UpdateOffer* asked[] = {&wanted, &elsewhere};
    // Both tasks are spawned before the scheduler runs, so the second joins while the first is
    // still under way. The index is captured by value because it changes and goes out of scope
    // before the tasks finish.
    for (int i = 0; i < 2; ++i)
        spawn(scheduler, [&, i]() -> Task<void> {
            results[i] =
                co_await controller->stage(asked[i]->version, asked[i]->url, asked[i]->sha256, false);
        });
    scheduler.runUntilIdle();
    EXPECT_EQ(downloader->downloads, 1);
    ASSERT_TRUE(results[0] && results[1]);
    EXPECT_EQ(*results[0], *results[1]);
}

TEST_F(UpdateControllerTest, FetchWithTimeOut) {
    struct Row {
        const char* name;
        bool hang;
        std::exception_ptr error;
        Duration advance;
        std::int64_t code;
    };
    const Row rows[] = {
        {"never answers", true, nullptr, 4s, UrlErrorCode::timedOut},
        {"fails at once", false, std::make_exception_ptr(UrlError(UrlErrorCode::cannotConnectToHost)), 0s,
         UrlErrorCode::cannotConnectToHost},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        feed->hang = row.hang;
        feed->error = row.error;
        std::optional<std::int64_t> code;
        // The fetched feed is ignored: both rows end in an error, and only its code is compared.
        spawn(scheduler, [&]() -> Task<void> {
            try {
                co_await UpdateController::fetch(feed, 4s);
            } catch (const Error& e) {
                code = e.code();
            }
        });
        // For the hanging feed this stops 1 ns short of the 4 s limit, where no code may be set
        // yet. The last nanosecond below brings the timeout.
        scheduler.advance(row.advance - 1ns);
        if (row.hang) {
            EXPECT_FALSE(code);
        }
        scheduler.advance(1ns);
        EXPECT_EQ(code, row.code);
    }
}

TEST_F(UpdateControllerTest, ABlockedVersionWithAVerifiedKeptCopyIsAnnouncedOnce) {
    // A kept copy consists of the bundle and a record beside it that names its version and build.
    // Both are needed to offer it as a roll-back target.
    put(temp.path() / "updates" / "previous" / "Velnor.app" / "Contents" / "Info.json", "{}");
    put(temp.path() / "updates" / "previous" / "previous.json", R"({"version":"1.3.0","build":5})");
    auto blocked = managedFeed("1.5.0", 7, archiveText("1.5.0", 7));
    // The blocked entry is the running version, while the feed still offers 1.5.0 (7). The check
    // then proposes the way back and does not download the newer version.
    blocked.blocked = {"1.4.0"};
    feed->feed = blocked;
    signature->verdict = UpdateSigningVerdict::resetsPermissions;
    runCheck(*controller);
    EXPECT_TRUE(controller->rollbackRecommended());
    EXPECT_EQ(controller->rollbackOption(), RollbackOption::local(AppVersionInfo{"1.3.0", 5}));
    EXPECT_TRUE(controller->rollbackPermissionsWarning());
    EXPECT_EQ(notifier.banners, std::vector<std::string>{"blocked 1.4.0 -> 1.3.0 reset"});
    EXPECT_EQ(downloader->downloads, 0);
    runCheck(*controller);
    EXPECT_EQ(notifier.banners.size(), 1u);

    // A kept copy that fails its check is no longer offered, and the menu says why.
    signature->error = std::make_exception_ptr(UpdateInstallError::signatureInvalid("сломана"));
    // The kept copy is verified again by this check, so an earlier good verdict does not protect
    // it. The recommendation disappears too, although 1.4.0 is still blocked, because there is no
    // longer a target to recommend.
    runCheck(*controller);
    EXPECT_EQ(controller->rollbackOption(), RollbackOption::none());
    EXPECT_EQ(controller->rollbackRefusal(), "Подпись обновления не прошла проверку: сломана");
    EXPECT_FALSE(controller->rollbackRecommended());
}

TEST_F(UpdateControllerTest, ThePermissionsWarningFollowsTheStagedCopyElseTheRunningSignature) {
    EXPECT_FALSE(controller->permissionsWarning());
    auto deps = dependencies();
    // With nothing staged, the running application's own signature decides, and an ad hoc one
    // brings the warning.
    deps.runningIsAdHoc = [] { return true; };
    controller = makeController(std::move(deps));
    EXPECT_TRUE(controller->permissionsWarning());
    UpdateController::StagedUpdate staged;
    staged.target = AppVersionInfo{"1.5.0", 7};
    controller->staged().set(staged);
    // The staged copy's flag is false by default and overrides the ad hoc signature, which on its
    // own gave true a few lines above.
    EXPECT_FALSE(controller->permissionsWarning());
    staged.resetsPermissions = true;
    controller->staged().set(staged);
    EXPECT_TRUE(controller->permissionsWarning());
}

TEST_F(UpdateControllerTest, StartShowsAHeldJustInstalledBannerAndTheQuietWindowTimerRetriesIt) {
    UpdateHealthSignalStore(defaults).recordUpdate(AppVersionInfo{"1.3.0", 5}, AppVersionInfo{"1.4.0", 6},
                                                   false);
    // With no notifier, start() has nowhere to show the banner. It must stay pending instead of
    // being consumed.
    controller->notifier = nullptr;
    // The test lets two minutes pass, which would include the first check at 20 s. Switching
    // checks off keeps its banners out of the list.
    controller->setAutoCheckEnabled(false);
    controller->start();
    EXPECT_TRUE(notifier.banners.empty());
    controller->notifier = &notifier;
    scheduler.advance(60s);
    EXPECT_EQ(notifier.banners, std::vector<std::string>{"installed 1.4.0"});
    // A second timer period proves that the banner was cleared once shown and is not repeated
    // every minute.
    scheduler.advance(60s);
    EXPECT_EQ(notifier.banners.size(), 1u);
}

// Roll-backs of an application installed in the home's Applications folder, which last updated from
// 1.3.0 (5) and kept that copy.
class UpdateRollbackTest : public UpdateControllerTest {
protected:
    // The two Info.json texts are markers: after a request, reading the installed one tells which
    // bundle is in place. The archive for 1.2.0 (4) is registered for the tests that use the
    // server's target.
    UpdateRollbackTest() {
        put(app / "Contents" / "Info.json", "running 1.4.0");
        put(temp.path() / "updates" / "previous" / "Velnor.app" / "Contents" / "Info.json", "kept 1.3.0");
        put(temp.path() / "updates" / "previous" / "previous.json", R"({"version":"1.3.0","build":5})");
        downloader->archives[server + "/v/1.2.0.zip"] = archiveText("1.2.0", 4);
        controller = makeController(rollbackDependencies());
    }

    UpdateController::Dependencies rollbackDependencies() {
        auto deps = dependencies();
        deps.currentBundle = app;
        deps.homeDirectory = temp.path() / "home";
        deps.relauncher = relauncher;
        // The flag is read through the fixture at each call, so a test can start or end a call
        // without building a new controller.
        deps.callDetected = [this] { return inCall; };
        deps.screenLocked = [] { return false; };
        // Zero idle seconds and an unlocked screen describe a user who is at the machine. An
        // automatic roll-back in these tests therefore cannot owe its start to idleness.
        deps.idleSeconds = [] { return std::optional<double>(0); };
        return deps;
    }

    // The running version is blocked; the feed's roll-back target is `option`.
    void block(RollbackOption option) {
        // The status is up to date, so no offer competes with the roll-back and the blocked flag
        // is the only thing to act on.
        controller->assessment().set(UpdateAssessment{UpdateStatus::upToDate(), true, std::move(option)});
    }
    static RollbackOption serverTarget() {
        // The digest is computed from the same text as the archive registered in the constructor,
        // so this target passes the hash check.
        return RollbackOption::remote(AppVersionInfo{"1.2.0", 4}, *Url::parse(server + "/v/1.2.0.zip"),
                                      crypto::sha256Hex(archiveText("1.2.0", 4)));
    }
    // With the kept copy and its record gone, only a target from the server can be used.
    void forgetKeptCopy() { fs::remove_all(temp.path() / "updates" / "previous"); }

    void rollBack(bool automatic) {
        spawn(scheduler, controller->rollback(automatic));
        scheduler.runUntilIdle();
    }
    void evaluate() {
        controller->evaluateAutoRollback();
        scheduler.runUntilIdle();
    }

    std::string runningInfo() const { return LocalUpdateFileSystem().read(app / "Contents" / "Info.json"); }
    bool rolledBack() const { return !relauncher->relaunched.empty(); }

    // The base class is built first, so its temporary folder already exists when this path is
    // formed, and the path is ready before the constructor's body writes into it.
    const fs::path app = temp.path() / "home" / "Applications" / "Velnor.app";
    bool inCall = false;
};

TEST_F(UpdateRollbackTest, AManualRollbackWithoutAnAssessmentPutsTheKeptCopyBackAndRelaunches) {
    EXPECT_EQ(controller->rollbackOption(), RollbackOption::local(AppVersionInfo{"1.3.0", 5}));
    rollBack(false);
    EXPECT_EQ(runningInfo(), "kept 1.3.0");
    // The kept copy is moved into place and its folder goes with it, so the same roll-back cannot
    // be repeated, as the end of the test shows.
    EXPECT_FALSE(fs::exists(temp.path() / "updates" / "previous"));
    EXPECT_EQ(relauncher->relaunched, std::vector<fs::path>{app});
    EXPECT_EQ(signature->checks, 1);
    EXPECT_EQ(controller->phase().get(), UpdateController::Phase::installing());

    const auto signal = UpdateHealthSignalStore(defaults).pending();
    // These stores are written for the process that starts next. It must see a roll-back from
    // 1.4.0 (6) and not an update, so the updated-from field stays empty.
    EXPECT_EQ(signal.rolledBackFrom, "1.4.0 (6)");
    EXPECT_FALSE(signal.updatedFrom);
    EXPECT_EQ(UpdateHealthSignalStore(defaults).peekJustInstalled(),
              (UpdateHealthSignalStore::JustInstalled{"1.3.0", false, true}));
    // The version just left counts as declined, so it is not announced as an optional update right
    // after the user has gone back from it.
    EXPECT_EQ(defaults.stringForKey("updates.declinedVersion"), "1.4.0 (6)");
    EXPECT_EQ(UpdateCrashLoopGuardStore(defaults).trackedVersion(), (AppVersionInfo{"1.3.0", 5}));
    const auto done = logs.named("updateRolledBack");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].context,
              (VelLog::Context{{"from", "1.4.0 (6)"}, {"to", "1.3.0 (5)"}, {"automatic", "false"}}));

    // Nothing is kept any more: a second request has no target.
    rollBack(false);
    EXPECT_EQ(controller->message().get(), "Предыдущая версия не сохранена");
    EXPECT_EQ(relauncher->relaunched.size(), 1u);
}

TEST_F(UpdateRollbackTest, RequestsThatStopBeforeTheSwapChangeNothing) {
    struct Row {
        std::string name;
        bool keep = true;
        bool busy = false;
        bool outsideApplications = false;
        std::exception_ptr signatureError;
        std::optional<std::string> message;
    };
    // The row without a target must come last: it deletes the kept copy, and nothing in the loop
    // restores it.
    const Row rows[] = {
        {"busy", true, true, false, nullptr, "Идёт запись — откатить можно после её окончания"},
        {"not in Applications", true, false, true, nullptr,
         "Обновление ставится только в программу из папки «Программы»"},
        {"kept copy refused", true, false, false,
         std::make_exception_ptr(UpdateInstallError::signatureInvalid("сломана")),
         "Подпись обновления не прошла проверку: сломана"},
        {"no target", false, false, false, nullptr, "Предыдущая версия не сохранена"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.keep)
            forgetKeptCopy();
        busy = row.busy;
        signature->error = row.signatureError;
        auto deps = rollbackDependencies();
        if (row.outsideApplications)
            deps.currentBundle = temp.path() / "elsewhere" / "Velnor.app";
        // Each row gets a new controller, so a refusal or verdict cached in one row cannot decide
        // the next.
        controller = makeController(std::move(deps));
        rollBack(false);
        EXPECT_EQ(controller->message().get(), row.message);
        EXPECT_FALSE(rolledBack());
        EXPECT_EQ(runningInfo(), "running 1.4.0");
        if (row.signatureError) {
            // The refused copy is no longer offered, and the settings say why.
            EXPECT_EQ(controller->rollbackRefusal(), row.message);
            EXPECT_EQ(controller->rollbackOption(), RollbackOption::none());
        }
        // An automatic request never speaks to the user about a target or a recording.
        controller->message().set(std::nullopt);
        rollBack(true);
        if (!row.outsideApplications) {
            EXPECT_FALSE(controller->message().get());
        }
        EXPECT_FALSE(rolledBack());
        // The signature stub is shared by the fixture, so its error is removed before the next
        // row.
        signature->error = nullptr;
    }
    // The refused row makes a manual and an automatic request, yet the refusal is logged once. The
    // other rows do not log it.
    EXPECT_EQ(logs.count("updateRollbackTargetRefused"), 1u);
}

TEST_F(UpdateRollbackTest, AManualLocalRollbackThatResetsPermissionsConfirmsOnlyWithoutACachedVerdict) {
    signature->verdict = UpdateSigningVerdict::resetsPermissions;
    const std::string warning = "Перед откатом закройте Системные настройки (⌘Q). После отката macOS сочтёт "
                                "Velnor другой программой: разрешения «Микрофон», «Запись системного "
                                "звука» и «Универсальный доступ» придётся выдать заново (в списке выключите "
                                "и снова включите Velnor), иначе не запишутся голоса собеседников и не "
                                "заработает диктовка.";
    // No verdict is cached yet, so there is nothing to warn about until the copy has been
    // verified.
    EXPECT_FALSE(controller->rollbackPermissionsWarning());
    // The first request verifies the copy, learns that permissions will be lost, shows the warning
    // and stops. The second finds the warning already shown and carries on.
    rollBack(false);
    EXPECT_EQ(controller->message().get(), warning);
    EXPECT_FALSE(rolledBack());
    EXPECT_EQ(controller->rollbackPermissionsWarning(), warning);
    rollBack(false);
    EXPECT_TRUE(rolledBack());
    EXPECT_EQ(runningInfo(), "kept 1.3.0");
    EXPECT_EQ(UpdateHealthSignalStore(defaults).peekJustInstalled(),
              (UpdateHealthSignalStore::JustInstalled{"1.3.0", true, true}));

    // Verified before the request (as a check of a blocked version does): the warning was already on
    // screen, so the first request goes on.
    put(app / "Contents" / "Info.json", "running 1.4.0");
    put(temp.path() / "updates" / "previous" / "Velnor.app" / "Contents" / "Info.json", "kept 1.3.0");
    put(temp.path() / "updates" / "previous" / "previous.json", R"({"version":"1.3.0","build":5})");
    // The earlier relaunch would make rolledBack() true from the start, so the list is emptied
    // before the second scenario.
    relauncher->relaunched.clear();
    // A new controller carries neither a cached verdict nor a confirmation, so the verification
    // below is the only thing that can let the first request through.
    controller = makeController(rollbackDependencies());
    spawn(scheduler, controller->verifyKeptPrevious(AppVersionInfo{"1.3.0", 5}));
    scheduler.runUntilIdle();
    EXPECT_EQ(controller->rollbackPermissionsWarning(), warning);
    rollBack(false);
    EXPECT_TRUE(rolledBack());
}

TEST_F(UpdateRollbackTest, ConfirmingTheWarningRemembersOnlyTheLastKey) {
    EXPECT_FALSE(controller->confirmRollbackWarning("local|1.3.0 (5)"));
    EXPECT_TRUE(controller->message().get()->starts_with("Перед откатом закройте"));
    EXPECT_TRUE(controller->confirmRollbackWarning("local|1.3.0 (5)"));
    // Another key counts as a new question and replaces the remembered one. The first key was
    // confirmed above but has to be asked again on the next line.
    EXPECT_FALSE(controller->confirmRollbackWarning("remote|1.2.0 (4)"));
    EXPECT_FALSE(controller->confirmRollbackWarning("local|1.3.0 (5)"));
}

TEST_F(UpdateRollbackTest, TheAutomaticRollbackWaitsForTheEndOfARecordingOrCallButNotForIdleness) {
    block(RollbackOption::local(AppVersionInfo{"1.3.0", 5}));
    busy = true;
    evaluate();
    busy = false;
    // The call begins as the recording ends, so the two evaluations test each obstacle separately.
    inCall = true;
    evaluate();
    EXPECT_FALSE(rolledBack());
    // The wait comes before any verification, so no copy is checked while the user is recording or
    // on a call.
    EXPECT_EQ(signature->checks, 0);
    inCall = false;
    evaluate();
    EXPECT_EQ(runningInfo(), "kept 1.3.0");
    EXPECT_EQ(relauncher->relaunched, std::vector<fs::path>{app});
    const auto done = logs.named("updateRolledBack");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].context->at("automatic"), "true");
    EXPECT_FALSE(controller->message().get());
}

TEST_F(UpdateRollbackTest, AnAutomaticLocalRollbackThatResetsPermissionsIsSkippedOnceThenSilently) {
    block(RollbackOption::local(AppVersionInfo{"1.3.0", 5}));
    signature->verdict = UpdateSigningVerdict::resetsPermissions;
    // Five evaluations lead to one signature check and one log entry: the first verdict is
    // remembered and later rounds stop on it quietly.
    for (int i = 0; i < 5; ++i)
        evaluate();
    EXPECT_FALSE(rolledBack());
    EXPECT_EQ(signature->checks, 1);
    const auto skipped = logs.named("updateAutoRollbackSkipped");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].context, (VelLog::Context{{"to", "1.3.0 (5)"}, {"reason", "resetsPermissions"}}));
    // The user's request goes on at once: the cached verdict already showed the warning.
    rollBack(false);
    EXPECT_TRUE(rolledBack());
}

TEST_F(UpdateRollbackTest, AnAutomaticRollbackStagedFromTheServerThatResetsPermissionsIsCheckedOnce) {
    forgetKeptCopy();
    block(serverTarget());
    signature->verdict = UpdateSigningVerdict::resetsPermissions;
    // The first round downloads, verifies and stages the server's copy, then skips the swap. The
    // other four find that copy and its verdict, so the download and check counts stay at 1.
    for (int i = 0; i < 5; ++i)
        evaluate();
    EXPECT_EQ(downloader->downloads, 1);
    EXPECT_EQ(signature->checks, 1) << "a staged copy known to reset permissions is not hashed again";
    EXPECT_EQ(logs.count("updateAutoRollbackSkipped"), 1u);
    EXPECT_FALSE(rolledBack());
    ASSERT_TRUE(controller->staged().get());
    // The mark separates this copy from an ordinary staged update, since it holds an older version
    // than the running one.
    EXPECT_TRUE(controller->staged().get()->isRollback);
    EXPECT_TRUE(controller->rollbackPermissionsWarning());
    EXPECT_EQ(controller->phase().get(), UpdateController::Phase::idle());

    // The user's request verifies the copy again and, reusing it, needs no confirmation.
    rollBack(false);
    // The count rises from 1 to 2 because a copy that lay on disk is verified again right before
    // it is installed, even with its verdict known.
    EXPECT_EQ(signature->checks, 2);
    EXPECT_EQ(runningInfo(), R"({"CFBundleShortVersionString":"1.2.0","CFBundleVersion":"4"})");
    EXPECT_TRUE(rolledBack());
}

TEST_F(UpdateRollbackTest, AManualRollbackToTheServersTargetConfirmsACopyItStagedItself) {
    forgetKeptCopy();
    block(serverTarget());
    signature->verdict = UpdateSigningVerdict::resetsPermissions;
    // This request stages the copy itself, so the user has not yet seen a warning about it. It
    // stops there, and the copy stays ready for the confirming request.
    rollBack(false);
    EXPECT_TRUE(controller->message().get()->starts_with("Перед откатом закройте"));
    EXPECT_EQ(controller->phase().get(), UpdateController::Phase::idle());
    EXPECT_FALSE(rolledBack());

    // Busy at the second request: the staged copy stays for the next one.
    busy = true;
    rollBack(false);
    EXPECT_EQ(controller->message().get(), "Идёт запись — откатить можно после её окончания");
    EXPECT_TRUE(controller->staged().get());
    busy = false;
    rollBack(false);
    // Three requests share one download: the first fetched the copy, the busy one left it alone
    // and the last installed it.
    EXPECT_EQ(downloader->downloads, 1);
    EXPECT_TRUE(rolledBack());
    EXPECT_FALSE(controller->staged().get());
    EXPECT_FALSE(fs::exists(temp.path() / "updates" / "previous")) << "the version left is not kept";
    // With nothing kept, no local target may remain on offer, or the menu would lead to a copy
    // that does not exist.
    EXPECT_FALSE(controller->rollbackOption().is<RollbackOption::Local>());
    EXPECT_EQ(UpdateHealthSignalStore(defaults).peekJustInstalled(),
              (UpdateHealthSignalStore::JustInstalled{"1.2.0", true, true}));
    EXPECT_EQ(defaults.stringForKey("updates.declinedVersion"), "1.4.0 (6)");
}

} // namespace
} // namespace velnor

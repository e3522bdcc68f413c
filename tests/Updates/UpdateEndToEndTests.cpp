// The update controller end to end on mock time: the HTTPS test server's managed feed and archives, the
// real transport, downloader, archive tool, file system and signatures, over folders and defaults that
// outlive one controller as they outlive one run of the application.

#include "Diagnostics/ClientDiagnostics.hpp"
#include "Platform/AppRelaunching.hpp"
#include "Platform/Host/CurlHttpTransport.hpp"
#include "Platform/Host/ManifestCodeSignatures.hpp"
#include "Platform/Host/PosixChildProcesses.hpp"
#include "Services/Delivery/UpdateHealthSignalStore.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Support/Crypto.hpp"
#include "Support/Fixtures/CaptureLogs.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/SignedBundle.hpp"
#include "Support/Fixtures/TestSigner.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SerialQueue.hpp"
#include "Support/UserDefaults.hpp"
#include "Updates/SecuritySignatureChecker.hpp"
#include "Updates/SystemArchiveExtractor.hpp"
#include "Updates/URLSessionUpdateDownloader.hpp"
#include "Updates/UpdateController.hpp"
#include "Updates/UpdateFileSystem.hpp"
#include "Updates/UpdateNotifying.hpp"
#include "Updates/UpdateProcess.hpp"
#include "Updates/UpdateSigningPolicy.hpp"
#include "test-server/TestCertificates.hpp"
#include "test-server/TestServer.hpp"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestSigner;
using testserver::Answer;
using testserver::TestServer;

// The limit given to `runUntil` for one awaited condition. It has to cover real transfers and runs
// of the archive tool, which mock time does not shorten.
constexpr Duration kBound = 120s;
// Bundles are signed with this identifier and the controller is told to expect it, so a rejected
// bundle in these tests is never rejected for having the wrong name.
const std::string identifier = "com.velnor.app";

// Writes banner calls down as short lines, such as "blocked 1.4.0 -> 1.3.0", with "-" when there
// is no version to return to. Notices of a finished install or rollback are accepted but leave no
// line, so `shown` holds offers, blocks and withdrawals only.
class Banners final : public UpdateNotifying {
public:
    std::vector<std::string> shown;
    void updateAvailable(const UpdateOffer& offer) override {
        shown.push_back("available " + offer.version.version);
    }
    void currentVersionBlocked(const std::string& current, const std::optional<std::string>& to,
                               bool) override {
        shown.push_back("blocked " + current + " -> " + to.value_or("-"));
    }
    bool updateInstalled(const std::string&, bool) override { return true; }
    bool versionRolledBack(const std::string&, bool) override { return true; }
    void withdrawUpdateBanner(const std::string& reason) override { shown.push_back("withdraw " + reason); }
};

// A test usually calls `publish` to build, sign, pack and serve a release, then `offer` to name it
// in the feed, then drives a controller with `check` and `install`. The thread of the test acts as
// the main queue: work queued on `scheduler` moves only while a helper runs it, whereas transfers
// and tools run on real queues beside it.
class UpdateEndToEndTest : public ::testing::Test {
protected:
    UpdateEndToEndTest() {
        fs::create_directories(temporary);
        server.start();
        // Built in the body and not in the member list, because its address comes from the server,
        // which has to be started first.
        client = std::make_unique<ServerClient>(*Url::parse(server.urlFor("/")),
                                                std::optional<std::string>("device-token"), transport,
                                                scheduler, serverQueue, ServerClient::Options{});
        // Where an installed copy lives: the Applications folder of the user's home.
        running = bundle(folder / "Applications", "1.4.0", "6", team());
    }

    TestServer::Options httpsOptions() {
        TestServer::Options options;
        options.tls = TestServer::Options::Tls{certificates.certificate, certificates.privateKey};
        return options;
    }

    // The signature of a genuine release: the team's certificate is issued by `root`, the same
    // authority that `signatures` is built with.
    ManifestCodeSignatures::SignOptions team() const {
        return testing::signedByTeam(teamSigner, root, identifier, "VELNOR1234");
    }
    // Uses the same identifier as a genuine release but a certificate that `root` did not issue,
    // and names no team. The signer is thus the only thing wrong with such a bundle.
    ManifestCodeSignatures::SignOptions stranger() const {
        return {
            identifier,
            ManifestCodeSignatures::Signer{strangerSigner.certificatePEM, strangerSigner.privateKeyPEM, ""},
            std::nullopt, std::nullopt};
    }

    // A small signed application bundle in `top`.
    static fs::path bundle(const fs::path& top, const std::string& version, const std::string& build,
                           const ManifestCodeSignatures::SignOptions& signing) {
        return testing::makeSignedBundle(top / "Velnor.app", identifier, version, build, signing);
    }

    // Packs a signed bundle of `version` as a release does and serves it; answers its digest.
    std::string publish(const std::string& version, const std::string& build,
                        const ManifestCodeSignatures::SignOptions& signing) {
        // Folder and archive carry the version in their names, so several releases can exist in
        // one test without being packed together.
        const fs::path top = folder / ("release-" + version);
        bundle(top, version, build, signing);
        const fs::path zip = folder / ("Velnor-" + version + ".zip");
        UpdateProcess::run(processes, VELNOR_ARCHIVE_TOOL, {"zip", zip.string(), top.string()}, 600);
        server.script("GET", "/downloads/Velnor-" + version + ".zip", Answer::fileAt(zip));
        // The digest is taken from the packed file and only returned, not put in the feed. That
        // lets a test offer the true digest, a false one, or one that has gone stale.
        return crypto::sha256Hex(readFile(zip));
    }

    static std::string readFile(const fs::path& path) { return LocalUpdateFileSystem().read(path); }

    // The address follows the naming used by `publish`, so a version has to be published before it
    // can be downloaded. A rollout of 100 percent keeps the offer from depending on which share of
    // installations this one falls into.
    void offer(const std::string& version, std::int64_t build, const std::string& sha256,
               std::vector<std::string> blocked = {}) {
        nlohmann::json feed = {
            {"platform", "mac"},  {"latest", version},
            {"build", build},     {"url", server.urlFor("/downloads/Velnor-" + version + ".zip")},
            {"sha256", sha256},   {"rollout", {{"version", version}, {"percent", 100}}},
            {"blocked", blocked}, {"source", "db"}};
        server.setVersionFeed(feed.dump());
    }

    // Counts requests, not completed transfers, so zero means that the archive was not even asked
    // for.
    std::size_t downloadsOf(const std::string& version) const {
        return server.requests("GET", "/downloads/Velnor-" + version + ".zip").size();
    }

    // Each call makes a fresh controller over the same folders, defaults and banners, which is how
    // a test plays a second run of the application. `adjust` is applied after all the defaults are
    // set, so it can replace any of them.
    std::unique_ptr<UpdateController>
    makeController(const std::function<void(UpdateController::Dependencies&)>& adjust = {}) {
        UpdateController::Dependencies deps;
        deps.mainQueue = &scheduler;
        deps.blockingQueue = &blocking;
        // A shared pointer with an empty owner: it points at the client but does not keep it
        // alive. The fixture owns the client, so a controller must be gone before the fixture is,
        // which holds for controllers local to a test.
        deps.feed = std::shared_ptr<UpdateFeedFetching>(std::shared_ptr<void>(), client.get());
        deps.downloader = std::make_shared<URLSessionUpdateDownloader>(transport, temporary, true);
        deps.extractor = std::make_shared<SystemArchiveExtractor>(
            processes, SystemArchiveExtractor::Tools{.archiveTool = VELNOR_ARCHIVE_TOOL}, temporary, true);
        deps.signature = std::make_shared<SecuritySignatureChecker>(
            signatures, running, std::vector<std::string>{}, UpdateSigningPolicy::trustedTeams());
        deps.paths = UpdatePaths{folder / "updates"};
        deps.health = std::make_shared<UpdateHealthSignalStore>(defaults);
        deps.defaults = defaults;
        deps.current = AppVersionInfo{"1.4.0", 6};
        deps.currentBundle = running;
        deps.homeDirectory = folder.path();
        deps.bundleID = identifier;
        deps.serverURL = [this] { return std::optional<std::string>(server.urlFor("/")); };
        // Time is read from the scheduler, so moving its clock also changes how old the controller
        // believes its last check or report to be.
        deps.now = [this] { return scheduler.now(); };
        deps.diagnosticsSender = std::shared_ptr<DiagnosticsSending>(std::shared_ptr<void>(), client.get());
        deps.diagnosticsAllowed = [] { return true; };
        // Flattens a report into code, stage and version, for example "update_failed hash 1.5.0
        // (7)". A report without a stage or version makes `at` throw instead of passing unnoticed.
        deps.reportError = [this](ClientErrorCode code, const std::string&,
                                  const UpdateController::ReportContext& c) {
            reports.push_back(std::string(toString(code)) + " " + c.at("stage") + " " + c.at("version"));
            return true;
        };
        deps.pinsToServer = true;
        if (adjust)
            adjust(deps);
        auto made = std::make_unique<UpdateController>(std::move(deps));
        made->notifier = &banners;
        return made;
    }

    // Runs the controller's work, real transfers and tools included, until `done` holds.
    void runUntil(const std::function<bool()>& done) {
        // A failed assertion leaves only this helper; the calling test goes on. Once the condition
        // holds, the remaining queued work is run too, so that later checks see a settled state.
        ASSERT_TRUE(scheduler.runUntil(done, kBound));
        scheduler.runUntilIdle();
    }

    // A check as the user's button starts it, run to its end.
    void check(UpdateController& controller) {
        // The flag lives in this stack frame and the spawned task writes to it, so the method has
        // to wait for the task to end before it returns.
        bool finished = false;
        spawn(scheduler, [&]() -> Task<void> {
            co_await controller.check();
            finished = true;
        });
        runUntil([&] { return finished; });
    }

    // An install as the update dialog's button starts it, run to its end.
    void install(UpdateController& controller) {
        bool finished = false;
        spawn(scheduler, [&]() -> Task<void> {
            co_await controller.installUpdate();
            finished = true;
        });
        runUntil([&] { return finished; });
    }

    std::string runningInfo() const { return readFile(running / "Contents" / "Info.json"); }

    // Counts what reached the server through the diagnostics sender. This is a separate route from
    // `reports`, which is filled by the `reportError` callback.
    std::size_t mismatchReports() const {
        std::size_t count = 0;
        for (const auto& report : server.reports())
            count +=
                report.fields.contains("kind") && report.fields.at("kind") == "update_signature_mismatch";
        return count;
    }

    CaptureLogs logs;
    TempFolder folder;
    const fs::path temporary = folder / "tmp";
    const testserver::TestCertificates certificates = testserver::TestCertificates::create(folder.path());
    // `httpsOptions()` reads `certificates` while the members are still being initialised, so
    // `certificates` has to stay declared above the server.
    TestServer server{httpsOptions()};
    CurlHttpTransport transport{{.extraTrustedAuthority = certificates.authority}};
    ManualScheduler scheduler;
    SerialQueue serverQueue{"com.velnor.tests.update-e2e.server"};
    ConcurrentQueue blocking{"com.velnor.tests.update-e2e.utility", Priority::utility};
    PosixChildProcesses processes;
    TestSigner root = TestSigner::authority("Velnor Stand-in Root");
    TestSigner teamSigner = root.issue("Velnor Team", "VELNOR1234");
    TestSigner strangerSigner = TestSigner::make("Stranger");
    fs::path running;
    // The path is spelled out because `running` is still empty at this point; the constructor's
    // body later fills it with the same location.
    ManifestCodeSignatures signatures{folder / "Applications" / "Velnor.app", root.certificatePEM};
    // Declared after the transport, scheduler and queue that it is given, so it is destroyed
    // before them.
    std::unique_ptr<ServerClient> client;
    // Kept in memory and shared by the controllers of one test, so a rejected offer is remembered
    // from one controller to the next without touching real settings.
    UserDefaults defaults{"update-e2e-tests", std::make_shared<InMemoryDefaultsStore>()};
    Banners banners;
    std::vector<std::string> reports;
};

TEST_F(UpdateEndToEndTest, AnOfferIsStagedInTheBackgroundAndReusedByTheNextRun) {
    offer("1.5.0", 7, publish("1.5.0", "7", team()));
    auto controller = makeController();
    controller->start();
    // Moves mock time forward so that work which `start()` put off by up to 20 seconds becomes
    // due. Waiting alone would not move the clock.
    scheduler.advance(20s);
    runUntil([&] { return controller->staged().get().has_value(); });
    const auto staged = controller->staged().get();
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->target, (AppVersionInfo{"1.5.0", 7}));
    EXPECT_FALSE(staged->resetsPermissions);
    EXPECT_TRUE(fs::exists(staged->bundle / "Contents" / "Info.json"));
    EXPECT_TRUE(fs::exists(folder / "updates" / "staged.json"));
    EXPECT_EQ(banners.shown, std::vector<std::string>{"available 1.5.0"});
    EXPECT_EQ(controller->statusLine(), "Доступна версия 1.5.0");
    EXPECT_EQ(downloadsOf("1.5.0"), 1u);
    EXPECT_TRUE(fs::is_empty(temporary)) << "the archive is gone";

    // The next run: leftovers swept, the copy reused without a download, no second banner.
    controller.reset();
    // A folder that staged.json does not refer to, as an interrupted staging might leave behind.
    // The copy staged by the first run sits beside it and has to survive the sweep.
    put(folder / "updates" / "staged" / "ABANDONED" / "Velnor.app" / "x");
    controller = makeController();
    controller->start();
    // Checked before the scheduler runs again, so the sweep has to be done by the time `start()`
    // returns.
    EXPECT_FALSE(fs::exists(folder / "updates" / "staged" / "ABANDONED"));
    scheduler.advance(20s);
    runUntil([&] { return controller->staged().get().has_value(); });
    // The clock has moved on since the first run, so an equal time shows that the old record was
    // taken up and not written anew.
    EXPECT_EQ(controller->staged().get()->stagedAt, staged->stagedAt);
    EXPECT_EQ(downloadsOf("1.5.0"), 1u);
    EXPECT_EQ(banners.shown.size(), 1u);
}

TEST_F(UpdateEndToEndTest, AWrongDigestIsRejectedOnceAndReportedOnce) {
    publish("1.5.0", "7", team());
    // Has the length of a SHA-256 digest in hex, 64 digits, so it is refused for not matching the
    // archive and not for its form.
    offer("1.5.0", 7, std::string(64, 'c'));
    auto controller = makeController();
    check(*controller);
    EXPECT_EQ(controller->message().get(),
              "Файл обновления повреждён или подменён — контрольная сумма не совпала");
    EXPECT_FALSE(controller->staged().get());
    EXPECT_TRUE(defaults.stringForKey("updates.rejectedOffer"));
    EXPECT_EQ(reports, std::vector<std::string>{"update_failed hash 1.5.0 (7)"});
    check(*controller);
    EXPECT_EQ(downloadsOf("1.5.0"), 1u) << "a rejected offer is not tried again";
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(UpdateEndToEndTest, AStrangersSignatureIsRefusedAndReportedDirectlyOnceADay) {
    // The digest in the feed is the true one, so the archive passes that check and the signature
    // is what has to stop it.
    offer("1.5.0", 7, publish("1.5.0", "7", stranger()));
    auto controller = makeController();
    check(*controller);
    ASSERT_TRUE(controller->message().get());
    EXPECT_FALSE(controller->staged().get());
    EXPECT_FALSE(fs::exists(folder / "updates" / "staged.json"));
    // The report travels to the server on its own after the check has ended, so it has to be
    // waited for.
    runUntil([&] { return mismatchReports() == 1; });

    // Forgets the rejection so that the same offer is downloaded and refused a second time. The
    // count of reports must still be one: the daily limit is remembered apart from the rejection,
    // and the clock has not moved by a day.
    defaults.remove("updates.rejectedOffer");
    check(*controller);
    EXPECT_EQ(downloadsOf("1.5.0"), 2u);
    EXPECT_EQ(mismatchReports(), 1u);
    EXPECT_TRUE(reports.empty()) << "a signer mismatch has its own report";
}

TEST_F(UpdateEndToEndTest, ABlockedRunningVersionWithAVerifiedKeptCopyIsAnnouncedOnce) {
    // A kept copy needs both the bundle and its record in previous.json. It carries the team's
    // signature, so it can be verified and named in the banner as the version to go back to.
    bundle(folder / "updates" / "previous", "1.3.0", "5", team());
    put(folder / "updates" / "previous" / "previous.json", R"({"version":"1.3.0","build":5})");
    offer("1.5.0", 7, publish("1.5.0", "7", team()), {"1.4.0"});
    auto controller = makeController();
    check(*controller);
    EXPECT_EQ(banners.shown, std::vector<std::string>{"blocked 1.4.0 -> 1.3.0"});
    EXPECT_TRUE(controller->rollbackRecommended());
    EXPECT_FALSE(controller->rollbackPermissionsWarning());
    EXPECT_EQ(controller->statusLine(), "Эта версия отозвана — рекомендуем откатить");
    check(*controller);
    EXPECT_EQ(banners.shown.size(), 1u);
    EXPECT_EQ(downloadsOf("1.5.0"), 0u) << "a blocked version is not updated in the background";
}

TEST_F(UpdateEndToEndTest, AnInstallAskedForWhileBusyThatFailsIsNotRepeatedAtLaterBusyChanges) {
    publish("1.5.0", "7", team());
    offer("1.5.0", 7, std::string(64, 'c'));
    auto controller = makeController();
    bool busy = true;
    controller->isBusy = [&busy] { return busy; };
    check(*controller);
    // While the controller is busy, the request is only remembered in `installWhenIdle` and
    // nothing is downloaded. The false digest makes sure that the install fails once it does run.
    install(*controller);
    EXPECT_TRUE(controller->installWhenIdle().get());
    EXPECT_EQ(downloadsOf("1.5.0"), 0u);

    busy = false;
    controller->busyStateChanged();
    runUntil([&] { return controller->phase().get().is(UpdateController::Phase::Kind::failed); });
    EXPECT_EQ(downloadsOf("1.5.0"), 1u);
    EXPECT_EQ(reports, std::vector<std::string>{"update_failed hash 1.5.0 (7)"});
    EXPECT_EQ(controller->message().get(),
              "Файл обновления повреждён или подменён — контрольная сумма не совпала");
    // The failure has to clear the remembered request. If it stayed set, each return to idle in
    // the loop below would start the install again.
    EXPECT_FALSE(controller->installWhenIdle().get());

    for (bool state : {true, false, true, false}) {
        busy = state;
        controller->busyStateChanged();
        scheduler.runUntilIdle();
        EXPECT_TRUE(controller->phase().get().is(UpdateController::Phase::Kind::failed)) << "nothing started";
    }
    check(*controller);
    EXPECT_EQ(downloadsOf("1.5.0"), 1u);
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(UpdateEndToEndTest, AStagedBundleChangedOrRemovedBeforeTheSwapIsRefusedAndNothingMoves) {
    offer("1.5.0", 7, publish("1.5.0", "7", team()));
    // Two ways to spoil a copy after it was verified: new content under the old signature, and no
    // bundle at all. Both happen between staging and the swap, so only a second verification just
    // before the swap can notice them.
    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> spoilers{
        {"changed",
         [](const fs::path& app) { put(app / "Contents" / "MacOS" / "Velnor", "#!/bin/sh\nexit 1\n"); }},
        {"removed", [](const fs::path& app) { fs::remove_all(app); }},
    };
    for (const auto& [name, spoil] : spoilers) {
        SCOPED_TRACE(name);
        auto controller = makeController();
        // The second pass has to stage the same offer again, so a refusal just before the swap
        // must not mark the offer itself as rejected.
        check(*controller);
        const auto staged = controller->staged().get();
        ASSERT_TRUE(staged);
        spoil(staged->bundle);
        install(*controller);
        EXPECT_TRUE(controller->phase().get().is(UpdateController::Phase::Kind::failed));
        EXPECT_FALSE(controller->staged().get());
        EXPECT_FALSE(fs::exists(folder / "updates" / "staged.json"));
        EXPECT_NE(runningInfo().find("1.4.0"), std::string::npos);
        // The running bundle is moved here when it is replaced, so a missing folder shows that the
        // swap did not begin.
        EXPECT_FALSE(fs::exists(folder / "updates" / "previous"));
        // The log collects entries from both passes, so the newest one is examined.
        const auto rejected = logs.named("updateSignatureRejected");
        ASSERT_FALSE(rejected.empty());
        EXPECT_EQ(rejected.back().context->at("stage"), "beforeSwap");
    }
}

TEST_F(UpdateEndToEndTest, AtQuitTheFeedIsAskedWithoutTheMainQueueAndTheUpdateSwappedIn) {
    offer("1.5.0", 7, publish("1.5.0", "7", team()));
    auto controller = makeController();
    check(*controller);
    ASSERT_TRUE(controller->staged().get());
    // Makes the last check 25 hours old, so that its answer is no longer recent when the
    // application quits.
    scheduler.setNow(scheduler.now() + 25h);
    // The test's thread is the main queue: nothing runs the scheduler while it waits here.
    controller->installOnQuitIfSafe();
    // No helper runs the scheduler after the call, so the whole swap has to be complete when
    // `installOnQuitIfSafe` returns.
    EXPECT_NE(runningInfo().find("1.5.0"), std::string::npos);
    EXPECT_NE(
        readFile(folder / "updates" / "previous" / "Velnor.app" / "Contents" / "Info.json").find("1.4.0"),
        std::string::npos);
    EXPECT_FALSE(controller->staged().get());
    const auto installed = logs.named("updateInstalled");
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed.back().context->at("path"), "quit");
}

TEST_F(UpdateEndToEndTest, ATamperedReleaseIsRefusedOnRequestWithItsTextAndReported) {
    // An archive changed after publication: its digest no longer matches the feed's.
    const std::string published = publish("1.5.0", "7", team());
    const fs::path archive = folder / "Velnor-1.5.0.zip";
    // Changes the file that the server hands out, while `published` still holds the digest from
    // before the change.
    put(archive, readFile(archive) + "appended");
    offer("1.5.0", 7, published);
    auto controller = makeController();
    bool busy = true; // the offer waits, untouched, for the button
    controller->isBusy = [&busy] { return busy; };
    check(*controller);
    // Set without calling `busyStateChanged()`, so the install below is what starts the download,
    // not the end of the busy state.
    busy = false;
    install(*controller);
    EXPECT_EQ(controller->message().get(),
              "Файл обновления повреждён или подменён — контрольная сумма не совпала");
    EXPECT_EQ(reports, std::vector<std::string>{"update_failed hash 1.5.0 (7)"});

    // A bundle changed after signing and packed again, with the digest of the new archive.
    const fs::path top = folder / "release-1.6.0";
    // Built by hand because `publish` signs and packs in one step, which leaves no moment to alter
    // the bundle in between.
    const fs::path app = bundle(top, "1.6.0", "8", team());
    put(app / "Contents" / "MacOS" / "Velnor", "#!/bin/sh\nexit 3\n");
    fs::permissions(app / "Contents" / "MacOS" / "Velnor", static_cast<fs::perms>(0755));
    const fs::path repacked = folder / "Velnor-1.6.0.zip";
    UpdateProcess::run(processes, VELNOR_ARCHIVE_TOOL, {"zip", repacked.string(), top.string()}, 600);
    server.script("GET", "/downloads/Velnor-1.6.0.zip", Answer::fileAt(repacked));
    // The digest belongs to the altered archive, so the first check passes and the signature has
    // to catch the change. The new version also keeps the rejection of 1.5.0 from hiding this
    // offer.
    offer("1.6.0", 8, crypto::sha256Hex(readFile(repacked)));
    busy = true;
    check(*controller);
    busy = false;
    install(*controller);
    const std::string refusal = controller->message().get().value_or("");
    // Finding the text at position 0 means that the message starts with it. The error code that
    // follows is left open.
    EXPECT_EQ(refusal.rfind("Подпись обновления не прошла проверку: код ", 0), 0u) << refusal;
    EXPECT_EQ(reports.back(), "update_failed signature 1.6.0 (8)");

    EXPECT_NE(runningInfo().find("1.4.0"), std::string::npos) << "nothing installed";
    EXPECT_FALSE(fs::exists(folder / "updates" / "previous"));
    EXPECT_FALSE(controller->staged().get());
}

// Notes the bundle instead of starting it. The rollback tests wait for this call as the sign that
// the swap is over, because the controller asks for a relaunch after the new copy is in place.
class RecordingRelauncher final : public AppRelaunching {
public:
    std::vector<fs::path> bundles;
    void relaunch(const fs::path& bundle) override { bundles.push_back(bundle); }
};

// The running 1.4.0 installed in the home's Applications folder, where it may replace itself.
class UpdateRollbackEndToEndTest : public UpdateEndToEndTest {
protected:
    UpdateRollbackEndToEndTest() {
        // The recursive copy creates the bundle's own folder but not the folders above it, so
        // those are made first.
        fs::create_directories(installed.parent_path());
        fs::copy(running, installed, fs::copy_options::recursive);
    }

    std::unique_ptr<UpdateController> makeInstalledController() {
        // Runs after the signature checker was built over `running`, so the checker keeps
        // referring to that bundle. `installed` starts as an exact copy of it, with the same
        // signature.
        return makeController([this](UpdateController::Dependencies& deps) {
            deps.currentBundle = installed;
            deps.homeDirectory = folder / "home";
            deps.relauncher = relauncher;
        });
    }
    std::string installedVersion() const {
        return nlohmann::json::parse(readFile(installed / "Contents" / "Info.json"))
            .at("CFBundleShortVersionString");
    }

    const fs::path installed = folder / "home" / "Applications" / "Velnor.app";
    std::shared_ptr<RecordingRelauncher> relauncher = std::make_shared<RecordingRelauncher>();
};

TEST_F(UpdateRollbackEndToEndTest, TheUserRollsBackToTheVersionTheServerNames) {
    const std::string digest = publish("1.3.0", "5", team());
    // Written out here because `offer` has no rollback entry. The latest version equals the
    // running one, so there is nothing to update to, and the blocked list makes going back the
    // only move.
    nlohmann::json feed = {{"platform", "mac"},
                           {"latest", "1.4.0"},
                           {"build", 6},
                           {"blocked", {"1.4.0"}},
                           {"rollback",
                            {{"version", "1.3.0"},
                             {"build", 5},
                             {"url", server.urlFor("/downloads/Velnor-1.3.0.zip")},
                             {"sha256", digest}}},
                           {"source", "db"}};
    server.setVersionFeed(feed.dump());
    auto controller = makeInstalledController();
    check(*controller);
    // No kept copy exists on disk in this test, so the option has to be the download named by the
    // feed.
    ASSERT_TRUE(controller->rollbackOption().is<RollbackOption::Remote>());
    EXPECT_TRUE(controller->rollbackRecommended());
    EXPECT_EQ(downloadsOf("1.3.0"), 0u) << "nothing is fetched before the user asks";

    spawn(scheduler, controller->rollback(false));
    // The task is spawned without a flag for its end; the relaunch request serves as one.
    runUntil([&] { return !relauncher->bundles.empty(); });
    EXPECT_EQ(relauncher->bundles, std::vector<fs::path>{installed});
    EXPECT_EQ(installedVersion(), "1.3.0");
    EXPECT_EQ(downloadsOf("1.3.0"), 1u);
    EXPECT_FALSE(controller->staged().get());
    EXPECT_FALSE(fs::exists(folder / "updates" / "previous")) << "the version left is not kept";
    EXPECT_TRUE(!fs::exists(folder / "updates" / "staged") || fs::is_empty(folder / "updates" / "staged"));
    EXPECT_EQ(UpdateHealthSignalStore(defaults).pending().rolledBackFrom, "1.4.0 (6)");
    // The feed still names 1.4.0 as the latest version, so the version just left is recorded as
    // declined to keep it from being offered straight back.
    EXPECT_EQ(defaults.stringForKey("updates.declinedVersion"), "1.4.0 (6)");
    EXPECT_TRUE(reports.empty());
}

TEST_F(UpdateRollbackEndToEndTest, ABlockedVersionRollsBackToTheKeptCopyAtTheFirstQuietMoment) {
    bundle(folder / "updates" / "previous", "1.3.0", "5", team());
    put(folder / "updates" / "previous" / "previous.json", R"({"version":"1.3.0","build":5})");
    // Version 1.5.0 is never published here and its digest is made up, so the rollback can only
    // succeed from the kept copy.
    offer("1.5.0", 7, std::string(64, 'c'), {"1.4.0"});
    auto controller = makeInstalledController();
    bool recording = true;
    controller->isBusy = [&] { return recording; };
    check(*controller);
    controller->evaluateAutoRollback();
    // Gives a rollback started by mistake the chance to run, so that the unchanged version below
    // means something.
    scheduler.runUntilIdle();
    EXPECT_EQ(installedVersion(), "1.4.0") << "not while recording";

    recording = false;
    controller->evaluateAutoRollback();
    runUntil([&] { return !relauncher->bundles.empty(); });
    EXPECT_EQ(installedVersion(), "1.3.0");
    // The kept copy has become the installed one, and the blocked version it replaced is not
    // stored in its place.
    EXPECT_FALSE(fs::exists(folder / "updates" / "previous"));
    EXPECT_EQ(UpdateHealthSignalStore(defaults).pending().rolledBackFrom, "1.4.0 (6)");
    EXPECT_EQ(UpdateHealthSignalStore(defaults).peekJustInstalled(),
              (UpdateHealthSignalStore::JustInstalled{"1.3.0", false, true}));
}

} // namespace
} // namespace velnor

/*
 * Runs a real UpdateController against scripted services: a test sets their answers, drives the
 * scheduler, then reads counters and recorded strings. One archive text ties the fakes together:
 * its digest goes into the feed, the downloader writes it to disk, and the extractor turns it into
 * a bundle's Info.json. The fakes are shared with the controller, so changing a field takes effect
 * on a controller already built. Both of its queues are the one ManualScheduler, so posted work
 * and timers move as the scheduler is driven.
 */
#pragma once

// The update controller on mock time with scripted services: a feed, a downloader whose archives name
// the bundle they unpack to, signatures, banners and reports, over a temporary updates folder.

#include "Diagnostics/ClientDiagnostics.hpp"
#include "Platform/AppRelaunching.hpp"
#include "Platform/HttpTransport.hpp"
#include "Services/Delivery/UpdateHealthSignalStore.hpp"
#include "Services/Server/DiagnosticsSending.hpp"
#include "Services/Server/UpdateFeed.hpp"
#include "Services/Server/UpdateFeedFetching.hpp"
#include "Support/Async.hpp"
#include "Support/Crypto.hpp"
#include "Support/Fixtures/CaptureLogs.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/UserDefaults.hpp"
#include "Updates/UpdateArchiveExtracting.hpp"
#include "Updates/UpdateController.hpp"
#include "Updates/UpdateDownloading.hpp"
#include "Updates/UpdateFileSystem.hpp"
#include "Updates/UpdateInstallError.hpp"
#include "Updates/UpdateNotifying.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velnor::updatetest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = UpdateInstallError::Kind;
using PhaseKind = UpdateController::Phase::Kind;

// Answers the scripted feed or error; `hang` never answers (until cancelled).
class ScriptedFeed final : public UpdateFeedFetching {
public:
    // Must hold a value unless `hang` or `error` is set, because the fetch dereferences it
    // unchecked.
    std::optional<UpdateFeed> feed;
    std::exception_ptr error;
    bool hang = false;
    int fetches = 0;

    Task<UpdateFeed> fetchVersionFeed(std::string) override {
        ++fetches;
        // Tested before `error`, so with both set the fetch hangs; a caller gets past it by its
        // own time-out.
        if (hang)
            co_await sleepFor(std::chrono::hours(1000));
        if (error)
            std::rethrow_exception(error);
        co_return *feed;
    }
};

// "Downloads" an archive whose bytes name the bundle version the extractor makes of it.
class ScriptedDownloader final : public UpdateDownloading {
public:
    explicit ScriptedDownloader(fs::path folder)
        : folder_(std::move(folder)) {}
    // A URL missing here makes at() throw std::out_of_range out of the download.
    std::map<std::string, std::string> archives; // URL -> bytes
    std::exception_ptr error;
    int downloads = 0;

    Task<fs::path> download(Url url) override {
        ++downloads;
        if (error)
            std::rethrow_exception(error);
        // The running count keeps names apart: archive-1.zip, then archive-2.zip, so a second
        // download leaves the first file alone.
        const fs::path file = folder_ / ("archive-" + std::to_string(downloads) + ".zip");
        put(file, archives.at(url.toString()));
        co_return file;
    }

private:
    fs::path folder_;
};

// Makes "Velnor.app" whose version and build are the archive's text "version build".
class VersionExtractor final : public UpdateArchiveExtracting {
public:
    fs::path extractApp(const fs::path& archive, const fs::path& destination) override {
        std::string text;
        {
            std::ifstream in(archive);
            std::getline(in, text);
        }
        // The text "1.5.0 7" has its blank at 5, giving version "1.5.0" and build "7". Without a
        // blank, find() yields npos and npos + 1 wraps to 0, so both fields would get the whole
        // text.
        const auto blank = text.find(' ');
        const fs::path bundle = destination / "Velnor.app";
        put(bundle / "Contents" / "Info.json", R"({"CFBundleShortVersionString":")" + text.substr(0, blank) +
                                                   R"(","CFBundleVersion":")" + text.substr(blank + 1) +
                                                   R"("})");
        return bundle;
    }
};

// A scripted error wins over the verdict, and a failing check is counted too. Both arguments are
// ignored, so the outcome depends on nothing on disk.
class ScriptedSignature final : public UpdateSigningChecking {
public:
    UpdateSigningVerdict verdict = UpdateSigningVerdict::keepsPermissions;
    std::exception_ptr error;
    int checks = 0;
    UpdateSigningVerdict check(const fs::path&, const std::string&) override {
        ++checks;
        if (error)
            std::rethrow_exception(error);
        return verdict;
    }
};

class RecordingNotifier final : public UpdateNotifying {
public:
    std::vector<std::string> banners;
    void updateAvailable(const UpdateOffer& offer) override {
        banners.push_back("available " + offer.version.headerValue());
    }
    void currentVersionBlocked(const std::string& current, const std::optional<std::string>& rollbackTo,
                               bool permissionsReset) override {
        // A missing rollback version is written as "-", so a block of 1.4.0 without one and with
        // reset permissions reads "blocked 1.4.0 -> - reset".
        banners.push_back("blocked " + current + " -> " + rollbackTo.value_or("-") +
                          (permissionsReset ? " reset" : ""));
    }
    bool updateInstalled(const std::string& version, bool) override {
        banners.push_back("installed " + version);
        return true;
    }
    bool versionRolledBack(const std::string& version, bool) override {
        banners.push_back("rolledBack " + version);
        return true;
    }
    void withdrawUpdateBanner(const std::string& reason) override { banners.push_back("withdraw " + reason); }
};

class RecordingRelauncher final : public AppRelaunching {
public:
    std::vector<fs::path> relaunched;
    // Returns after noting the bundle, so the test process lives on and can examine the state
    // after the swap.
    void relaunch(const fs::path& bundle) override { relaunched.push_back(bundle); }
};

class RecordingSender final : public DiagnosticsSending {
public:
    struct Sent {
        std::string kind, event;
        std::optional<std::string> message, context;
    };
    std::vector<Sent> sent;
    Task<DiagnosticsResponse> sendDiagnostics(std::string kind, std::string event,
                                              std::optional<std::string> message,
                                              std::optional<std::string> context,
                                              std::optional<std::vector<std::uint8_t>>,
                                              std::optional<std::string>) override {
        sent.push_back({std::move(kind), std::move(event), std::move(message), std::move(context)});
        co_return DiagnosticsResponse{"ok", 1};
    }
};

const std::string server = "https://velnor.example.com";

inline std::string descriptionOf(const std::exception_ptr& error) {
    try {
        // The pointer must not be null, as std::rethrow_exception requires. Anything not derived
        // from Error falls to the second handler and comes out as "?".
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.description();
    } catch (...) {
    }
    return "?";
}

// Gives the form VersionExtractor splits, such as "1.5.0 7". Digest and download must be built
// from the same text, or the archive will not match the feed.
inline std::string archiveText(const std::string& version, std::int64_t build) {
    return version + " " + std::to_string(build);
}

class UpdateControllerTest : public ::testing::Test {
protected:
    // The controller member is already built when this body runs. It shares the feed and
    // downloader, so filling them here still reaches it.
    UpdateControllerTest() {
        downloader->archives[server + "/v/1.5.0.zip"] = archiveText("1.5.0", 7);
        feed->feed = managedFeed("1.5.0", 7, archiveText("1.5.0", 7));
    }

    // A feed that offers `latest` to everyone, with the digest of `archive`.
    static UpdateFeed managedFeed(const std::string& latest, std::int64_t build, const std::string& archive) {
        UpdateFeed f;
        f.latest = latest;
        f.build = build;
        f.url = server + "/v/" + latest + ".zip";
        f.sha256 = crypto::sha256Hex(archive);
        f.rollout = UpdateFeed::Rollout{latest, 100};
        f.source = "db";
        return f;
    }

    // Makes a new set per call around the same fakes, folder and defaults. Tests alter the copy
    // and build another controller from it, which then finds what the previous one left on disk
    // and in the defaults.
    UpdateController::Dependencies dependencies() {
        UpdateController::Dependencies deps;
        deps.mainQueue = &scheduler;
        deps.blockingQueue = &scheduler;
        deps.feed = feed;
        deps.downloader = downloader;
        deps.extractor = std::make_shared<VersionExtractor>();
        deps.signature = signature;
        deps.paths = UpdatePaths{temp.path() / "updates"};
        deps.health = std::make_shared<UpdateHealthSignalStore>(defaults);
        deps.defaults = defaults;
        deps.current = AppVersionInfo{"1.4.0", 6};
        deps.serverURL = [] { return std::optional<std::string>(server); };
        deps.now = [this] { return scheduler.now(); };
        deps.diagnosticsSender = sender;
        deps.diagnosticsAllowed = [this] { return diagnosticsOn; };
        deps.reportError = [this](ClientErrorCode code, const std::string&,
                                  const UpdateController::ReportContext& c) {
            if (!diagnosticsOn)
                return false;
            reports.push_back(std::string(toString(code)) + " " + c.at("stage") + " " + c.at("version"));
            return true;
        };
        deps.pinsToServer = true;
        deps.homeDirectory = temp.path() / "home";
        deps.currentBundle = temp.path() / "home" / "Applications" / "Velnor.app";
        deps.relauncher = relauncher;
        // The quitting main thread's wait, on mock time: what is ready runs, then time moves on.
        deps.waitAtQuit = [this](Duration timeout, const std::function<bool()>& delivered) {
            const MonotonicTime deadline = scheduler.monotonicNow() + timeout;
            // Work that is ready runs before any time passes, so an answer already available costs
            // no mock time.
            scheduler.runUntilIdle();
            // The last step is cut to the time left, so the wait ends exactly at the deadline: a
            // 5s time-out takes at most fifty steps of 100ms and does not overshoot.
            while (!delivered() && scheduler.monotonicNow() < deadline)
                scheduler.advance(std::min<Duration>(100ms, deadline - scheduler.monotonicNow()));
        };
        return deps;
    }

    std::unique_ptr<UpdateController>
    makeController(std::optional<UpdateController::Dependencies> deps = {}) {
        auto made = std::make_unique<UpdateController>(deps ? std::move(*deps) : dependencies());
        made->notifier = &notifier;
        made->isBusy = [this] { return busy; };
        return made;
    }

    void runCheck(UpdateController& c) {
        // Runs what is ready without advancing time, so a check with a hanging feed is still
        // unfinished on return.
        spawn(scheduler, c.check());
        scheduler.runUntilIdle();
    }

    UpdateOffer offer(bool mandatory = false, std::int64_t build = 7) {
        // Only the version follows `build`; the digest remains that of the build 7 archive.
        return UpdateOffer{AppVersionInfo{"1.5.0", build}, *Url::parse(server + "/v/1.5.0.zip"),
                           crypto::sha256Hex(archiveText("1.5.0", 7)), "", mandatory};
    }

    CaptureLogs logs;
    ManualScheduler scheduler;
    TempFolder temp;
    UserDefaults defaults{"update-controller-tests", std::make_shared<InMemoryDefaultsStore>()};
    std::shared_ptr<ScriptedFeed> feed = std::make_shared<ScriptedFeed>();
    std::shared_ptr<ScriptedDownloader> downloader =
        std::make_shared<ScriptedDownloader>(temp.path() / "downloads");
    std::shared_ptr<ScriptedSignature> signature = std::make_shared<ScriptedSignature>();
    std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
    std::shared_ptr<RecordingRelauncher> relauncher = std::make_shared<RecordingRelauncher>();
    RecordingNotifier notifier;
    bool busy = false;
    bool diagnosticsOn = true;
    std::vector<std::string> reports;
    // Declared last because its initializer calls makeController() and dependencies(), which use
    // the members above; it is also destroyed first, while they still exist.
    std::unique_ptr<UpdateController> controller = makeController();
};

} // namespace velnor::updatetest

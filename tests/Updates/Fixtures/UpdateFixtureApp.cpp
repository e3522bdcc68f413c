// The application as a real process for the update tests: the composition root's graph and the delegate
// on the simulated Mac, with the real crash reporter, update controller, transport, archive tool, code
// signatures, bundle swapper and relauncher, in mock time that starts at the real time and runs as fast
// as the work allows (it stands still while a request is out, so no time-out passes for a slow answer).
// Its bundle, and so its version and server, come from the launcher in the bundle, which names the bundle
// in VELNOR_BUNDLE_DIR; the relauncher starts the next copy through the same launcher.
//
//   velnor-update-fixture [--crash-after-launch-check]
//
// --crash-after-launch-check  aborts as soon as the launch check (crash reporter, crash-loop guard) is
//                             done, leaving the session marker of an unclean end
//
// Environment (what the test steers):
//   HOME                               the sandbox home; the installed copy is ~/Applications/Velnor.app
//   VELNOR_FIXTURE_LOG                 the file each process appends its events to, a line at a time
//   VELNOR_FIXTURE_TLS_AUTHORITY       the test server's certificate authority (PEM file)
//   VELNOR_FIXTURE_SIGNING_ROOT        the root the release signer chains to (PEM file)
//   VELNOR_FIXTURE_QUIET_AFTER_STAGING seconds: once an update is staged, the clock moves on by this much
//                                      and the screen locks
//
// Events: "start <version> pid=<pid> previous=<none|gone|running>" (the process that logged the last
// start before it), "just-installed <version> rollback=<0|1>" (found at launch), "just-installed cleared",
// "assessment <status>", "staged <version>", "quiet <seconds>", "banner <title> | <body>",
// "alive <minutes>" (each minute of mock time), "crash", "exit <version> pid=<pid>" (at the end of the
// normal way out), "gave up" (ran out of mock time).

#include "App/AppEnvironment.hpp"
#include "App/Shell/AppDelegate.hpp"
#include "App/Shell/UpdateCrashWiring.hpp"
#include "App/SimulatedMac.hpp"
#include "Platform/Host/ManifestCodeSignatures.hpp"
#include "Platform/Host/XdgSystemFolders.hpp"
#include "Platform/Sim/SimulatedNotificationCenter.hpp"
#include "Services/Delivery/UpdateHealthSignalStore.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Support/Async.hpp"
#include "Updates/UpdateController.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace velnor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr Duration step = 20ms;
// A process the test forgot ends by itself.
constexpr Duration mockLifetime = 30min;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One line per write, appended: processes that follow each other share the file.
class EventLog {
public:
    explicit EventLog(const std::string& path)
        : path_(path) {}

    void line(const std::string& text) const {
        if (path_.empty())
            return;
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        const std::string withEnd = text + "\n";
        [[maybe_unused]] const auto written = ::write(fd, withEnd.data(), withEnd.size());
        ::close(fd);
    }

    // Whether the process that logged the last start is still there ("none" before the first). An exited
    // process its parent has not reaped yet counts as gone.
    std::string previousProcess() const {
        std::istringstream lines(readText(path_));
        std::string text;
        std::string pid;
        while (std::getline(lines, text)) {
            const auto at = text.find(" pid=");
            if (text.starts_with("start ") && at != std::string::npos)
                pid = text.substr(at + 5, text.find(' ', at + 5) - at - 5);
        }
        if (pid.empty())
            return "none";
        std::string stat = readText("/proc/" + pid + "/stat");
        const auto end = stat.rfind(") ");
        if (stat.empty() || end == std::string::npos || stat.compare(end + 2, 1, "Z") == 0)
            return "gone";
        return "running";
    }

private:
    std::string path_;
};

// Passes every request to the real transport and knows whether one is out.
class WatchedTransport final : public HttpTransport {
public:
    explicit WatchedTransport(HttpTransport& inner)
        : inner_(inner) {}

    Task<HttpResponse> send(HttpRequest request) override {
        Out out(outstanding_);
        HttpResponse response = co_await inner_.send(std::move(request));
        co_return response;
    }
    Task<HttpDownloadResponse> download(HttpDownloadRequest request) override {
        Out out(outstanding_);
        HttpDownloadResponse response = co_await inner_.download(std::move(request));
        co_return response;
    }
    bool isBusy() const { return outstanding_.load() > 0; }

private:
    struct Out {
        explicit Out(std::atomic<int>& count)
            : count_(count) {
            ++count_;
        }
        ~Out() { --count_; }
        Out(const Out&) = delete;
        Out& operator=(const Out&) = delete;
        std::atomic<int>& count_;
    };

    HttpTransport& inner_;
    std::atomic<int> outstanding_{0};
};

class FixtureApp {
public:
    FixtureApp(const fs::path& home, bool crashAfterLaunchCheck)
        : log_(environment("VELNOR_FIXTURE_LOG"))
        , folders_(home, {{"TMPDIR", (home / "tmp").string()}}, "tester", "Test User")
        , mac_(folders_, home, transportOptions())
        , transport_(mac_.http)
        , crashAfterLaunchCheck_(crashAfterLaunchCheck) {
        fs::create_directories(home / "tmp");
        mac_.clock.setNow(std::chrono::system_clock::now());
        mac_.transport = &transport_;
        mac_.bundle = BundleInfo::main();
        version_ = mac_.bundle.string(InfoKey::shortVersion).value_or("?");
        const std::string root = readText(environment("VELNOR_FIXTURE_SIGNING_ROOT"));
        signatures_.emplace(mac_.bundle.bundlePath(),
                            root.empty() ? std::nullopt : std::optional<std::string>(root));
        if (const std::string quiet = environment("VELNOR_FIXTURE_QUIET_AFTER_STAGING"); !quiet.empty())
            quietAfterStaging_ = std::chrono::seconds(std::stoll(quiet));
    }

    int run() {
        log_.line("start " + version_ + " pid=" + std::to_string(::getpid()) +
                  " previous=" + log_.previousProcess());
        AppPlatform platform = mac_.platform();
        // The host's: a waiting shell starts the next copy, the bundles' sealed signatures.
        platform.relauncher = nullptr;
        platform.codeSignatures = &*signatures_;
        environment_ = new AppEnvironment(platform, mac_.clock, AppEnvironment::Options{});

        AppDelegateOptions options;
        options.exitEventLoop = [this] { exitRequested_ = true; };
        options.drawsSetupWizard = false;
        options.launchStep = [this](std::string_view name) {
            // The step after the crash reporting: the launch check has run and not ended the launch.
            if (crashAfterLaunchCheck_ && name == "observeAuthorizationNotices")
                crash();
            return false;
        };
        AppDelegate& delegate = environment_->makeDelegate(std::move(options));
        delegate_ = &delegate;
        // Paired and set up, as a copy in use is.
        SettingsManager& settings = delegate.settings();
        auto stored = spawn(mac_.clock, settings.storeDeviceToken("device-token"));
        if (!until([&] { return stored.isDone(); }, 10s))
            return 3;
        settings.userName().set("Анна");
        settings.setupCompleted().set(true);

        const UpdateHealthSignalStore health(environment_->standardDefaults());
        if (const auto facts = health.peekJustInstalled()) {
            log_.line("just-installed " + facts->version + " rollback=" + (facts->isRollback ? "1" : "0"));
            justInstalledPending_ = true;
        }
        delegate.applicationDidFinishLaunching();
        const bool ended = until([this] { return exitRequested_; }, mockLifetime);

        // The way out of the application's own entry point.
        environment_->standardDefaults().flush();
        environment_->closeBackgroundQueues(5s);
        VelLog::flush(2s);
        if (!ended) {
            log_.line("gave up");
            return 4;
        }
        log_.line("exit " + version_ + " pid=" + std::to_string(::getpid()));
        return 0;
    }

private:
    static CurlHttpTransport::Options transportOptions() {
        CurlHttpTransport::Options options;
        if (const std::string authority = environment("VELNOR_FIXTURE_TLS_AUTHORITY"); !authority.empty())
            options.extraTrustedAuthority = authority;
        return options;
    }

    [[noreturn]] void crash() {
        log_.line("crash");
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        std::abort();
    }

    // Mock time in small steps; it stands still while a request is out.
    bool until(const std::function<bool()>& done, Duration limit) {
        while (!done() && elapsed_ < limit) {
            if (!transport_.isBusy()) {
                mac_.clock.advance(step);
                elapsed_ += step;
            }
            mac_.clock.runUntil(done, 2ms);
            watch();
        }
        return done();
    }

    void watch() {
        if (elapsed_ >= nextAlive_) {
            log_.line("alive " + std::to_string(nextAlive_ / 1min));
            nextAlive_ += 1min;
        }
        if (sim::SimulatedNotificationCenter* centre = environment_->desktopNotificationCenter()) {
            const auto added = centre->addLog();
            for (std::size_t i = bannersSeen_; i < added.size(); ++i)
                log_.line("banner " + added[i].content.title + " | " + added[i].content.body);
            bannersSeen_ = added.size();
        }
        if (justInstalledPending_ &&
            !UpdateHealthSignalStore(environment_->standardDefaults()).peekJustInstalled()) {
            justInstalledPending_ = false;
            log_.line("just-installed cleared");
        }
        if (!delegate_ || delegate_->phase() != AppDelegate::Phase::launched)
            return;
        UpdateController* controller = delegate_->updateCrash().updateController();
        if (!controller)
            return;
        const auto assessment = controller->assessment().get();
        const std::string status = assessment ? UpdateController::describe(assessment->status) : "none";
        if (status != lastStatus_) {
            lastStatus_ = status;
            log_.line("assessment " + status);
        }
        const auto staged = controller->staged().get();
        if (staged && !staged->isRollback && !quietGiven_) {
            quietGiven_ = true;
            log_.line("staged " + staged->target.version);
            if (quietAfterStaging_) {
                log_.line("quiet " + std::to_string(quietAfterStaging_->count()));
                mac_.clock.setNow(mac_.clock.now() + *quietAfterStaging_);
                mac_.session.setScreenLocked(true);
            }
        }
    }

    EventLog log_;
    XdgSystemFolders folders_;
    SimulatedMac mac_;
    Executor::RunningScope onMain_{&mac_.clock};
    WatchedTransport transport_;
    std::optional<ManifestCodeSignatures> signatures_;
    bool crashAfterLaunchCheck_;
    std::string version_;
    std::optional<std::chrono::seconds> quietAfterStaging_;
    // Never destroyed, as the application's is not: queues may still use it while the process exits.
    AppEnvironment* environment_ = nullptr;
    AppDelegate* delegate_ = nullptr;
    bool exitRequested_ = false;
    Duration elapsed_{};
    Duration nextAlive_ = 1min;
    std::size_t bannersSeen_ = 0;
    bool justInstalledPending_ = false;
    std::string lastStatus_;
    bool quietGiven_ = false;
};

} // namespace

int main(int argc, char** argv) {
    bool crashAfterLaunchCheck = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--crash-after-launch-check")
            crashAfterLaunchCheck = true;
        else
            return 2;
    }
    const std::string home = environment("HOME");
    if (home.empty())
        return 2;
    // Kept to the end of the process, as the application's graph is.
    static FixtureApp* const app = new FixtureApp(home, crashAfterLaunchCheck);
    return app->run();
}

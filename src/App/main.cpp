// The process entry point: one instance per user session, then the object graph, the delegate and the
// event loop. The only place that asks whether a test host runs the process.

#include "App/AppEnvironment.hpp"
#include "App/HostPlatform.hpp"
#include "App/Shell/AppDelegate.hpp"
#include "App/Shell/DialogAlertPresenter.hpp"
#include "App/Shell/QuitGate.hpp"
#include "App/Shell/QuitRequests.hpp"
#include "App/SingleInstance.hpp"
#include "App/TestHost.hpp"
#include "Diagnostics/SessionMarker.hpp"
#include "Platform/Host/HostCurrentAppleEvent.hpp"
#include "Platform/Host/HostRunningInstances.hpp"
#include "Platform/Host/LinuxCrashCapture.hpp"
#include "Platform/Host/XdgSystemFolders.hpp"
#include "Platform/Qt/QtDesktop.hpp"
#include "Platform/Qt/QtDialogs.hpp"
#include "Platform/Qt/QtLocalKeyEvents.hpp"
#include "Platform/Qt/QtPasteboard.hpp"
#include "Platform/Qt/QtStatusItem.hpp"
#include "Platform/Qt/QtWindowHost.hpp"
#include "Platform/StatusItem.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Settings/AppConstants.hpp"
#include "Support/MainQueue.hpp"
#include "Support/NotificationCenter.hpp"
#include "Support/SystemLog.hpp"
#include "Views/LaunchAtLoginSection.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <thread>
#include <unistd.h>

namespace {

using namespace velnor;

constexpr auto kFinalLogFlush = std::chrono::seconds(2);
constexpr auto kBackgroundQueuesEnd = std::chrono::seconds(5);

// The write end of the signal pipe; the handler may touch nothing else.
std::atomic<int> gSignalPipe{-1};

extern "C" void onTerminationSignal(int signal) {
    int saved = errno;
    int fd = gSignalPipe.load();
    if (fd >= 0) {
        auto byte = static_cast<unsigned char>(signal);
        [[maybe_unused]] auto written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

// Turns SIGTERM and SIGINT into a call on an ordinary thread (the self-pipe pattern), where the
// main queue can be asked to stop. Restores the default handlers when it goes away.
class TerminationSignals {
public:
    explicit TerminationSignals(std::function<void(int)> onSignal)
        : onSignal_(std::move(onSignal)) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            SystemLog("com.velnor.app", "main").error("cannot watch termination signals (errno %d)", errno);
            return;
        }
        readFd_ = fds[0];
        writeFd_ = fds[1];
        ::fcntl(writeFd_, F_SETFL, O_NONBLOCK);
        gSignalPipe.store(writeFd_);
        struct sigaction action {};
        action.sa_handler = onTerminationSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGINT, &action, nullptr);
        thread_ = std::thread([this] { watch(); });
    }

    ~TerminationSignals() {
        if (readFd_ < 0)
            return;
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        gSignalPipe.store(-1);
        unsigned char quit = 0;
        [[maybe_unused]] auto written = ::write(writeFd_, &quit, 1);
        thread_.join();
        ::close(readFd_);
        ::close(writeFd_);
    }

    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

private:
    void watch() {
        while (true) {
            unsigned char byte = 0;
            ssize_t n = ::read(readFd_, &byte, 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || byte == 0)
                return;
            onSignal_(byte);
        }
    }

    std::function<void(int)> onSignal_;
    int readFd_ = -1;
    int writeFd_ = -1;
    std::thread thread_;
};

} // namespace

#if defined(__SANITIZE_ADDRESS__)
// The desktop's bus library keeps one buffer to the end of the process (reached through Qt's tray); the
// sanitised builds' leak check is about our code.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}
#endif

int main(int argc, char** argv) {
    systemLogLine("Velnor main: starting");

    const bool runningTests = isRunningTestsProcess();
    // Never destroyed, like the platform and the graph below: work that finishes on a background queue
    // while the process exits still posts its continuation here (where it is never run).
    static MainQueue* const mainQueueInstance = new MainQueue;
    MainQueue& mainQueue = *mainQueueInstance;
    // Never destroyed, nor is the graph built on it: the queues of the log writer and the server client
    // and the volume probes may still use them while the process exits.
    static HostPlatform* const host = new HostPlatform(mainQueue);

    // A crash from here on leaves its record in the data folder for the next start.
    {
        const BundleInfo& bundle = host->platform().bundle;
        LinuxCrashCapture::install(SessionMarker::standardDirectory(host->folders(), runningTests,
                                                                    AppConstants::dataFolderName(bundle),
                                                                    testRunComponent()),
                                   bundle.string(InfoKey::shortVersion).value_or("?"),
                                   bundle.string(InfoKey::bundleVersion).value_or("?"));
    }

    std::unique_ptr<HostRunningInstances> instances;
    if (!runningTests && std::getenv("VELNOR_ALLOW_MULTIPLE_INSTANCES") == nullptr) {
        auto bundleID = host->platform().bundle.bundleIdentifier();
        if (bundleID) {
            try {
                instances = std::make_unique<HostRunningInstances>(host->folders().runtime());
            } catch (const std::exception& error) {
                SystemLog("com.velnor.app", "SingleInstance")
                    .error("no runtime folder for the single-instance check: %{public}s", error.what());
            }
        }
        if (instances) {
            SingleInstance::LaunchContext context;
            context.bundleIdentifier = bundleID;
            context.ownPID = static_cast<std::int32_t>(::getpid());
            if (SingleInstance::enforce(*instances, context).exitNow)
                std::exit(0);
        }
    }

    // With a display the desktop's event loop is the main queue's; without one the application runs
    // without a screen and only logs. A test host never draws.
    std::unique_ptr<QtDesktop> desktop;
    if (!runningTests)
        desktop = QtDesktop::open(argc, argv);
    // Every shell window is drawn from the moment it is shown.
    std::unique_ptr<QtWindowHost> windows;
    if (desktop) {
        windows = std::make_unique<QtWindowHost>(mainQueue);
        // What the settings read again when the user comes back from another application.
        windows->setOnBecameActive([] {
            NotificationCenter::defaultCenter().post(
                std::string(LaunchAtLoginSection::didBecomeActiveNotification));
        });
    }
    if (desktop)
        systemLogLine("Velnor main: drawing with Qt on " + desktop->platformName());
    else
        systemLogLine("Velnor main: no display — running without a screen");

    // Built on the main queue, as everything long-lived is; a test host gets no delegate. With a
    // display the shell's alerts are the desktop's.
    static AppEnvironment* environment = nullptr;
    AppDelegate* delegate = nullptr;
    auto dialogs = std::make_shared<QtDialogs>();
    // One clipboard for the shell and dictation's pastes.
    std::shared_ptr<QtPasteboard> pasteboard;
    if (desktop) {
        pasteboard = std::make_shared<QtPasteboard>();
        host->setPasteboard(pasteboard.get());
    }
    {
        Executor::RunningScope onMain(&mainQueue);
        environment = new AppEnvironment(host->platform(), mainQueue, {runningTests, testRunComponent()});
        AppDelegateOptions options;
        if (desktop) {
            options.alerts = std::make_shared<DialogAlertPresenter>(*dialogs);
            options.dialogs = dialogs;
            options.pasteboard = pasteboard;
            options.localKeyEvents = std::make_shared<QtLocalKeyEvents>();
        }
        options.exitEventLoop = [&mainQueue] { mainQueue.stop(); };
        // Without a display the wizard runs unseen.
        options.drawsSetupWizard = desktop != nullptr;
        if (!runningTests)
            delegate = &environment->makeDelegate(std::move(options));
    }
    if (!delegate)
        systemLogLine("Velnor main: test host — AppDelegate not started");

    // Claimed before the delegate existed; requests that came in meanwhile are delivered now.
    if (instances && delegate)
        instances->onActivateRequest(mainQueue, [delegate] { delegate->activate(); });

    // A SIGTERM is the system's own quit (shutdown, log-out, a service manager's stop): while the
    // delegate handles it, the current event carries the log-out reason, so a recording is stopped
    // without asking.
    QuitRequests quits({.mainQueue = mainQueue,
                        .delegate = delegate,
                        .stopEventLoop = [&mainQueue] { mainQueue.stop(); },
                        .asSystemQuit =
                            [](const std::function<void()>& handle) {
                                HostCurrentAppleEvent::SystemQuitScope systemQuit(host->appleEvent(),
                                                                                  QuitReason::reallyLogOut);
                                handle();
                            }});
    TerminationSignals signals([&quits](int signal) {
        quits.request(signal == SIGTERM ? QuitRequests::Source::system : QuitRequests::Source::user);
    });

    // The launch makes the status item and its menu; with a display they are drawn from then on.
    std::unique_ptr<QtStatusItem> shownStatusItem;
    if (delegate)
        mainQueue.post([&, delegate] {
            delegate->applicationDidFinishLaunching();
            StatusItem* statusItem = delegate->statusItem();
            if (desktop && statusItem)
                shownStatusItem = std::make_unique<QtStatusItem>(*statusItem, mainQueue);
            // What the launch benchmark times the launch to.
            systemLogLine(shownStatusItem ? "Velnor main: launched, status item shown"
                                          : "Velnor main: launched");
        });

    systemLogLine("Velnor main: calling app.run()");
    if (desktop)
        desktop->run(mainQueue, [&quits] { quits.request(QuitRequests::Source::user); });
    else
        mainQueue.run();
    shownStatusItem.reset();
    // The settings changed last and what was logged on the way out must reach their files.
    environment->standardDefaults().flush();
    // The exit clean-up below takes down OpenSSL's tables, which a token lookup or a request still
    // running on a background queue uses.
    if (!environment->closeBackgroundQueues(kBackgroundQueuesEnd))
        systemLogLine("Velnor main: a background queue is still busy at exit");
    VelLog::flush(kFinalLogFlush);
    return 0;
}

#include "App/AppEnvironment.hpp"
#include "App/Shell/AppDelegate.hpp"
#include "App/SimulatedMac.hpp"
#include "App/TestHost.hpp"
#include "Platform/Fixtures/AccessibilityBus.hpp"
#include "Platform/Fixtures/FakeNotificationServer.hpp"
#include "Platform/Fixtures/PrivateBus.hpp"
#include "Platform/Fixtures/PulseServer.hpp"
#include "Platform/Fixtures/XServer.hpp"
#include "QtX11/Fixtures/ClipboardClient.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Support/Async.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/Fixtures/TestApp.hpp"
#include "Support/MainQueue.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SystemLog.hpp"
#include "Transcription/SpeechTestSupport.hpp"
#include "test-server/TestServer.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#define XK_MISCELLANY
#define XK_LATIN1
#include <X11/keysym.h>

extern char** environ;

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TestHost, MarkerOrConfigurationVariable) {
    EXPECT_TRUE(isRunningTestsProcess()); // this executable links the marker
    EXPECT_TRUE(detail::testHostCondition(true, nullptr));
    EXPECT_TRUE(detail::testHostCondition(false, "")); // presence is enough
    EXPECT_TRUE(detail::testHostCondition(false, "/tmp/config.xctestconfiguration"));
    EXPECT_FALSE(detail::testHostCondition(false, nullptr));
}

TEST(TestHost, OneRunFolderNamePerProcess) {
    const std::string run = testRunComponent();
    EXPECT_EQ(testRunComponent(), run);
    EXPECT_TRUE(run.starts_with("run-" + std::to_string(::getpid()) + "-")) << run;
}

TEST(AppDelegate, LogsStartActivationAndStop) {
    TestApp app;
    CaptureLogSink sink;
    ScopedDefaultLogSink scoped(sink);
    ManualScheduler scheduler;
    VelLogWriter::Options options;
    options.systemLogSink = &sink;
    VelLogWriter writer(options, scheduler, scheduler);
    VelLog::ScopedWriter installed(writer);
    Executor::RunningScope onMain(&app.mainQueue);
    AppDelegate& delegate = app.environment.makeDelegate();

    delegate.applicationDidFinishLaunching();
    delegate.activate();
    delegate.applicationWillTerminate();
    scheduler.runUntilIdle();

    EXPECT_EQ(sink.texts("AppDelegate"),
              (std::vector<std::string>{"Velnor: launched", "activate: asked to come to the front"}));
    // The launch's components log on their own between the two (the shortcuts' registrations, the
    // login item's default).
    auto records = sink.texts("VelLog");
    std::erase_if(records, [](const std::string& text) {
        return text.starts_with("system.shortcut") || text.starts_with("system.loginItemDefault");
    });
    EXPECT_EQ(records, (std::vector<std::string>{"system.appStart", "system.appStop"}));
}

// The built application, started as a child process with its own environment. Its standard output and
// error are collected through a pipe.
class AppProcess {
public:
    AppProcess(const fs::path& executable, const std::vector<std::string>& environment) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe2");
        readFd_ = fds[0];
        ::fcntl(readFd_, F_SETFL, O_NONBLOCK);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);

        std::vector<char*> envp;
        for (const auto& entry : environment)
            envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        std::string path = executable.string();
        char* argv[] = {path.data(), nullptr};

        int rc = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(readFd_);
            throw std::system_error(rc, std::generic_category(), "posix_spawn " + path);
        }
    }

    ~AppProcess() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        ::close(readFd_);
    }

    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Everything the process has written so far.
    const std::string& output() {
        pump(0ms);
        return output_;
    }

    // Waits until the output contains `text`; false when the process ended or the guard ran out first.
    bool waitForOutput(std::string_view text, std::chrono::milliseconds guard = 60s) {
        auto deadline = std::chrono::steady_clock::now() + guard;
        while (output_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline || (exited() && !pump(0ms)))
                return output_.find(text) != std::string::npos;
            pump(50ms);
        }
        return true;
    }

    // The exit status once the process has ended normally; none when it is still running after the
    // guard or was ended by a signal.
    std::optional<int> waitForExit(std::chrono::milliseconds guard = 60s) {
        auto deadline = std::chrono::steady_clock::now() + guard;
        while (!exited() && std::chrono::steady_clock::now() < deadline)
            pump(50ms);
        pump(0ms);
        if (!status_ || !WIFEXITED(*status_))
            return std::nullopt;
        return WEXITSTATUS(*status_);
    }

    bool exited() {
        if (status_)
            return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_)
            status_ = status;
        return status_.has_value();
    }

    void signal(int number) { ::kill(pid_, number); }

private:
    // Reads what is there, waiting up to `wait` for more. True when something was read.
    bool pump(std::chrono::milliseconds wait) {
        pollfd fd{readFd_, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(wait.count())) <= 0)
            return false;
        bool any = false;
        char buffer[4096];
        while (true) {
            ssize_t n = ::read(readFd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return any;
            output_.append(buffer, static_cast<std::size_t>(n));
            any = true;
        }
    }

    pid_t pid_ = -1;
    int readFd_ = -1;
    std::string output_;
    std::optional<int> status_;
};

class EntryPoint : public ::testing::Test {
protected:
    void SetUp() override {
        // ctest names the bundle; run by hand, the tests take the one of their own build. The
        // application is built before these tests, so a missing one is a failure, never a skip.
        const char* bundle = std::getenv("VELNOR_BUNDLE_DIR");
        bundleDir = bundle && *bundle ? fs::path(bundle) : fs::path(VELNOR_BUILT_BUNDLE_DIR);
        executable = bundleDir / "Contents/MacOS/velnor";
        ASSERT_EQ(::access(executable.c_str(), X_OK), 0) << executable << " is not built";
        runtime = home.root() / "run";
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    }

    // The test's environment without what would make the child a test host or change its folders,
    // plus the temporary home.
    std::vector<std::string> environment(bool allowMultiple = false) const {
        static constexpr std::string_view dropped[] = {"HOME=", "TMPDIR=", "XDG_",
                                                       "XCTestConfigurationFilePath=", "VELNOR_"};
        std::vector<std::string> out;
        for (char** entry = environ; *entry; ++entry) {
            std::string_view text = *entry;
            bool drop = false;
            for (auto prefix : dropped)
                drop = drop || text.starts_with(prefix);
            if (!drop)
                out.emplace_back(text);
        }
        out.push_back("HOME=" + home.path().string());
        out.push_back("TMPDIR=" + (home.root() / "tmp").string());
        out.push_back("XDG_RUNTIME_DIR=" + runtime.string());
        out.push_back("VELNOR_BUNDLE_DIR=" + bundleDir.string());
        if (allowMultiple)
            out.push_back("VELNOR_ALLOW_MULTIPLE_INSTANCES="); // an empty value counts
        return out;
    }

    TempHome home;
    fs::path bundleDir, executable, runtime;
};

TEST_F(EntryPoint, ATestHostRunsTheLoopWithoutDelegateAndKeepsItsFilesInItsTemporaryFolder) {
    std::vector<std::string> variables = environment();
    variables.push_back("XCTestConfigurationFilePath="); // its presence is enough
    AppProcess host(executable, variables);
    ASSERT_TRUE(host.waitForOutput("Velnor main: calling app.run()")) << host.output();
    EXPECT_NE(host.output().find("Velnor main: test host — AppDelegate not started"), std::string::npos)
        << host.output();
    // A second test host is not refused: the single-instance rule does not apply.
    AppProcess other(executable, variables);
    ASSERT_TRUE(other.waitForOutput("Velnor main: calling app.run()")) << other.output();
    other.signal(SIGTERM);
    EXPECT_EQ(other.waitForExit(), 0) << other.output();
    host.signal(SIGTERM);
    EXPECT_EQ(host.waitForExit(), 0) << host.output();
    EXPECT_EQ(host.output().find("appStart"), std::string::npos) << host.output();
    EXPECT_FALSE(fs::exists(home.folders().applicationSupport()));
    EXPECT_FALSE(fs::exists(home.folders().logs()));
    EXPECT_FALSE(fs::exists(home.folders().preferences()));
}

// The media, speech and HTTP libraries bring over a hundred libraries with them, and most launches
// need none: the application loads them when it first uses them. The sound server's library is loaded
// by the launch's look for a server, not by the loader.
constexpr const char* kLoadedOnFirstUse[] = {"libavformat",    "libavcodec",     "libswresample", "libavutil",
                                             "libsherpa-onnx", "libonnxruntime", "libcurl"};

// The loader's list of what it maps before the program runs (LD_TRACE_LOADED_OBJECTS, as ldd asks)
// names none of them.
TEST_F(EntryPoint, LaunchLoadsNeitherTheMediaNorTheSpeechLibraries) {
    const std::string command = "LD_TRACE_LOADED_OBJECTS=1 '" + executable.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string listed;
    char chunk[4096];
    while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe))
        listed.append(chunk, n);
    ASSERT_EQ(::pclose(pipe), 0) << listed;
    ASSERT_NE(listed.find("libc.so.6"), std::string::npos) << listed;
    for (const char* lazy : kLoadedOnFirstUse)
        EXPECT_EQ(listed.find(lazy), std::string::npos) << lazy << " is loaded at launch:\n" << listed;
    EXPECT_EQ(listed.find("libpulse"), std::string::npos) << "libpulse is loaded at launch:\n" << listed;
}

// Nor has anything loaded them by the time a headless launch is done: without a screen and without a
// server to talk to, the launch sends no request, decodes no audio and recognises nothing; and with no
// sound server to be found, it does not load the sound server's library to look for one.
TEST_F(EntryPoint, AHeadlessLaunchHasNotLoadedWhatItLoadsOnFirstUse) {
    std::vector<std::string> variables = environment();
    std::erase_if(variables, [](const std::string& entry) {
        return entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=") ||
               entry.starts_with("PULSE_");
    });
    AppProcess app(executable, variables);
    ASSERT_TRUE(app.waitForOutput("appStart")) << app.output();
    std::ifstream file("/proc/" + std::to_string(app.pid()) + "/maps");
    const std::string maps{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    ASSERT_NE(maps.find("libc.so.6"), std::string::npos) << maps;
    for (const char* lazy : kLoadedOnFirstUse)
        EXPECT_EQ(maps.find(lazy), std::string::npos) << lazy << " is mapped after the launch";
    EXPECT_EQ(maps.find("libpulse"), std::string::npos) << "libpulse is mapped after the launch";
    EXPECT_NE(app.output().find("no sound server"), std::string::npos) << app.output();
    app.signal(SIGTERM);
    EXPECT_EQ(app.waitForExit(), 0) << app.output();
}

TEST_F(EntryPoint, SecondLaunchActivatesTheFirstAndExits) {
    AppProcess first(executable, environment());
    ASSERT_TRUE(first.waitForOutput("Velnor main: calling app.run()")) << first.output();
    EXPECT_TRUE(first.waitForOutput("appStart")) << first.output();

    AppProcess second(executable, environment());
    EXPECT_EQ(second.waitForExit(), 0) << second.output();
    EXPECT_NE(second.output().find("Velnor main: starting"), std::string::npos) << second.output();
    EXPECT_NE(second.output().find("Velnor main: already running (pid " + std::to_string(first.pid()) +
                                   ") — activating it and exiting"),
              std::string::npos)
        << second.output();
    EXPECT_EQ(second.output().find("calling app.run()"), std::string::npos) << second.output();
    EXPECT_TRUE(first.waitForOutput("asked to come to the front")) << first.output();

    // With the rule switched off another copy keeps running next to the first.
    AppProcess third(executable, environment(/*allowMultiple=*/true));
    ASSERT_TRUE(third.waitForOutput("Velnor main: calling app.run()")) << third.output();
    EXPECT_FALSE(third.exited()) << third.output();
    EXPECT_FALSE(first.exited());
    third.signal(SIGTERM);
    EXPECT_EQ(third.waitForExit(), 0) << third.output();

    first.signal(SIGTERM);
    EXPECT_EQ(first.waitForExit(), 0) << first.output();
    EXPECT_NE(first.output().find("appStop"), std::string::npos) << first.output();
    // Nothing of the first is left that would hold the identifier.
    AppProcess next(executable, environment());
    EXPECT_TRUE(next.waitForOutput("Velnor main: calling app.run()")) << next.output();
    next.signal(SIGINT);
    EXPECT_EQ(next.waitForExit(), 0) << next.output();
}

// The first launch of a user makes the application start at login, through the desktop's autostart
// folder; once the user has switched that off (the entry gone), later launches leave it off.
TEST_F(EntryPoint, AFirstLaunchLeavesItsAutostartEntryOnce) {
    // The desktop's configuration folder as the user's environment names it.
    const fs::path config = home.root() / "config";
    const fs::path autostart = config / "autostart";
    std::vector<std::string> variables = environment();
    variables.push_back("XDG_CONFIG_HOME=" + config.string());
    auto entries = [&] {
        std::vector<fs::path> found;
        std::error_code absent;
        for (const auto& entry : fs::directory_iterator(autostart, absent))
            found.push_back(entry.path());
        return found;
    };
    AppProcess first(executable, variables);
    ASSERT_TRUE(first.waitForOutput("Velnor main: launched")) << first.output();
    EXPECT_NE(first.output().find("login item: registered by default"), std::string::npos) << first.output();
    first.signal(SIGTERM);
    EXPECT_EQ(first.waitForExit(), 0) << first.output();
    const auto made = entries();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].extension(), ".desktop");
    std::ifstream in(made[0]);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\nExec=" + fs::canonical(executable).string() + "\n"), std::string::npos) << text;

    fs::remove(made[0]);
    AppProcess second(executable, variables);
    ASSERT_TRUE(second.waitForOutput("Velnor main: launched")) << second.output();
    second.signal(SIGTERM);
    EXPECT_EQ(second.waitForExit(), 0) << second.output();
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(second.output().find("login item: registered by default"), std::string::npos);
}

// A quit that comes while the launch's background work still runs (the device token's lookup on the
// token queue hashes its account name): the process's exit clean-up must not take OpenSSL's tables
// away from under it. The window is narrow, so the launch is quit there again and again; under
// ThreadSanitizer about one launch in three showed OpenSSL freeing what the lookup had just allocated.
TEST_F(EntryPoint, AQuitRightAfterTheLaunchExitsCleanly) {
    for (int run = 0; run < 12; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        AppProcess app(executable, environment());
        ASSERT_TRUE(app.waitForOutput("Velnor main: launched")) << app.output();
        app.signal(SIGTERM);
        ASSERT_EQ(app.waitForExit(), 0) << app.output();
    }
}

// The desktop the application finds at launch decides which hosts it uses.
std::vector<std::string> withDesktop(std::vector<std::string> variables, const std::string& display,
                                     const std::string& soundServer) {
    std::erase_if(variables, [](const std::string& entry) {
        return entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=") ||
               entry.starts_with("PULSE_SERVER=");
    });
    if (!display.empty())
        variables.push_back("DISPLAY=" + display);
    variables.push_back("PULSE_SERVER=" + soundServer);
    return variables;
}

TEST_F(EntryPoint, OnAnX11DesktopItsShortcutsAreTheApplicationsAndTheSoundServerNamesMicrophoneUsers) {
    XServer x;
    ASSERT_TRUE(x.start());
    PulseServer pulse;
    ASSERT_TRUE(pulse.start());
    AppProcess app(executable, withDesktop(environment(), x.display(), pulse.address()));
    ASSERT_TRUE(app.waitForOutput("global hotkey record registered: ⌃⌘R")) << app.output();
    EXPECT_NE(app.output().find("X11 display answers"), std::string::npos) << app.output();
    EXPECT_NE(app.output().find("the sound server lists the microphone's users"), std::string::npos);

    // The user presses the record shortcut in whatever application is in front.
    XClient user(x.display());
    user.type({user.keycode(XK_Control_L), user.keycode(XK_Super_L), user.keycode(XK_r)});
    EXPECT_TRUE(app.waitForOutput("system.shortcutFired")) << app.output();
    EXPECT_TRUE(app.waitForOutput("toggleRecording")) << app.output();
    app.signal(SIGTERM);
    EXPECT_EQ(app.waitForExit(), 0) << app.output();
}

// A bundle of its own in the test's home that names `server`. Its folder.
fs::path bundleFor(const TempHome& home, testserver::TestServer& server) {
    const fs::path bundle = home.root() / "Velnor.app";
    fs::create_directories(bundle / "Contents/Resources");
    atomicReplace(bundle / "Contents/Info.json",
                  "{\"CFBundleIdentifier\": \"com.velnor.app\", \"CFBundleName\": \"Velnor\", "
                  "\"CFBundleShortVersionString\": \"1.0.0\", \"CFBundleVersion\": \"1\", "
                  "\"VelnorServerURL\": \"" +
                      server.baseURL().toString() + "\"}",
                  0644);
    return bundle;
}

// A user's installation in the test's home, paired against `server`: its own bundle, which also
// carries the synthetic speech model and the model probe, and the settings and device token a
// finished setup leaves, stored by the application's own settings store in the home's folders. The
// bundle's folder.
// `dictation`: dictation switched on as well.
fs::path installPaired(const TempHome& home, testserver::TestServer& server, bool dictation = false) {
    const fs::path bundle = bundleFor(home, server);
    SimulatedMac mac(home.folders(), home.path());
    mac.bundle = BundleInfo::load(bundle);
    speechtest::installInBundle(mac.bundle);

    Executor::RunningScope onMain(&mac.clock);
    AppEnvironment environment(mac.platform(), mac.clock, {});
    SettingsManager& settings = environment.makeDelegate().settings();
    auto stored = spawn(mac.clock, settings.storeDeviceToken(server.issueDeviceToken()));
    EXPECT_TRUE(mac.clock.runUntil([&] { return stored.isDone(); }, 30s));
    settings.userName().set("Анна");
    settings.autoRecordEnabled().set(true);
    settings.autoStopEnabled().set(true);
    settings.setupCompleted().set(true);
    settings.dictationEnabled().set(dictation);
    environment.standardDefaults().flush();
    return bundle;
}

// The whole application on a Linux desktop: an X server, a session bus with the desktop's
// notification service, a sound server, and the organisation's server it is paired with. A meeting
// window is noticed, recorded by itself with a banner, and once it has closed (and the call's grace
// period is over) the recording stops and its transcript is delivered.
TEST_F(EntryPoint, OnALinuxDesktopAMeetingWindowIsRecordedByItselfAndItsTranscriptDelivered) {
    testserver::TestServer server;
    server.start();
    server.setStrictTokens(true);
    const fs::path bundle = installPaired(home, server);
    ASSERT_FALSE(HasFailure());

    XServer x;
    ASSERT_TRUE(x.start());
    PulseServer pulse;
    ASSERT_TRUE(pulse.start());
    PrivateBus bus(home.root() / "bus");
    FakeNotificationServer banners(bus);
    using namespace speechtest;
    writeWav(home.root() / "user.wav", joined({silence(0.5), lowVoice(2.0), silence(0.5)}), rate, 1);
    writeWav(home.root() / "other.wav", joined({silence(0.5), brightVoice(2.0), silence(0.5)}), rate, 1);

    std::vector<std::string> variables = withDesktop(environment(), x.display(), pulse.address());
    std::erase_if(variables, [](const std::string& entry) {
        return entry.starts_with("VELNOR_BUNDLE_DIR=") || entry.starts_with("DBUS_SESSION_BUS_ADDRESS=");
    });
    variables.push_back("VELNOR_BUNDLE_DIR=" + bundle.string());
    variables.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
    AppProcess app(executable, variables);
    ASSERT_TRUE(app.waitForOutput("banners: the desktop's notification service")) << app.output();

    // Zoom opens its meeting window; the user speaks into the microphone, the other side is heard
    // through the speakers.
    XClient zoom(x.display());
    const auto window = zoom.show({.pid = static_cast<std::uint32_t>(::getpid()),
                                   .instance = "zoom",
                                   .windowClass = "zoom",
                                   .netName = "Zoom Meeting"});
    ASSERT_TRUE(app.waitForOutput("capture.recordingStarted")) << app.output();
    pulse.playFile("mic", home.root() / "user.wav");
    pulse.playFile("out", home.root() / "other.wav");
    ASSERT_TRUE(PrivateBus::waitUntil([&] { return !banners.notifications().empty(); }, 30s)) << app.output();
    EXPECT_EQ(banners.notifications()[0].body, "Запись начата: Zoom");

    zoom.close(window);
    // Generous: recognition on a shared, loaded machine may take minutes.
    ASSERT_TRUE(app.waitForOutput("pipeline.sendDone", 600s)) << app.output();
    const auto transcripts = server.transcripts();
    ASSERT_EQ(transcripts.size(), 1u);
    EXPECT_NE(transcripts[0].body.find("привет"), std::string::npos) << transcripts[0].body;
    EXPECT_NE(transcripts[0].body.find("пока"), std::string::npos) << transcripts[0].body;
    const auto shown = banners.notifications();
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](const auto& banner) {
        return banner.summary == "Velnor — запись остановлена";
    })) << app.output();

    app.signal(SIGTERM);
    EXPECT_EQ(app.waitForExit(), 0) << app.output();
}

// A launch of `bundle` on the X server `display`, with no sound server.
std::vector<std::string> onX11Desktop(std::vector<std::string> variables, const TempHome& home,
                                      const std::string& display, const fs::path& bundle) {
    variables = withDesktop(std::move(variables), display, "unix:" + (home.root() / "none").string());
    std::erase_if(variables,
                  [](const std::string& entry) { return entry.starts_with("VELNOR_BUNDLE_DIR="); });
    variables.push_back("VELNOR_BUNDLE_DIR=" + bundle.string());
    return variables;
}

// A first launch on an X11 desktop: the setup wizard is on screen, and a name and the code typed on the
// keyboard (real key events, Tab to the button and Return) pair the installation.
TEST_F(EntryPoint, OnAnX11DesktopAFirstLaunchIsPairedThroughTheDrawnWizard) {
    testserver::TestServer server;
    server.start();
    server.addPairingCode("482913", true);
    const fs::path bundle = bundleFor(home, server);
    XServer x;
    ASSERT_TRUE(x.start());
    AppProcess app(executable, onX11Desktop(environment(), home, x.display(), bundle));

    XClient user(x.display());
    std::optional<xcb_window_t> wizard;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!(wizard = user.mappedWindowNamed("Настройка Velnor"))) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << app.output();
        ASSERT_FALSE(app.exited()) << app.output();
        ::usleep(50000);
    }
    // One key at a time, each handled by the server before the next, as a typist's are.
    const auto press = [&](std::uint32_t keysym) {
        user.type({user.keycode(keysym)});
        ::usleep(30000);
    };
    const auto waitFor = [&](const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!done() && std::chrono::steady_clock::now() < until)
            ::usleep(50000);
        return done();
    };
    // The wizard fetches the server's configuration as it appears and again after the name; each answer
    // it applies is logged. Keys are typed only once an answer is in, so a redraw it causes comes first.
    const auto configsApplied = [&] {
        const std::string& output = app.output();
        std::size_t count = 0;
        for (std::size_t at = output.find("public-config applied"); at != std::string::npos;
             at = output.find("public-config applied", at + 1))
            ++count;
        return count;
    };
    ASSERT_TRUE(waitFor([&] { return configsApplied() >= 1; })) << app.output();
    user.focus(*wizard);
    ::usleep(200000);
    for (const std::uint32_t key : {XK_a, XK_n, XK_n, XK_a})
        press(key);
    press(XK_Tab);
    press(XK_Return);
    // "Продолжить →" opened the code step, whose field has the keyboard, and fetched the configuration
    // again: the digits follow its answer.
    ASSERT_TRUE(waitFor([&] { return configsApplied() >= 2; })) << app.output();
    for (const std::uint32_t key : {XK_4, XK_8, XK_2, XK_9, XK_1, XK_3})
        press(key);
    press(XK_Tab);
    press(XK_Return);

    const auto tokenFile = [&] {
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(home.path(), ignored))
            if (entry.path().filename().string().starts_with("device-token-"))
                return true;
        return false;
    };
    ASSERT_TRUE(waitFor(tokenFile)) << app.output();
    const auto pairs = server.requests("POST", "/api/v1/pair");
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_NE(pairs[0].body.find("\"code\":\"482913\""), std::string::npos) << pairs[0].body;
    EXPECT_NE(pairs[0].body.find("\"user_name\":\"anna\""), std::string::npos) << pairs[0].body;

    app.signal(SIGTERM);
    EXPECT_EQ(app.waitForExit(), 0) << app.output();
}

// Presses the first mouse button in the middle of `window`, brought above the others first (there is
// no window manager to do it).
void clickMiddle(XClient& user, xcb_window_t window) {
    xcb_connection_t* connection = user.connection();
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(connection, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr), &std::free);
    ASSERT_TRUE(geometry);
    std::unique_ptr<xcb_translate_coordinates_reply_t, decltype(&std::free)> at(
        xcb_translate_coordinates_reply(
            connection,
            xcb_translate_coordinates(connection, window, root,
                                      static_cast<std::int16_t>(geometry->width / 2),
                                      static_cast<std::int16_t>(geometry->height / 2)),
            nullptr),
        &std::free);
    ASSERT_TRUE(at);
    xcb_test_fake_input(connection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, at->dst_x, at->dst_y, 0);
    xcb_test_fake_input(connection, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(connection, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    user.sync();
}

TEST_F(EntryPoint, OnAnX11DesktopTheMenusSettingsRowShowsTheSettingsWindow) {
    testserver::TestServer server;
    server.start();
    const fs::path bundle = installPaired(home, server);
    XServer x;
    ASSERT_TRUE(x.start());
    AppProcess app(executable, onX11Desktop(environment(), home, x.display(), bundle));
    XClient user(x.display());
    const auto mapped = [&](const std::string& title) -> std::optional<xcb_window_t> {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline && !app.exited()) {
            if (const auto window = user.mappedWindowNamed(title))
                return window;
            ::usleep(50000);
        }
        return std::nullopt;
    };

    // Without a tray the status item is a small window whose button opens the menu; the settings row
    // is the one above "Выход".
    const std::optional<xcb_window_t> statusWindow = mapped("Velnor");
    ASSERT_TRUE(statusWindow) << app.output();
    ASSERT_TRUE(app.waitForOutput("launched, status item shown")) << app.output();
    clickMiddle(user, *statusWindow);
    ::usleep(500000);
    for (const std::uint32_t key : {XK_Up, XK_Up, XK_Return}) {
        user.type({user.keycode(key)});
        ::usleep(100000);
    }
    const std::optional<xcb_window_t> settings = mapped("Настройки Velnor");
    ASSERT_TRUE(settings) << app.output();
    EXPECT_TRUE(app.waitForOutput("opening settings window tab=general")) << app.output();

    app.signal(SIGTERM);
    EXPECT_EQ(app.waitForExit(), 0) << app.output();
}

TEST_F(EntryPoint, WithoutADisplayOrSoundServerTheDesktopStaysSimulated) {
    AppProcess app(executable, withDesktop(environment(), "", "unix:" + (home.root() / "none").string()));
    ASSERT_TRUE(app.waitForOutput("global hot keys are not available on this system")) << app.output();
    EXPECT_NE(app.output().find("no X11 display"), std::string::npos) << app.output();
    EXPECT_NE(app.output().find("no sound server"), std::string::npos) << app.output();
    app.signal(SIGTERM);
    EXPECT_EQ(app.waitForExit(), 0) << app.output();
}

// The environment of the application on a private desktop: its display (none: no X11), its sound server,
// its session bus and the paired installation's bundle.
std::vector<std::string> onDesktop(std::vector<std::string> variables, const std::string& display,
                                   const std::string& soundServer, const std::string& sessionBus,
                                   const fs::path& bundle) {
    variables = withDesktop(std::move(variables), display, soundServer);
    std::erase_if(variables, [](const std::string& entry) {
        return entry.starts_with("VELNOR_BUNDLE_DIR=") || entry.starts_with("DBUS_SESSION_BUS_ADDRESS=") ||
               entry.starts_with("AT_SPI_BUS_ADDRESS=");
    });
    variables.push_back("VELNOR_BUNDLE_DIR=" + bundle.string());
    variables.push_back("DBUS_SESSION_BUS_ADDRESS=" + sessionBus);
    return variables;
}

// Dictation switched on where the session lacks what it needs stays off and says what is missing:
// Accessibility without an X11 display (no key tap can be made), the microphone without a sound server.
// The permissions window opens by itself to show it.
TEST_F(EntryPoint, WithoutAnX11DisplayOrASoundServerDictationStaysOffAndSaysWhatIsMissing) {
    testserver::TestServer server;
    server.start();
    const fs::path bundle = installPaired(home, server, /*dictation=*/true);
    ASSERT_FALSE(HasFailure());
    struct Case {
        bool display;
        std::string says;
    };
    const Case cases[] = {
        {false, "dictation enabled but Accessibility not granted yet"},
        {true, "dictation enabled but microphone not authorized yet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        std::optional<XServer> x;
        std::optional<PulseServer> pulse;
        if (c.display) {
            x.emplace();
            ASSERT_TRUE(x->start());
        } else {
            pulse.emplace();
            ASSERT_TRUE(pulse->start());
        }
        PrivateBus bus(home.root() / (c.display ? "bus-x" : "bus"));
        AppProcess app(executable,
                       onDesktop(environment(), x ? x->display() : "",
                                 pulse ? pulse->address() : "unix:" + (home.root() / "none").string(),
                                 bus.address(), bundle));
        EXPECT_TRUE(app.waitForOutput(c.says)) << app.output();
        EXPECT_TRUE(app.waitForOutput("system.permissionsAutoShow")) << app.output();
        EXPECT_EQ(app.output().find("dictation armed"), std::string::npos) << app.output();
        app.signal(SIGTERM);
        EXPECT_EQ(app.waitForExit(), 0) << app.output();
    }
}

// The Qt application with a plain and a password field, the plain one focused, on the desktop's
// display; on the accessibility bus only when `accessible`.
class FieldsApp {
public:
    FieldsApp(const fs::path& folder, const std::string& display, const std::string& sessionBus,
              bool accessible)
        : output_(folder / (accessible ? "fields-accessible.log" : "fields.log")) {
        std::vector<std::string> variables{"PATH=/usr/bin:/bin",
                                           "HOME=" + folder.string(),
                                           "XDG_RUNTIME_DIR=" + folder.string(),
                                           "DISPLAY=" + display,
                                           "DBUS_SESSION_BUS_ADDRESS=" + sessionBus,
                                           "QT_QPA_PLATFORM=xcb"};
        if (accessible)
            variables.push_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1");
        pid_ = spawnProcess({VELNOR_ACCESSIBLE_FIELDS, "plain"}, variables, output_);
    }
    ~FieldsApp() { endProcess(pid_); }
    FieldsApp(const FieldsApp&) = delete;
    FieldsApp& operator=(const FieldsApp&) = delete;

    std::vector<std::string> lines() const {
        std::vector<std::string> read;
        std::ifstream in(output_);
        for (std::string line; std::getline(in, line);)
            read.push_back(line);
        return read;
    }
    bool said(const std::string& line) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // The field's text as it printed it last.
    std::string text() const {
        std::string last;
        for (const std::string& line : lines())
            if (line.starts_with("text:"))
                last = line.substr(5);
        return last;
    }
    std::string output() const {
        std::ifstream in(output_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    fs::path output_;
    pid_t pid_ = -1;
};

std::size_t characters(const std::string& utf8) {
    return static_cast<std::size_t>(std::count_if(
        utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The whole application dictating on a Linux desktop: an X server, a sound server whose microphone sink
// plays what the user says, a session bus with the accessibility bus, and a Qt application's field in
// front. The dictation key (right Alt) is pressed and released through XTest, as on a real keyboard.
class DictationOnX11 : public EntryPoint {
protected:
    void SetUp() override {
        EntryPoint::SetUp();
        server.start();
        bundle = installPaired(home, server, /*dictation=*/true);
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(x.start());
        ASSERT_TRUE(pulse.start());
        bus = std::make_unique<PrivateBus>(home.root() / "bus");
        const fs::path busRuntime = home.root() / "a11y";
        fs::create_directories(busRuntime);
        fs::permissions(busRuntime, fs::perms::owner_all, fs::perm_options::replace);
        accessibility = std::make_unique<AccessibilityBus>(bus->address(), x.display(), busRuntime);
        ASSERT_TRUE(accessibility->started() && accessibility->waitUntilListed(bus->address()))
            << accessibility->log();
        app = std::make_unique<AppProcess>(
            executable, onDesktop(environment(), x.display(), pulse.address(), bus->address(), bundle));
        ASSERT_TRUE(app->waitForOutput("dictation armed")) << app->output();
        user = std::make_unique<XClient>(x.display());
    }
    void TearDown() override {
        if (app) {
            app->signal(SIGTERM);
            EXPECT_EQ(app->waitForExit(), 0) << app->output();
        }
    }

    std::unique_ptr<FieldsApp> fieldsInFront(bool accessible) {
        auto fields = std::make_unique<FieldsApp>(home.root(), x.display(), bus->address(), accessible);
        EXPECT_TRUE(PrivateBus::waitUntil([&] { return fields->said("ready"); }, 30s)) << fields->output();
        return fields;
    }

    // The user holds right Alt while saying `phrase` (written into the test's folder as `name`) into
    // the microphone, and lets go once it is said.
    void dictate(const std::string& name, const speechtest::Samples& phrase) {
        const fs::path file = home.root() / name;
        speechtest::writeWav(file, phrase, speechtest::rate, 1);
        const std::uint8_t rightAlt = user->keycode(XK_Alt_R);
        const auto firstBuffers = [&] {
            const std::string& output = app->output();
            std::size_t count = 0;
            for (auto at = output.find("dictationFirstBuffer"); at != std::string::npos;
                 at = output.find("dictationFirstBuffer", at + 1))
                ++count;
            return count;
        };
        const std::size_t before = firstBuffers();
        user->fake(XCB_KEY_PRESS, rightAlt);
        user->sync();
        // The user starts speaking once the microphone hears (a busy machine may open it late).
        PrivateBus::waitUntil([&] { return firstBuffers() > before; }, 10s);
        pulse.playFile("mic", file);
        // Let go once the whole phrase has gone through the microphone (a busy machine starts the
        // player late), and a moment later, as the user would.
        const auto length =
            std::chrono::milliseconds(static_cast<long>(phrase.size()) * 1000 / speechtest::rate);
        EXPECT_TRUE(pulse.waitUntilPlayed(length + 60s)) << pulse.log();
        std::this_thread::sleep_for(300ms);
        user->fake(XCB_KEY_RELEASE, rightAlt);
        user->sync();
    }

    testserver::TestServer server;
    fs::path bundle;
    XServer x;
    PulseServer pulse;
    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<AccessibilityBus> accessibility;
    std::unique_ptr<AppProcess> app;
    std::unique_ptr<XClient> user;
};

// Once written through the accessibility bus, once typed into a field the bus does not show.
TEST_F(DictationOnX11, TheSpokenPhraseAppearsInTheFocusedField) {
    using namespace speechtest;
    for (const bool accessible : {true, false}) {
        SCOPED_TRACE(accessible ? "through AT-SPI" : "typed");
        const auto fields = fieldsInFront(accessible);
        dictate(accessible ? "phrase-accessible.wav" : "phrase.wav",
                joined({silence(0.4), lowVoice(1.6), silence(0.8)}));
        // Generous: recognition on a shared, loaded machine may be slow.
        EXPECT_TRUE(
            PrivateBus::waitUntil([&] { return fields->text().find("ривет") != std::string::npos; }, 120s))
            << fields->output() << app->output();
        EXPECT_FALSE(fields->said("paste")) << fields->output();
    }
}

// A long hold into a field the accessibility bus does not show: the phrase said over and over passes
// 100 characters, too many to type, so they go by the clipboard and the paste chord; the user's own
// clipboard is theirs again afterwards.
TEST_F(DictationOnX11, ALongDictationIsPastedAndTheClipboardGivenBack) {
    using namespace speechtest;
    testing::ClipboardClient clipboard(x.display());
    clipboard.own("скопировано раньше");
    const auto fields = fieldsInFront(false);
    std::vector<Samples> parts{silence(0.4)};
    for (int i = 0; i < 18; ++i) {
        parts.push_back(lowVoice(0.8));
        parts.push_back(silence(0.5));
    }
    Samples phrase;
    for (const auto& part : parts)
        phrase.insert(phrase.end(), part.begin(), part.end());
    dictate("long.wav", phrase);
    EXPECT_TRUE(PrivateBus::waitUntil([&] { return characters(fields->text()) > 100; }, 180s))
        << fields->output() << app->output();
    EXPECT_TRUE(fields->said("paste")) << fields->output();
    EXPECT_NE(fields->text().find("ривет"), std::string::npos) << fields->output();
    const auto pump = [](const std::function<bool()>& done) { return PrivateBus::waitUntil(done, 5s); };
    EXPECT_TRUE(PrivateBus::waitUntil([&] { return clipboard.read(pump) == "скопировано раньше"; }, 30s))
        << app->output();
}

} // namespace
} // namespace velnor

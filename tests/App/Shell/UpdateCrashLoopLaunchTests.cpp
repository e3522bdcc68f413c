// The crash-loop guard at launch through the composition root on the simulated Mac: a version that
// keeps ending uncleanly is replaced by the kept copy and relaunched, the launch stops there and the
// quit that follows copes with what was never set up; a healthy launch ends the tracking after 60 s.

#include "App/Shell/AppDelegateFixture.hpp"
#include "App/Shell/UpdateCrashWiring.hpp"
#include "Diagnostics/SessionMarker.hpp"
#include "Services/Delivery/UpdateHealthSignalStore.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/SignedBundle.hpp"
#include "Support/Fixtures/TestSigner.hpp"
#include "Updates/UpdateController.hpp"
#include "Updates/UpdateCrashLoopGuard.hpp"
#include "Updates/UpdatePaths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestSigner;

// The system log the test reads, made before the application and ended after it: the log writer's
// thread mirrors records into it until the graph is gone.
struct CapturedSystemLog {
    CaptureLogSink systemLog;
    ScopedDefaultLogSink scopedSystemLog{systemLog};
};

class CrashLoopLaunch : protected CapturedSystemLog, public DelegateApp {
protected:
    // The running 2.4.1 (318) names `pinned` as an update signer; 2.4.0 (317) is kept, signed by
    // `keptBy` (none: nothing is kept); the guard tracks 2.4.1 (318) with `count` unclean launches,
    // and the previous run ended uncleanly when `crashed`.
    void stage(const TestSigner* keptBy, std::int64_t count, bool crashed) {
        build(true, {{std::string(InfoKey::updateSignerSHA1), pinned.sha1()}});
        const UpdatePaths paths = UpdatePaths::standard(simulated.folders, true);
        const std::string identifier(SimulatedPlatform::bundleIdentifier);
        if (keptBy) {
            testing::makeSignedBundle(paths.previousBundle(), identifier, "2.4.0", "317",
                                      testing::signedBy(*keptBy, identifier));
            put(paths.previousInfo(), R"({"version":"2.4.0","build":317})");
        }
        UpdateCrashLoopGuardStore store(defaults());
        store.beginTracking(running);
        defaults().set(std::string(UpdateCrashLoopGuardStore::unhealthyCountKey), DefaultsValue(count));
        if (crashed) {
            fs::create_directories(environment->sessionDirectory());
            atomicReplace(
                marker(),
                SessionMarker::Session{"2.4.1", "318", clock().now() - 1min, 4711, false}.toJsonText());
        }
    }

    UserDefaults defaults() const { return environment->standardDefaults(); }
    fs::path marker() const { return environment->sessionDirectory() / "session.json"; }
    fs::path bundle() const { return simulated.bundle.bundlePath(); }
    std::optional<std::string> versionInPlace() const {
        const fs::path info = bundle() / "Contents" / "Info.json";
        if (!fs::exists(info))
            return std::nullopt;
        return jsonOf(info)["CFBundleShortVersionString"].get<std::string>();
    }

    bool logged(std::string_view fragment) const {
        const auto texts = systemLog.texts();
        return std::any_of(texts.begin(), texts.end(),
                           [&](const std::string& text) { return text.find(fragment) != std::string::npos; });
    }

    const AppVersionInfo running{"2.4.1", 318};
    TestSigner pinned = TestSigner::make("Velnor Pinned");
    TestSigner stranger = TestSigner::make("Stranger");
};

TEST_F(CrashLoopLaunch, TheThirdLaunchAfterTwoCrashesRollsBackRelaunchesAndQuits) {
    stage(&pinned, 1, true);
    AppDelegate* launched = nullptr;
    // As the real relauncher does: the quit follows at once, in the middle of the launch.
    simulated.relauncher.then = [&] { launched->terminate(); };
    AppDelegate& delegate = makeDelegate();
    launched = &delegate;
    delegate.applicationDidFinishLaunching();

    EXPECT_EQ(delegate.phase(), AppDelegate::Phase::launchAborted);
    EXPECT_EQ(steps, std::vector<std::string>{"setupCrashReporting"}) << "nothing after it ran";
    EXPECT_EQ(simulated.relauncher.relaunched, std::vector<fs::path>{bundle()});
    EXPECT_EQ(versionInPlace(), "2.4.0");
    EXPECT_EQ(eventLoopExits, 1) << "the quit ran through";
    EXPECT_FALSE(fs::exists(marker())) << "the quit ended the session cleanly";
    EXPECT_EQ(delegate.updateCrash().updateController(), nullptr);
    const auto queues = simulated.serialQueueLabels();
    EXPECT_EQ(std::find(queues.begin(), queues.end(), "com.velnor.app.capture"), queues.end())
        << "the quit builds no meeting stack only to stop it";

    const auto rolledBack = events("updateCrashLoopRollback");
    ASSERT_EQ(rolledBack.size(), 1u);
    EXPECT_EQ(*rolledBack[0].context,
              (std::map<std::string, std::string>{
                  {"from", "2.4.1 (318)"}, {"to", "2.4.0 (317)"}, {"permissionsReset", "true"}}));
    EXPECT_EQ(events("appStop").size(), 1u);
    EXPECT_TRUE(logged("update crash-loop: rolling back to 2.4.0 (сборка 317)"));

    // What 2.4.0 finds when it starts: the roll-back to report and show, 2.4.1 declined, nothing tracked.
    const UpdateHealthSignalStore health(defaults());
    EXPECT_EQ(health.pending().rolledBackFrom, "2.4.1 (318)");
    EXPECT_EQ(health.peekJustInstalled(), (UpdateHealthSignalStore::JustInstalled{"2.4.0", true, true}));
    EXPECT_EQ(defaults().stringForKey(std::string(UpdateDeclinedStore::key)), "2.4.1 (318)");
    EXPECT_FALSE(defaults().object(std::string(UpdateCrashLoopGuardStore::trackedVersionKey)));
    EXPECT_FALSE(defaults().object(std::string(UpdateCrashLoopGuardStore::unhealthyCountKey)));

    // Whatever is still queued finds its objects never started, and a second quit does nothing.
    pass(2s);
    delegate.terminate();
    EXPECT_EQ(eventLoopExits, 1);
}

TEST_F(CrashLoopLaunch, ARefusedKeptCopyLetsTheLaunchGoOnAndTheNextOneTryAgain) {
    stage(&stranger, 1, true);
    AppDelegate& delegate = makeDelegate();
    delegate.applicationDidFinishLaunching();

    EXPECT_EQ(delegate.phase(), AppDelegate::Phase::launched);
    EXPECT_TRUE(simulated.relauncher.relaunched.empty());
    EXPECT_EQ(versionInPlace(), std::nullopt) << "the running bundle stays as it was";
    const auto refused = events("updateCrashLoopRollbackRefused");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(*refused[0].context, (std::map<std::string, std::string>{{"from", "2.4.1 (318)"}}));
    EXPECT_TRUE(logged("update crash-loop: kept copy refused — Обновление подписано"));

    // No healthy mark: the count stays and the next launch tries again.
    skip(61s);
    UpdateCrashLoopGuardStore store(defaults());
    EXPECT_EQ(store.trackedVersion(), running);
    EXPECT_EQ(store.unhealthyCount(), 2);
    EXPECT_TRUE(UpdateHealthSignalStore(defaults()).pending().isEmpty());
    EXPECT_FALSE(defaults().object(std::string(UpdateDeclinedStore::key)));
}

TEST_F(CrashLoopLaunch, WithoutAKeptCopyTheLaunchGoesOnSilentlyAndKeepsCounting) {
    stage(nullptr, 1, true);
    AppDelegate& delegate = makeDelegate();
    delegate.applicationDidFinishLaunching();

    EXPECT_EQ(delegate.phase(), AppDelegate::Phase::launched);
    EXPECT_TRUE(simulated.relauncher.relaunched.empty());
    EXPECT_TRUE(events("updateCrashLoopRollback").empty());
    EXPECT_TRUE(events("updateCrashLoopRollbackRefused").empty());
    EXPECT_FALSE(logged("update crash-loop"));
    skip(61s);
    UpdateCrashLoopGuardStore store(defaults());
    EXPECT_EQ(store.trackedVersion(), running);
    EXPECT_EQ(store.unhealthyCount(), 2);
}

TEST_F(CrashLoopLaunch, AHealthyLaunchEndsTheTrackingAfterSixtySeconds) {
    stage(&pinned, 1, false);
    AppDelegate& delegate = makeDelegate();
    delegate.applicationDidFinishLaunching();
    EXPECT_EQ(delegate.phase(), AppDelegate::Phase::launched);

    UpdateCrashLoopGuardStore store(defaults());
    skip(59s);
    EXPECT_EQ(store.trackedVersion(), running);
    EXPECT_EQ(store.unhealthyCount(), 1);
    skip(1s);
    EXPECT_EQ(store.trackedVersion(), std::nullopt);
    EXPECT_FALSE(defaults().object(std::string(UpdateCrashLoopGuardStore::unhealthyCountKey)));
    EXPECT_TRUE(simulated.relauncher.relaunched.empty());
}

} // namespace
} // namespace velnor

/*
 * Checks the life of the application's object graph: what AppEnvironment builds, where those
 * objects keep their files, and how it all ends. While a graph lives, the shared accessors answer
 * with its objects; once it is destroyed they throw, and the log writer installed before it
 * returns. A test host and a user's launch run on the same kind of simulated platform but differ
 * in folders, defaults suites and token store. The last tests start from a server request left
 * hanging and end it once by destroying the graph, once by closing its queues.
 */
#include "App/Shell/AppDelegate.hpp"
#include "App/Shell/SystemSleepGate.hpp"
#include "Diagnostics/ClientDiagnostics.hpp"
#include "Notifications/NotificationManager.hpp"
#include "Services/Delivery/DeadLetterQueue.hpp"
#include "Services/Delivery/PendingAudioUploadQueue.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Services/Delivery/PollWorker.hpp"
#include "Services/Delivery/UpdateHealthSignalStore.hpp"
#include "Services/Log/DiagnosticsScrubber.hpp"
#include "Services/Log/SeenAudioDeviceNames.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Services/Power/SleepBlocker.hpp"
#include "Services/Server/SameOriginRedirectGuard.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Services/Settings/StandardUserDefaults.hpp"
#include "Services/Storage/RelocationGate.hpp"
#include "Services/Storage/StorageLocations.hpp"
#include "Services/Tokens/InMemoryTokenStore.hpp"
#include "Services/Tokens/MigratingDeviceTokenStore.hpp"
#include "Services/Tokens/TokenIO.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/TestApp.hpp"
#include "Support/SerialQueue.hpp"
#include "Transcription/GigaAMTranscriber.hpp"
#include "test-server/TestServer.hpp"

#include <atomic>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/stat.h>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every shared accessor with the object the environment built for it.
struct SharedAccessor {
    // Goes into SCOPED_TRACE, since a failed check inside a loop reports the same source position
    // whichever entry it was.
    const char* name;
    std::function<const void*()> shared;
    std::function<const void*(const AppEnvironment&)> built;
};

// Addresses are reduced to const void* so that objects of unrelated types fit one table; both
// functions of an entry should therefore reach the object through the same type. The list is kept
// by hand, so a new shared accessor is checked only once it has an entry here.
std::vector<SharedAccessor> sharedAccessors() {
    return {
        {"ServerClient", [] { return &ServerClient::shared(); }, [](auto& e) { return &e.server(); }},
        {"SameOriginRedirectGuard", [] { return &SameOriginRedirectGuard::shared(); },
         [](auto& e) { return &e.redirectGuard(); }},
        {"StorageLocations", [] { return &StorageLocations::shared(); },
         [](auto& e) { return &e.storage(); }},
        {"RelocationGate", [] { return &RelocationGate::shared(); },
         [](auto& e) { return &e.relocationGate(); }},
        {"TokenIO", [] { return &TokenIO::queue(); }, [](auto& e) { return &e.tokenQueue(); }},
        {"PendingTranscriptQueue", [] { return &PendingTranscriptQueue::shared(); },
         [](auto& e) { return &e.pendingTranscripts(); }},
        {"PendingAudioUploadQueue", [] { return &PendingAudioUploadQueue::shared(); },
         [](auto& e) { return &e.pendingAudioUploads(); }},
        {"DeadLetterQueue", [] { return &DeadLetterQueue::shared(); },
         [](auto& e) { return &e.deadLetters(); }},
        {"PollWorker", [] { return &PollWorker::shared(); }, [](auto& e) { return &e.pollWorker(); }},
        {"NotificationManager", [] { return &NotificationManager::shared(); },
         [](auto& e) { return &e.notifications(); }},
        {"ClientDiagnostics", [] { return &ClientDiagnostics::shared(); },
         [](auto& e) { return &e.clientDiagnostics(); }},
        {"SeenAudioDeviceNames", [] { return &SeenAudioDeviceNames::shared(); },
         [](auto& e) { return &e.seenAudioDevices(); }},
        {"SystemSleepGate", [] { return &SystemSleepGate::shared(); },
         [](auto& e) { return &e.sleepGate(); }},
        {"SleepBlocker", [] { return &SleepBlocker::shared(); }, [](auto& e) { return &e.sleepBlocker(); }},
        {"GigaAMTranscriber", [] { return &GigaAMTranscriber::shared(); },
         [](auto& e) { return &e.transcriber(); }},
        {"DiagnosticsScrubber::systemAudioDevices", [] { return &DiagnosticsScrubber::systemAudioDevices(); },
         [](auto& e) { return &e.platform().audioDevices; }},
    };
}

TEST(AppEnvironment, InstallsWhatItBuildsAndTakesItAwayAtTheEnd) {
    VelLogWriter* testLog = &VelLog::writer();
    {
        TestApp app;
        for (const auto& accessor : sharedAccessors()) {
            SCOPED_TRACE(accessor.name);
            EXPECT_EQ(accessor.shared(), accessor.built(app.environment));
        }
        EXPECT_EQ(&VelLog::writer(), &app.environment.log());
        EXPECT_EQ(standardUserDefaults().suiteName(), app.environment.standardDefaults().suiteName());
        // The poll worker reports and clears the same health signal the update machinery writes.
        EXPECT_EQ(UpdateHealthSignalStore::shared().defaults().suiteName(), "velnor-tests-update-signal");
    }
    // Only the shared half of each entry can be called now, because the environment that the other
    // half needs is destroyed.
    for (const auto& accessor : sharedAccessors()) {
        SCOPED_TRACE(accessor.name);
        EXPECT_THROW(accessor.shared(), std::logic_error);
    }
    EXPECT_THROW(standardUserDefaults(), std::logic_error);
    EXPECT_THROW(UpdateHealthSignalStore::shared(), std::logic_error);
    EXPECT_EQ(&VelLog::writer(), testLog); // the one before comes back
}

TEST(AppEnvironment, ATestHostKeepsItsFilesInFoldersOfItsRunAndItsStoresInMemory) {
    TestApp app;
    const AppEnvironment& environment = app.environment;
    const fs::path temporary = app.simulated.home.folders().temporary();

    // The run's folder sits on different levels: the log lies in velnor-tests-logs/run-test, while
    // storage and session files lie under run-test itself.
    EXPECT_EQ(environment.log().file(), temporary / "velnor-tests-logs" / "run-test" / "velnor.log");
    EXPECT_EQ(environment.storage().supportBase(),
              temporary / "run-test" / "velnor-tests-storage" / "support");
    EXPECT_EQ(environment.storage().documentsBase(),
              temporary / "run-test" / "velnor-tests-storage" / "documents");
    EXPECT_EQ(environment.pendingTranscripts().fileURL().parent_path(),
              environment.storage().internalDirectory());
    EXPECT_EQ(environment.sessionDirectory(), temporary / "run-test" / "velnor-tests-session");
    EXPECT_EQ(environment.seenAudioDevices().url().parent_path(), environment.sessionDirectory());
    EXPECT_TRUE(std::dynamic_pointer_cast<InMemoryTokenStore>(environment.tokenStore()));

    // Two suites of one store that keeps nothing on disk.
    UserDefaults standard = environment.standardDefaults();
    EXPECT_EQ(standard.suiteName(), "velnor-tests-standard");
    EXPECT_EQ(environment.storage().defaults().suiteName(), "velnor-tests-storage-shared");
    standard.set("probe", true);
    // Forces out anything pending, so the missing folders below mean that nothing is kept on disk,
    // not that a write is still to come.
    standard.flush();
    EXPECT_FALSE(fs::exists(app.simulated.home.folders().preferences()));
    EXPECT_FALSE(fs::exists(app.simulated.home.folders().applicationSupport()));
}

TEST(AppEnvironment, AUsersLaunchUsesTheUsersFoldersAndTheBundle) {
    TestApp app(/*testHost=*/false);
    const AppEnvironment& environment = app.environment;
    const SystemFolders& folders = app.simulated.home.folders();

    // The bundle names a server of its own: a custom-server build with its data folder and log folder.
    EXPECT_EQ(environment.storage().internalDirectory(), folders.applicationSupport() / "Velnor Острин");
    EXPECT_EQ(environment.storage().legacyDirectory(), folders.documents() / "Velnor Острин");
    // Session files share the data folder here, whereas a test host gives them a folder of their
    // own.
    EXPECT_EQ(environment.sessionDirectory(), environment.storage().internalDirectory());
    EXPECT_EQ(environment.log().file(), folders.logs() / "com.velnor.app.ostrine" / "velnor.log");
    EXPECT_EQ(std::string(environment.log().queue().label()), AppEnvironment::logQueueLabel);
    EXPECT_EQ(environment.server().currentServerURL(), "https://velnor.example.org");
    EXPECT_EQ(environment.server().appVersion(), "2.4.1 (318)");
    EXPECT_EQ(environment.tokenQueue().label(), TokenIO::queueLabel);
    EXPECT_EQ(environment.tokenQueue().priority(), Priority::userInitiated);
    EXPECT_TRUE(std::dynamic_pointer_cast<MigratingDeviceTokenStore>(environment.tokenStore()));

    // The standard suite is the bundle identifier's, kept in the preferences folder.
    UserDefaults standard = environment.standardDefaults();
    EXPECT_EQ(standard.suiteName(), "com.velnor.app");
    // One suite serves all three uses here; a test host splits them into velnor-tests-standard,
    // velnor-tests-storage-shared and velnor-tests-update-signal.
    EXPECT_EQ(environment.storage().defaults().suiteName(), "com.velnor.app");
    EXPECT_EQ(UpdateHealthSignalStore::shared().defaults().suiteName(), "com.velnor.app");
    standard.set("probe", true);
    standard.flush();
    // This form of is_empty throws when the folder does not exist, so a missing folder fails the
    // test as well.
    EXPECT_FALSE(fs::is_empty(folders.preferences() / "velnor"));

    // The log's folder is made private when the first record is written.
    VelLog::info(VelLog::Category::system, "environmentCheck");
    // Records reach the file through the log's queue, so without this wait the file might not hold
    // the record yet.
    ASSERT_TRUE(VelLog::flush(60s));
    EXPECT_NE(readFile(*environment.log().file()).find("environmentCheck"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(environment.log().file()->parent_path().c_str(), &info), 0);
    // The mask drops the file-type bits of st_mode; 0700 gives the owner full access and leaves
    // group and others none.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(AppEnvironment, TheLogsDebugSwitchReadsTheStandardUserDefaults) {
    TestApp app;
    // This first question also starts the reuse period: the answer false may be kept for 30 s, so
    // the switch set next is sure to be seen only after the clock has moved 31 s.
    EXPECT_FALSE(VelLog::isEnabled(VelLog::Level::debug));
    app.environment.standardDefaults().set(std::string(VelLog::DebugSwitch::debugKey), true);
    // An answer is reused for up to 30 s of the platform's clock.
    app.simulated.clock.advance(31s);
    EXPECT_TRUE(VelLog::isEnabled(VelLog::Level::debug));
}

// A graph on the simulated platform whose organisation server holds the version request back, with
// that request in flight. The platform's transport outlives the graph.
struct StalledRequest {
    // The order matters: the server must run before its address goes into the bundle, and the
    // bundle must be in place before the graph is built from the platform.
    StalledRequest() {
        server.start();
        server.script("GET", "/api/v1/version", testserver::Answer::stalled());
        BundleInfo::Dictionary info{{"CFBundleIdentifier", std::string(SimulatedPlatform::bundleIdentifier)},
                                    {"VelnorServerURL", server.baseURL().toString()}};
        simulated.bundle = BundleInfo(simulated.bundle.bundlePath(), info);
        environment = std::make_unique<AppEnvironment>(
            simulated.platform(), simulated.clock,
            AppEnvironment::Options{.testHost = true, .runComponent = "run-test"});
        // The call runs on the simulated clock, and runUntilIdle carries it as far as it can go
        // without an answer; the server is then asked whether the request arrived.
        call = spawn(simulated.clock, environment->server().fetchVersionFeed("mac"));
        simulated.clock.runUntilIdle();
        // An ASSERT cannot be used in a constructor, because it returns from the function. The
        // failure is only recorded here, and each test checks HasFailure before going on.
        EXPECT_TRUE(server.waitForRequests(1, 60s));
    }

    // Members are destroyed in reverse order: the task handle first, then the graph, then the
    // platform it was built on, and the server last.
    testserver::TestServer server;
    SimulatedPlatform simulated;
    std::unique_ptr<AppEnvironment> environment;
    TaskHandle<UpdateFeed> call;
};

TEST(AppEnvironment, EndsTheServerRequestsInFlightBeforeTheirQueueGoes) {
    StalledRequest graph;
    ASSERT_FALSE(::testing::Test::HasFailure());

    // Had the request outlived the graph, its answer would later go to the destroyed queue.
    graph.environment.reset();
    // The clock runs once more so that the waiting task can take in the cancellation and finish;
    // get is called only after that.
    graph.simulated.clock.runUntilIdle();
    ASSERT_TRUE(graph.call.isDone());
    EXPECT_THROW(graph.call.get(), CancellationError);
}

// The application never destroys its graph. Before the process's exit clean-up, the work given to the
// token queue has run, the server's request in flight has ended, and the queues refuse what comes later.
TEST(AppEnvironment, ClosesItsBackgroundQueuesForTheProcessExit) {
    StalledRequest graph;
    ASSERT_FALSE(::testing::Test::HasFailure());
    AppEnvironment& environment = *graph.environment;

    // Holds the token queue's work at a point the test controls, so that the queue is surely still
    // busy during the first close.
    std::promise<void> release;
    std::atomic<bool> lookupRan{false};
    // The work writes its flag by reference to a local variable, so it must have run before the
    // test returns; the second close waits for that.
    environment.tokenQueue().post([gate = release.get_future().share(), &lookupRan] {
        gate.wait();
        lookupRan = true;
    });
    // A lookup still running holds the exit back until the time-out.
    EXPECT_FALSE(environment.closeBackgroundQueues(20ms));
    // Timing out does not drop the work: it stays blocked on the gate and finishes after the
    // release, which is why closing can be asked for again.
    EXPECT_FALSE(lookupRan);
    release.set_value();
    EXPECT_TRUE(environment.closeBackgroundQueues(60s));
    EXPECT_TRUE(lookupRan);
    EXPECT_FALSE(environment.tokenQueue().post([] {}));
    graph.simulated.clock.runUntilIdle();
    ASSERT_TRUE(graph.call.isDone());
    // Any exception is accepted here, whereas destroying the graph must end the call with
    // CancellationError.
    EXPECT_ANY_THROW(graph.call.get());
}

} // namespace
} // namespace velnor

#pragma once

#include "App/Shell/AppPlatform.hpp"
#include "App/Shell/AppServices.hpp"
#include "Support/Clock.hpp"
#include "Support/UserDefaults.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace velnor {

class AppDelegate;
struct AppDelegateOptions;
class ClientDiagnostics;
class DeadLetterQueue;
class DeviceTokenStoring;
struct DictationFacilities;
class Executor;
class GigaAMTranscriber;
class MyTranscriptsSync;
class NotificationManager;
class PendingAudioUploadQueue;
class PendingTranscriptQueue;
class PollWorker;
class RelocationGate;
class SameOriginRedirectGuard;
class SeenAudioDeviceNames;
class SerialQueue;
class ServerClient;
class SleepBlocker;
class StorageLocations;
class SystemSleepGate;
class VelLogWriter;

namespace sim {
class SimulatedNotificationCenter;
}

// The composition root: the one place that builds the application's object graph. On a platform
// (HostPlatform in the application, simulations in tests and the demo) it builds the services in the
// order they depend on each other (user defaults, log, storage, tokens, server, delivery, diagnostics),
// hands each what it needs, and installs the process-wide instances the `shared()` accessors return;
// the delegate comes last, on the main queue. Destroying it uninstalls them, in reverse order.
//
// The application never destroys its graph: queues and probe threads may still use it while the
// process exits. Tests build one per test on temporary folders.
class AppEnvironment {
public:
    struct Options {
        // Decided once, by `main`: a test host keeps its files in folders of this run inside the
        // private temporary folder and its user defaults and device token in memory.
        bool testHost = false;
        // The folder name of this run in a test host (testRunComponent()).
        std::string runComponent;
        // A test host's banners go to the simulated desktop centre, where a test can answer them.
        bool desktopNotifications = false;
    };

    // The queue labels of the services that have their own.
    static constexpr std::string_view logQueueLabel = "com.velnor.app.vellog";
    static constexpr std::string_view serverQueueLabel = "com.velnor.app.ServerClient";
    // The user-defaults suites of a test host: the standard one and the storage layout's.
    static constexpr std::string_view testStandardSuite = "velnor-tests-standard";
    static constexpr std::string_view testStorageSuite = "velnor-tests-storage-shared";
    // The throttle store's suite of a test host.
    static constexpr std::string_view testThrottleSuite = "velnor-tests-notif-throttle";

    // `platform` and `mainQueue` (the application's main queue; a test's scheduler) must outlive the
    // environment.
    AppEnvironment(const AppPlatform& platform, Executor& mainQueue, Options options);
    ~AppEnvironment();
    AppEnvironment(const AppEnvironment&) = delete;
    AppEnvironment& operator=(const AppEnvironment&) = delete;

    const AppPlatform& platform() const { return platform_; }
    const Options& options() const { return options_; }
    Executor& mainQueue() const { return mainQueue_; }

    UserDefaults standardDefaults() const;
    VelLogWriter& log() const;
    const StorageLocations& storage() const;
    RelocationGate& relocationGate() const;
    SerialQueue& tokenQueue() const;
    // The device-token store the settings store is given.
    const std::shared_ptr<DeviceTokenStoring>& tokenStore() const;
    const SameOriginRedirectGuard& redirectGuard() const;
    ServerClient& server() const;
    PendingTranscriptQueue& pendingTranscripts() const;
    PendingAudioUploadQueue& pendingAudioUploads() const;
    DeadLetterQueue& deadLetters() const;
    PollWorker& pollWorker() const;
    ClientDiagnostics& clientDiagnostics() const;
    // The private temporary folder (the caches folder when it cannot be made), where uploads write
    // their converted audio.
    const std::filesystem::path& temporaryFolder() const;
    // The data folder of the session marker and the other small data files.
    const std::filesystem::path& sessionDirectory() const;
    SeenAudioDeviceNames& seenAudioDevices() const;
    // Holds sleep back while a recording is closed (SystemSleepGate::shared()).
    SystemSleepGate& sleepGate() const;
    // Keeps the machine awake while a recording or a job runs (SleepBlocker::shared()).
    SleepBlocker& sleepBlocker() const;
    // The gate of every banner (NotificationManager::shared()).
    NotificationManager& notifications() const;
    // The download of the user's transcripts (MyTranscriptsSync::shared()).
    MyTranscriptsSync& myTranscripts() const;
    // The local recogniser, verified and probed before its model loads (GigaAMTranscriber::shared()).
    GigaAMTranscriber& transcriber() const;
    // Dictation's audio platform, clip files, sounds and queues.
    DictationFacilities& dictation() const;
    // The concurrent queue the recogniser's recognitions run on.
    Executor& recognitionQueue() const;
    // The simulated desktop centre, where banners land and the user answers them; none where the
    // platform has a centre of its own, and in a test host, whose banners stay in memory unless it asked
    // for the desktop's.
    sim::SimulatedNotificationCenter* desktopNotificationCenter() const;

    // The graph as the delegate reads it.
    AppServices services() const;

    // For the process's exit, which never destroys the graph: ends the server's requests in flight, then
    // lets the token, server and defaults queues finish what they were given and refuse more, so none of
    // their work runs while the exit clean-up takes down what it uses (OpenSSL's tables). False when
    // one of them was still busy after `timeout`.
    bool closeBackgroundQueues(Duration timeout);

    // Builds the delegate; called once, on the main queue, and never in a test host.
    AppDelegate& makeDelegate();
    AppDelegate& makeDelegate(AppDelegateOptions options);
    // Null until makeDelegate().
    AppDelegate* delegate() const;

private:
    struct Graph;

    AppPlatform platform_;
    Options options_;
    Executor& mainQueue_;
    std::unique_ptr<Graph> graph_;
};

} // namespace velnor

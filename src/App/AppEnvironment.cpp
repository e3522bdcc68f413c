#include "App/AppEnvironment.hpp"

#include "App/DebugLog.hpp"
#include "App/Shell/AppDelegate.hpp"
#include "App/Shell/DictationFacilities.hpp"
#include "App/Shell/SystemSleepGate.hpp"
#include "Diagnostics/ClientDiagnostics.hpp"
#include "Diagnostics/SessionMarker.hpp"
#include "Notifications/FakeNotificationCenter.hpp"
#include "Notifications/NotificationManager.hpp"
#include "Notifications/RealNotificationCenter.hpp"
#include "Permissions/SystemAudioPermission.hpp"
#include "Permissions/SystemAudioProbe.hpp"
#include "Platform/AudioDeviceDirectory.hpp"
#include "Platform/Host/PosixChildProcesses.hpp"
#include "Platform/HttpTransportScope.hpp"
#include "Platform/Sim/SimulatedNotificationCenter.hpp"
#include "Platform/SystemFolders.hpp"
#include "Services/Delivery/DeadLetterQueue.hpp"
#include "Services/Delivery/PendingAudioUploadQueue.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Services/Delivery/PollWorker.hpp"
#include "Services/Log/DiagnosticsScrubber.hpp"
#include "Services/Log/SeenAudioDeviceNames.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Services/MyTranscripts/MyTranscriptsSync.hpp"
#include "Services/Power/SleepBlocker.hpp"
#include "Services/Server/SameOriginRedirectGuard.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Services/Settings/AppConstants.hpp"
#include "Services/Settings/LaunchAtLogin.hpp"
#include "Services/Settings/StandardUserDefaults.hpp"
#include "Services/Storage/RelocationGate.hpp"
#include "Services/Storage/StorageLocations.hpp"
#include "Services/Tokens/DeviceTokenStores.hpp"
#include "Services/Tokens/TokenIO.hpp"
#include "Support/Files.hpp"
#include "Support/NotificationCenter.hpp"
#include "Support/SerialQueue.hpp"
#include "Support/SharedInstance.hpp"
#include "Transcription/GigaAMTranscriber.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <utility>

namespace velnor {

namespace {

// The standard suite's store: the JSON files of the user's preferences folder, written on a queue of
// their own; in a test host, memory only.
std::shared_ptr<DefaultsStore> makeDefaultsStore(const AppPlatform& platform, bool testHost,
                                                 Executor& writer) {
    // The choice is made once for the whole graph: the named test suites and the standard one sit
    // on the same store, so a test host leaves no preference files behind.
    if (testHost)
        return std::make_shared<InMemoryDefaultsStore>();
    const std::filesystem::path folder = platform.folders.preferences() / "velnor";
    try {
        createOwnerOnlyDirectory(folder);
    } catch (...) {
        // The store reports its own failures when it saves.
    }
    return std::make_shared<JsonFileDefaultsStore>(folder, platform.clock, writer);
}

// Test hosts are many short processes; the log folders of runs whose process has ended are removed so
// that the temporary folder does not fill up. Runs on the log writer's queue, off the caller's thread.
void removeFinishedRuns(const std::filesystem::path& runs, const std::filesystem::path& own) {
    // The outer try covers opening and walking the folder, so a missing runs folder or an entry
    // that vanishes midway ends the pass quietly.
    try {
        for (const auto& entry : std::filesystem::directory_iterator(runs)) {
            const std::string name = entry.path().filename().string();
            if (entry.path() == own || !name.starts_with("run-"))
                continue;
            // The process number sits between "run-" and the next dash. "run-4312-ab" has its dash
            // at 8, so 8 - 4 = 4 characters give "4312". Without a second dash the count wraps to
            // a huge value and substr stops at the end of the name, so "run-4312" gives the same.
            // "run--x" gives an empty text and is skipped.
            const std::string pidText = name.substr(4, name.find('-', 4) - 4);
            // Nine digits reach at most 999999999, which fits a 32-bit pid_t, so stol cannot
            // overflow and the cast keeps the value.
            if (pidText.empty() || pidText.size() > 9 ||
                pidText.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const auto pid = static_cast<pid_t>(std::stol(pidText));
            std::error_code ignored;
            // Signal 0 delivers nothing and only tests whether the process exists. Only ESRCH
            // counts as ended: EPERM means the process is there but belongs to someone else, so
            // its folder stays. A pid of 0 would address the caller's own process group and is
            // excluded. When a number has been reused by a living process, the folder waits for a
            // later run.
            if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH)
                std::filesystem::remove_all(entry.path(), ignored);
        }
    } catch (const std::exception&) {
        // Leftovers are harmless; the next run tries again.
    }
}

std::unique_ptr<VelLogWriter> makeLogWriter(const AppPlatform& platform,
                                            const AppEnvironment::Options& options,
                                            const UserDefaults& standardDefaults) {
    // The writer is made in either case; when finding the location throws, the file option stays
    // at its default. A test host skips the custom-server question, so its location does not
    // depend on the bundle's server.
    VelLogWriter::Options writerOptions;
    try {
        const bool customServer = !options.testHost && AppConstants::isCustomServerBuild(platform.bundle);
        writerOptions.file =
            VelLog::logFileLocation(platform.folders, options.testHost, customServer, options.runComponent);
    } catch (const std::exception&) {
        // No usable folder: records are still mirrored to the system log.
    }
    writerOptions.defaults = standardDefaults;
    auto writer = std::make_unique<VelLogWriter>(std::move(writerOptions), platform.clock,
                                                 std::string(AppEnvironment::logQueueLabel));
    // The log file's folder belongs to this run and its parent holds the other runs. The task owns
    // a copy of the path and derives the parent from it, so directory entries are spelled the same
    // way and the comparison that spares this run's own folder matches.
    if (writer->file() && options.testHost)
        writer->queue().post(
            [folder = writer->file()->parent_path()] { removeFinishedRuns(folder.parent_path(), folder); });
    return writer;
}

ServerClient::Options serverOptions(const AppPlatform& platform, const SameOriginRedirectGuard& guard) {
    ServerClient::Options options;
    options.appVersion = ServerClient::appVersionHeader(platform.bundle);
    // The guard is passed by address and has to outlive the client, which is why Graph declares it
    // before the server.
    options.redirectGuard = &guard;
    return options;
}

// The private temporary folder, where the re-upload writes its WAV files; the caches folder when the
// private one cannot be made.
std::filesystem::path uploadTemporaryFolder(const SystemFolders& folders) {
    try {
        return folders.temporary();
    } catch (const std::exception&) {
        return folders.caches();
    }
}

// The notification centre the banners go to: in a test host one in memory unless it asked for the
// desktop's; otherwise the platform's centre, or where it has none a simulated one (`desktop`, built
// here), behind the real adapter.
std::unique_ptr<NotificationCentering>
makeNotificationCenter(const AppPlatform& platform, const AppEnvironment::Options& options,
                       std::unique_ptr<sim::SimulatedNotificationCenter>& desktop) {
    // The desktop parameter stays null on the first two paths. On the last one it takes ownership
    // of the simulated centre, and the adapter returned refers to that object. The caller must
    // therefore keep desktop alive longer than the result, as Graph does by declaring it first.
    if (options.testHost && !options.desktopNotifications)
        return std::make_unique<FakeNotificationCenter>();
    if (platform.notifications)
        return std::make_unique<RealNotificationCenter>(*platform.notifications);
    desktop = std::make_unique<sim::SimulatedNotificationCenter>(platform.clock);
    return std::make_unique<RealNotificationCenter>(*desktop);
}

// The second parameter names the slot where the type alone would be too general: a SerialQueue is
// installed under TokenIO and a UserDefaults under StandardUserDefaults, so neither claims the
// slot of its bare type.
template <class T, class Tag = T> using Installed = typename SharedInstance<T, Tag>::Scope;

} // namespace

// Members are built in declaration order, each service after what it uses, and each installed right
// after it is built; they are uninstalled and destroyed in reverse.
struct AppEnvironment::Graph {
    // Initialisers run in the order the members are declared, not the order listed here, so moving
    // a declaration changes both when it is built and when it goes. Members not listed, such as
    // relocationGate, redirectGuard and childProcesses, are default-built at their place in that
    // order. If a later initialiser throws, the members already built are destroyed in reverse,
    // and the ending structs among them still do their work.
    Graph(const AppPlatform& platform, Executor& mainQueue, const Options& options)
        : defaultsQueue("com.velnor.app.defaults")
        , defaultsStore(makeDefaultsStore(platform, options.testHost, defaultsQueue))
        , standardDefaults(options.testHost
                               ? UserDefaults(std::string(testStandardSuite), defaultsStore)
                               : UserDefaults(platform.bundle.bundleIdentifier().value_or("com.velnor.app"),
                                              defaultsStore))
        , standardDefaultsInstalled(standardDefaults)
        , log(makeLogWriter(platform, options, standardDefaults))
        , logInstalled(*log)
        , dataFolderName(AppConstants::dataFolderName(platform.bundle))
        , storage(StorageLocations::standardLayout(
              platform.folders, options.testHost, options.runComponent, dataFolderName,
              options.testHost ? UserDefaults(std::string(testStorageSuite), defaultsStore)
                               : standardDefaults,
              platform.fileSystem, platform.volumeRoots))
        , storageInstalled(storage)
        , relocationGateInstalled(relocationGate)
        , tokenQueue(TokenIO::makeQueue())
        , tokenQueueInstalled(*tokenQueue)
        , tokenStore(DeviceTokenStores::standard(options.testHost, storage.internalDirectory(),
                                                 platform.keychain, platform.clock))
        , redirectGuardInstalled(redirectGuard)
        , serverTransport(platform.http)
        , serverQueue(std::make_unique<SerialQueue>(std::string(serverQueueLabel)))
        , server(AppConstants::serverBaseURL(AppConstants::defaultServerURL(platform.bundle)), std::nullopt,
                 serverTransport, platform.clock, *serverQueue, serverOptions(platform, redirectGuard))
        , serverQueueEnd{serverTransport, serverQueue}
        , serverInstalled(server)
        , temporaryFolder(uploadTemporaryFolder(platform.folders))
        , pendingTranscripts(storage.queueFileURL(PendingTranscriptQueue::fileName), platform.fileSystem,
                             platform.clock)
        , pendingTranscriptsInstalled(pendingTranscripts)
        , pendingAudioUploads(storage.queueFileURL(PendingAudioUploadQueue::fileName), platform.fileSystem,
                              platform.clock)
        , pendingAudioUploadsInstalled(pendingAudioUploads)
        , deadLetters(storage.queueFileURL(DeadLetterQueue::fileName), platform.fileSystem, platform.clock)
        , deadLettersInstalled(deadLetters)
        , notificationCenter(makeNotificationCenter(platform, options, desktopNotificationCenter))
        , notifications(NotificationManager::create(
              {.center = *notificationCenter,
               .defaults = options.testHost ? UserDefaults(std::string(testThrottleSuite), defaultsStore)
                                            : standardDefaults,
               .clock = platform.clock,
               .mainQueue = mainQueue}))
        , notificationsInstalled(*notifications)
        , healthSignals(options.testHost
                            ? UserDefaults(std::string(UpdateHealthSignalStore::testSuite), defaultsStore)
                            : standardDefaults)
        , healthSignalsInstalled(healthSignals)
        , pollWorker(PollWorker::Dependencies{.mainQueue = mainQueue,
                                              .serverClient = server,
                                              .pendingTranscriptQueue = pendingTranscripts,
                                              .pendingAudioUploadQueue = pendingAudioUploads,
                                              .deadLetterQueue = deadLetters,
                                              .defaults = standardDefaults,
                                              .healthSignals = healthSignals,
                                              .storageLocations = storage,
                                              .fileSystem = platform.fileSystem,
                                              .conversionQueue = ConcurrentQueue::global(Priority::utility),
                                              .temporaryFolder = temporaryFolder,
                                              .notificationCenter = NotificationCenter::defaultCenter()})
        , pollWorkerInstalled(pollWorker)
        , myTranscripts(MyTranscriptsSync::create(
              {.server = server,
               .queue = platform.serialQueue("com.velnor.app.myTranscripts"),
               .storage = storage,
               .ledgerURL = MyTranscriptsSync::ledgerURLProvider(
                   storage, [&client = server] { return client.currentServerURL(); }),
               .folderProvider = MyTranscriptsSync::folderProvider(storage),
               .notBefore = platform.clock.now() + MyTranscriptsSync::launchDelay,
               .clock = platform.clock}))
        , myTranscriptsInstalled(*myTranscripts)
        , myTranscriptsEnd{myTranscripts}
        , clientDiagnosticsInstalled(clientDiagnostics)
        , sessionDirectory(SessionMarker::standardDirectory(platform.folders, options.testHost,
                                                            dataFolderName, options.runComponent))
        , seenAudioDevices(sessionDirectory)
        , seenAudioDevicesInstalled(seenAudioDevices)
        , audioDevicesInstalled(platform.audioDevices)
        , deviceObserver(platform.audioDevices)
        , deviceObserverInstalled(deviceObserver)
        , sleepGate(platform.system.power, mainQueue)
        , sleepGateInstalled(sleepGate)
        , sleepBlocker(platform.system.powerAssertions)
        , sleepBlockerInstalled(sleepBlocker)
        , inferenceQueue(std::make_unique<ConcurrentQueue>(std::string(GigaAMTranscriber::queueLabel),
                                                           Priority::userInitiated))
        , transcriber(GigaAMTranscriber::defaultOptions(platform.bundle, standardDefaults,
                                                        platform.fileSystem, childProcesses),
                      *inferenceQueue, platform.clock)
        , inferenceQueueEnd{inferenceQueue}
        , transcriberInstalled(transcriber)
        , systemAudioPermission(SystemAudioPermission::standard(
              platform.audio.coreAudio, platform.serialQueue(std::string(SystemAudioProbe::queueLabel)),
              platform.serialQueue("com.velnor.app.systemaudio.probe.timeouts"), platform.clock,
              NotificationCenter::defaultCenter()))
        , systemAudioPermissionInstalled(*systemAudioPermission)
        // A test host never touches the user's real login items.
        , launchAtLogin(options.testHost ? nullptr : platform.loginItems)
        , launchAtLoginInstalled(launchAtLogin)
        , dictation(platform, storage, options.testHost, mainQueue, standardDefaults) {
        // The manager is not among the worker's dependencies and is set here, once both exist. The
        // worker gets a bare pointer, which stays valid because the manager is declared earlier
        // and so is released later.
        pollWorker.setNotifications(notifications.get());
    }

    // Declared first so that it is destroyed last: the store is given this queue as its writer,
    // and services further down may still save preferences while they are taken down.
    SerialQueue defaultsQueue;
    std::shared_ptr<DefaultsStore> defaultsStore;
    UserDefaults standardDefaults;
    Installed<UserDefaults, StandardUserDefaults> standardDefaultsInstalled;

    std::unique_ptr<VelLogWriter> log;
    Installed<VelLogWriter> logInstalled;

    // Named once and used twice, for the storage layout and for the session directory, so that
    // both follow the same bundle.
    std::string dataFolderName;
    const StorageLocations storage;
    Installed<const StorageLocations> storageInstalled;
    RelocationGate relocationGate;
    Installed<RelocationGate> relocationGateInstalled;

    // Installed for TokenIO before the token store is made, and uninstalled only after the store's
    // reference here has been released.
    std::unique_ptr<SerialQueue> tokenQueue;
    Installed<SerialQueue, TokenIO> tokenQueueInstalled;
    std::shared_ptr<DeviceTokenStoring> tokenStore;

    const SameOriginRedirectGuard redirectGuard;
    Installed<const SameOriginRedirectGuard> redirectGuardInstalled;
    // The platform's transport outlives the graph: the client's requests still in flight are ended
    // before the queue their answers resume on goes.
    HttpTransportScope serverTransport;
    // Held by pointer so that it can go out of turn. The client needs the queue at construction,
    // so the queue is declared first, and plain reverse order would destroy it after the client.
    // serverQueueEnd resets the pointer earlier, while the client its work refers to still exists.
    std::unique_ptr<SerialQueue> serverQueue;
    ServerClient server;
    // Ends the client's requests, then the queue, running the client's work still on it (requests it
    // sends from here on fail at once), before the client goes.
    struct QueueEnd {
        // These are references to the graph's own members. The reset leaves serverQueue null, so
        // its turn in the normal destruction order later does nothing.
        HttpTransportScope& transport;
        std::unique_ptr<SerialQueue>& queue;
        ~QueueEnd() {
            transport.close();
            queue.reset();
        }
    } serverQueueEnd;
    // Declared after serverQueueEnd, so the client is uninstalled first and can no longer be found
    // as the shared instance while its queue is being drained.
    Installed<ServerClient> serverInstalled;

    std::filesystem::path temporaryFolder;
    // The three delivery queues keep their files where storage places them, and they precede the
    // poll worker because it is built with references to them.
    PendingTranscriptQueue pendingTranscripts;
    Installed<PendingTranscriptQueue> pendingTranscriptsInstalled;
    PendingAudioUploadQueue pendingAudioUploads;
    Installed<PendingAudioUploadQueue> pendingAudioUploadsInstalled;
    DeadLetterQueue deadLetters;
    Installed<DeadLetterQueue> deadLettersInstalled;

    // Declared before the poll worker, which posts through the manager, so they outlive it.
    std::unique_ptr<sim::SimulatedNotificationCenter> desktopNotificationCenter;
    // Either the in-memory centre or an adapter. The adapter may refer to the simulated centre
    // above, so these two declarations must not change places.
    std::unique_ptr<NotificationCentering> notificationCenter;
    std::shared_ptr<NotificationManager> notifications;
    Installed<NotificationManager> notificationsInstalled;

    // A test host records these signals in a suite of its own, while the poll worker below still
    // receives the standard defaults beside them.
    UpdateHealthSignalStore healthSignals;
    Installed<UpdateHealthSignalStore> healthSignalsInstalled;
    PollWorker pollWorker;
    Installed<PollWorker> pollWorkerInstalled;

    std::shared_ptr<MyTranscriptsSync> myTranscripts;
    Installed<MyTranscriptsSync> myTranscriptsInstalled;
    // Stops the sync's runs and retries before what they use goes; work still queued finds it stopped.
    struct SyncEnd {
        // Releasing the graph's pointer might not destroy the sync while another holder keeps it,
        // so shutDown is called outright. This happens before the sync is uninstalled and before
        // the server and storage go, both of which its providers refer to.
        std::shared_ptr<MyTranscriptsSync>& sync;
        ~SyncEnd() { sync->shutDown(); }
    } myTranscriptsEnd;

    ClientDiagnostics clientDiagnostics;
    Installed<ClientDiagnostics> clientDiagnosticsInstalled;
    // Must precede seenAudioDevices, which is built from this path.
    std::filesystem::path sessionDirectory;
    SeenAudioDeviceNames seenAudioDevices;
    Installed<SeenAudioDeviceNames> seenAudioDevicesInstalled;
    // Installs the platform's own directory. The graph does not own it, so only the registration
    // ends here and the platform has to outlive the graph.
    Installed<AudioDeviceDirectory> audioDevicesInstalled;
    DiagnosticsScrubber::DeviceObserver deviceObserver;
    Installed<DiagnosticsScrubber::DeviceObserver> deviceObserverInstalled;

    // Registered for power messages only when the delegate starts it.
    SystemSleepGate sleepGate;
    Installed<SystemSleepGate> sleepGateInstalled;
    // Keeps the machine awake while a recording or a job runs.
    SleepBlocker sleepBlocker;
    Installed<SleepBlocker> sleepBlockerInstalled;

    // Runs the model's probe program.
    PosixChildProcesses childProcesses;
    // The one local recogniser: meetings and dictation share its model.
    std::unique_ptr<ConcurrentQueue> inferenceQueue;
    GigaAMTranscriber transcriber;
    // Ends the queue, letting running recognitions finish, before the recogniser goes.
    struct InferenceEnd {
        // Runs after the recogniser has been uninstalled and before it is destroyed. The reset
        // leaves the pointer null, so recognitionQueue must not be called from here on.
        std::unique_ptr<ConcurrentQueue>& queue;
        ~InferenceEnd() { queue.reset(); }
    } inferenceQueueEnd;
    Installed<GigaAMTranscriber> transcriberInstalled;

    // Capture and the permissions screens share its verdict.
    std::unique_ptr<SystemAudioPermission> systemAudioPermission;
    Installed<SystemAudioPermission> systemAudioPermissionInstalled;
    // Built with a null login-items service in a test host, and otherwise with whatever the
    // platform supplies.
    LaunchAtLogin launchAtLogin;
    Installed<LaunchAtLogin> launchAtLoginInstalled;

    // The last service to be built, from the platform, storage and standard defaults, so it is
    // gone before any of the graph's services it was given.
    DictationFacilities dictation;

    // Null until makeDelegate runs. As the last member it is destroyed first, while the services
    // it was handed and the shared instances are still in place.
    std::unique_ptr<AppDelegate> delegate;
};

// The graph is built from the members and not from the parameters, because options has been moved
// from by then.
AppEnvironment::AppEnvironment(const AppPlatform& platform, Executor& mainQueue, Options options)
    : platform_(platform)
    , options_(std::move(options))
    , mainQueue_(mainQueue)
    , graph_(std::make_unique<Graph>(platform_, mainQueue_, options_)) {}

// Defaulted here and not in the class, because deleting the graph needs the complete Graph type,
// which this source defines.
AppEnvironment::~AppEnvironment() = default;

UserDefaults AppEnvironment::standardDefaults() const {
    return graph_->standardDefaults;
}

// Like the accessors below that return references, this reaches into the graph: the result is
// valid only while the environment lives. Being const does not make the service read-only, since
// the pointer to the graph does not pass constness on.
VelLogWriter& AppEnvironment::log() const {
    return *graph_->log;
}

const StorageLocations& AppEnvironment::storage() const {
    return graph_->storage;
}

RelocationGate& AppEnvironment::relocationGate() const {
    return graph_->relocationGate;
}

// Gives the queues one shared time limit and returns true only if each of them closed. With a
// timeout of 5 s, a token queue that takes 2 s leaves 3 s for the server queue; if that uses them
// up, the defaults queue is closed with zero.
bool AppEnvironment::closeBackgroundQueues(Duration timeout) {
    const MonotonicTime deadline = SystemClock::instance().monotonicNow() + timeout;
    // Measured on the monotonic clock, so a change of the wall clock neither stretches nor cuts
    // the wait. The lower bound keeps a passed deadline from becoming a negative timeout.
    auto left = [&] { return std::max(Duration::zero(), deadline - SystemClock::instance().monotonicNow()); };
    // Comes first so that requests in flight end and their answers do not keep the server queue
    // waiting.
    graph_->serverTransport.close();
    bool closed = true;
    // The defaults queue is last because work finishing on the other two may still save
    // preferences through it.
    for (SerialQueue* queue : {graph_->tokenQueue.get(), graph_->serverQueue.get(), &graph_->defaultsQueue})
        if (queue)
            closed = queue->close(left()) && closed;
    // False means that at least one queue missed its time. The close call stands left of && in the
    // loop, so a failure does not stop the remaining queues from being closed.
    return closed;
}

SerialQueue& AppEnvironment::tokenQueue() const {
    return *graph_->tokenQueue;
}

const std::shared_ptr<DeviceTokenStoring>& AppEnvironment::tokenStore() const {
    return graph_->tokenStore;
}

const SameOriginRedirectGuard& AppEnvironment::redirectGuard() const {
    return graph_->redirectGuard;
}

ServerClient& AppEnvironment::server() const {
    return graph_->server;
}

PendingTranscriptQueue& AppEnvironment::pendingTranscripts() const {
    return graph_->pendingTranscripts;
}

PendingAudioUploadQueue& AppEnvironment::pendingAudioUploads() const {
    return graph_->pendingAudioUploads;
}

DeadLetterQueue& AppEnvironment::deadLetters() const {
    return graph_->deadLetters;
}

PollWorker& AppEnvironment::pollWorker() const {
    return graph_->pollWorker;
}

ClientDiagnostics& AppEnvironment::clientDiagnostics() const {
    return graph_->clientDiagnostics;
}

const std::filesystem::path& AppEnvironment::sessionDirectory() const {
    return graph_->sessionDirectory;
}

SeenAudioDeviceNames& AppEnvironment::seenAudioDevices() const {
    return graph_->seenAudioDevices;
}

SystemSleepGate& AppEnvironment::sleepGate() const {
    return graph_->sleepGate;
}

SleepBlocker& AppEnvironment::sleepBlocker() const {
    return graph_->sleepBlocker;
}

// Returned as a plain Executor: callers can put work on the queue, while ending it stays with the
// graph.
Executor& AppEnvironment::recognitionQueue() const {
    return *graph_->inferenceQueue;
}

DictationFacilities& AppEnvironment::dictation() const {
    return graph_->dictation;
}

GigaAMTranscriber& AppEnvironment::transcriber() const {
    return graph_->transcriber;
}

NotificationManager& AppEnvironment::notifications() const {
    return *graph_->notifications;
}

// Null unless the simulated centre was built, that is when the platform brings its own centre or a
// test host uses the in-memory one.
sim::SimulatedNotificationCenter* AppEnvironment::desktopNotificationCenter() const {
    return graph_->desktopNotificationCenter.get();
}

const std::filesystem::path& AppEnvironment::temporaryFolder() const {
    return graph_->temporaryFolder;
}

MyTranscriptsSync& AppEnvironment::myTranscripts() const {
    return *graph_->myTranscripts;
}

// Gathers the finished services so that the delegate can be built without knowing the environment.
// The bundle is put together anew on each call and depends on the graph staying alive. Its
// debugLog function captures nothing, and the delegate itself is not part of it.
AppServices AppEnvironment::services() const {
    Graph& graph = *graph_;
    return AppServices{
        .platform = platform_,
        .mainQueue = mainQueue_,
        .standardDefaults = graph.standardDefaults,
        .storage = graph.storage,
        .relocationGate = graph.relocationGate,
        .tokenQueue = *graph.tokenQueue,
        .tokenStore = graph.tokenStore,
        .server = graph.server,
        .pendingTranscripts = graph.pendingTranscripts,
        .pendingAudioUploads = graph.pendingAudioUploads,
        .deadLetters = graph.deadLetters,
        .pollWorker = graph.pollWorker,
        .clientDiagnostics = graph.clientDiagnostics,
        .temporaryFolder = graph.temporaryFolder,
        .sleepGate = graph.sleepGate,
        .sleepBlocker = graph.sleepBlocker,
        .notifications = *graph.notifications,
        .myTranscripts = *graph.myTranscripts,
        .transcriber = graph.transcriber,
        .launchAtLogin = graph.launchAtLogin,
        .dictation = graph.dictation,
        .testHost = options_.testHost,
        .sessionDirectory = graph.sessionDirectory,
        .seenAudioDevices = graph.seenAudioDevices,
        .logFile = log().file(),
        .debugLog = [](std::string_view line) { DebugLog::append(line); },
    };
}

// Same as the overload below with default options, including the replacement of an earlier
// delegate.
AppDelegate& AppEnvironment::makeDelegate() {
    return makeDelegate(AppDelegateOptions{});
}

// A second call replaces the delegate. The new one is fully built before the assignment destroys
// the old one, so both exist for a moment, and references returned earlier are dangling
// afterwards. If construction throws, the old delegate stays.
AppDelegate& AppEnvironment::makeDelegate(AppDelegateOptions options) {
    graph_->delegate = std::make_unique<AppDelegate>(services(), std::move(options));
    return *graph_->delegate;
}

// Null before the first makeDelegate, so callers have to check; the pointer remains owned by the
// graph.
AppDelegate* AppEnvironment::delegate() const {
    return graph_->delegate.get();
}

} // namespace velnor

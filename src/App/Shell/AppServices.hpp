#pragma once

#include "App/Shell/AppPlatform.hpp"
#include "Support/UserDefaults.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace velnor {

class ClientDiagnostics;
class DeadLetterQueue;
class DeviceTokenStoring;
struct DictationFacilities;
class MyTranscriptsSync;
class Executor;
class GigaAMTranscriber;
class LaunchAtLogin;
class NotificationManager;
class PendingAudioUploadQueue;
class PendingTranscriptQueue;
class PollWorker;
class RelocationGate;
class SeenAudioDeviceNames;
class SerialQueue;
class ServerClient;
class SleepBlocker;
class StorageLocations;
class SystemSleepGate;

// The graph the composition root built, as the delegate and its meeting stack read it. Only the root
// fills one in; everything referenced outlives the delegate.
struct AppServices {
    const AppPlatform& platform;
    // The application's main queue; a test's scheduler.
    Executor& mainQueue;
    UserDefaults standardDefaults;
    const StorageLocations& storage;
    RelocationGate& relocationGate;
    SerialQueue& tokenQueue;
    // The device-token store the settings store is given.
    std::shared_ptr<DeviceTokenStoring> tokenStore;
    ServerClient& server;
    PendingTranscriptQueue& pendingTranscripts;
    PendingAudioUploadQueue& pendingAudioUploads;
    DeadLetterQueue& deadLetters;
    PollWorker& pollWorker;
    ClientDiagnostics& clientDiagnostics;
    // Where uploads write their converted audio.
    const std::filesystem::path& temporaryFolder;
    SystemSleepGate& sleepGate;
    // Keeps the machine awake while a recording or a job runs.
    SleepBlocker& sleepBlocker;
    NotificationManager& notifications;
    // The download of the user's transcripts (MyTranscriptsSync::shared()).
    MyTranscriptsSync& myTranscripts;
    // The one local recogniser, shared by meetings and dictation.
    GigaAMTranscriber& transcriber;
    // Whether the application starts at login (LaunchAtLogin::shared()).
    LaunchAtLogin& launchAtLogin;
    // What the dictation controller is made of.
    DictationFacilities& dictation;
    // A test host: nothing is reported as the application's own.
    bool testHost;
    // The per-run folder of the session marker, crash reports and crash records.
    const std::filesystem::path& sessionDirectory;
    SeenAudioDeviceNames& seenAudioDevices;
    // The log file whose tail reports carry; none: the log is not written to a file.
    std::optional<std::filesystem::path> logFile;
    // Free-text debug lines of older code, kept as structured debug records.
    std::function<void(std::string_view line)> debugLog;
};

} // namespace velnor

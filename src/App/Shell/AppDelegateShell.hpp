#pragma once

// The delegate's shell components and the stand-ins they run on. Included by the delegate's sources
// only.

#include "App/Shell/AppDelegate.hpp"
#include "App/Shell/DeviceTokenBootstrap.hpp"
#include "App/Shell/MyTranscriptsMenu.hpp"
#include "App/Shell/NotificationActionWiring.hpp"
#include "App/Shell/PermissionsServices.hpp"
#include "App/Shell/PermissionsWiring.hpp"
#include "App/Shell/SettingsWindowController.hpp"
#include "App/Shell/ShortcutWiring.hpp"
#include "App/Shell/SleepWakeHandling.hpp"
#include "App/Shell/StatusMenu.hpp"
#include "App/Shell/StorageWiring.hpp"
#include "App/Shell/TerminationSequence.hpp"
#include "App/Shell/UpdateCrashWiring.hpp"
#include "Onboarding/PairingSettings.hpp"
#include "Permissions/AppSignature.hpp"
#include "Permissions/PermissionsModel.hpp"
#include "Permissions/PermissionsWindowController.hpp"
#include "Services/Housekeeping/OrphanRecordingSweeper.hpp"
#include "Services/Server/NetworkWatcher.hpp"
#include "Services/Storage/StorageController.hpp"

#include <memory>

namespace velnor {

class Pasteboard;
class Workspace;

// Built with the delegate, which owns it; every component is the shell's own and its hooks reach the
// others through the shell, so none of them outlives what it calls. The status rows are made first:
// the components that keep one of them hold it from the start, while the status item is shown only at
// the launch's presence step.
struct AppDelegate::Shell {
    Shell(AppDelegate& delegate, std::shared_ptr<Pasteboard> pasteboard);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    PermissionsModel& permissionsModel();
    PermissionsWindowController& permissionsWindow();
    // The dictation permissions missing now, by name.
    std::vector<std::string> missingDictationPermissions();
    void refreshPermissions();
    void openMicrophoneSettings();
    // The orphan sweep after a wake: the housekeeping sweeper over the recordings folders.
    Task<int> sweepOrphans(ProcessingQueue& queue, std::set<std::string> excludedBases, Date now);
    // The settings window, its content built on its first opening.
    std::unique_ptr<SettingsWindowController> makeSettingsWindow();

    AppDelegate& delegate;
    std::shared_ptr<Pasteboard> pasteboard;
    // The platform's opener, or one that only records where the platform has none.
    std::unique_ptr<Workspace> ownOpener;
    Workspace& opener;
    std::unique_ptr<StatusItem> statusItem;
    std::unique_ptr<MyTranscriptsMenu> myTranscripts;
    std::unique_ptr<StatusMenu> statusMenu;

    std::unique_ptr<PermissionsServices> permissionServices;
    std::unique_ptr<PermissionsModel> permissions;
    std::unique_ptr<PermissionsWindowController> permissionsWindowController;
    std::unique_ptr<PermissionsWiring> permissionsWiring;

    SettingsManagerPairingSettings pairingSettings;
    std::unique_ptr<DeviceTokenBootstrap> deviceToken;
    std::unique_ptr<NotificationActionWiring> notificationActions;
    std::unique_ptr<ShortcutWiring> shortcuts;

    std::unique_ptr<StorageController> storage;
    std::unique_ptr<OrphanRecordingSweeper> sweeper;
    std::unique_ptr<NetworkWatcher> networkWatcher;
    std::unique_ptr<StorageWiring> storageWiring;

    std::shared_ptr<CrashReporter> crashReporter;
    std::unique_ptr<UpdateCrashWiring> updateCrash;
    std::unique_ptr<SleepWakeHandling> sleepWake;
    std::unique_ptr<TerminationSequence> termination;
    std::unique_ptr<SettingsWindowController> settingsWindow;
};

} // namespace velnor

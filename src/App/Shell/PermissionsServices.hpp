#pragma once

#include "Detection/NSAppleScriptBrowserRunner.hpp"
#include "Permissions/AppSignature.hpp"
#include "Permissions/PermissionsModel.hpp"
#include "Permissions/PermissionsReader.hpp"
#include "Permissions/SystemAudioPermissionChecking.hpp"
#include "Permissions/SystemSettingsOpener.hpp"
#include "Permissions/TCCResetter.hpp"
#include "Platform/Host/HostPrivacyAccess.hpp"
#include "Platform/Host/ManifestCodeSignatures.hpp"
#include "Platform/Host/ProcessAppRelauncher.hpp"
#include "Platform/Host/ProcessCommandRunner.hpp"
#include "Platform/SettingsApplications.hpp"
#include "Support/NotificationCenter.hpp"
#include "Support/SharedInstance.hpp"

#include <functional>
#include <memory>

namespace velnor {

class AccessibilityWindows;
class AppleEvents;
class BundleInfo;
class NSWorkspaceLike;
class NotificationManager;
class Workspace;

// What the delegate's permissions model runs on, built from the platform: the privacy gates, the
// browsers' automation permission, the reader, tccutil behind a process runner with its 10 s time-out,
// the settings opener, the relauncher and the running copy's signature. Lives as long as the model.
struct PermissionsServices {
    // What it takes of the platform; each pointer left null gets the desktop's own.
    struct Platform {
        const BundleInfo& bundle;
        const AccessibilityWindows& accessibility;
        // Whether a keyboard tap can be made tells the desktop's Accessibility trust.
        KeyEventTaps& keyTaps;
        AppleEvents& appleEvents;
        const NSWorkspaceLike& workspace;
        // Where readings block, off the main queue.
        Executor& background;
        PrivacyAccess* privacy = nullptr;
        NotificationCenter* distributedNotifications = nullptr;
        AppRelaunching* relauncher = nullptr;
        CodeSignatures* codeSignatures = nullptr;
        SettingsApplications* settingsApplications = nullptr;
    };

    // `terminate` ends the application after a relaunch was handed over.
    PermissionsServices(const Platform& platform, Executor& mainQueue, NotificationManager& notifications,
                        Workspace& opener, SystemAudioPermissionChecking& systemAudio,
                        std::function<void()> terminate);
    PermissionsServices(const PermissionsServices&) = delete;
    PermissionsServices& operator=(const PermissionsServices&) = delete;

    std::unique_ptr<PermissionsModel> makeModel(UserDefaults defaults, bool dictationEnabled);

    Executor& mainQueue;
    std::unique_ptr<HostPrivacyAccess> ownPrivacy;
    PrivacyAccess& privacy;
    NotificationCenter ownDistributed;
    NotificationCenter& distributed;
    std::unique_ptr<ProcessAppRelauncher> ownRelauncher;
    AppRelaunching& relauncher;
    std::filesystem::path bundle;
    // The process's verdict (SystemAudioPermission::shared()).
    SystemAudioPermissionChecking& systemAudio;
    NSAppleScriptBrowserRunner browsers;
    PermissionsReader reader;
    ProcessCommandRunner commands;
    TCCResetter resetter;
    NoSettingsApplications noSettings;
    // SystemSettingsOpener::shared() while these services live.
    SystemSettingsOpener settingsOpener;
    SharedInstance<SystemSettingsOpener>::Scope settingsOpenerInstalled{settingsOpener};
    std::function<void(std::function<void(bool)>)> requestNotifications;
    std::unique_ptr<ManifestCodeSignatures> ownSignatures;
    CodeSignatures& signatures;
    AppSignatureReader signatureReader;
};

} // namespace velnor

/*
 * Builds the objects that the permissions model works with and then makes the model from them. For
 * the replaceable services the platform may supply its own; otherwise an owned default is created,
 * and a reference beside it hides which of the two is in use. The rest of the code goes through
 * those references. The model is given references and a pointer into this object, so this object
 * must outlive it.
 */
#include "App/Shell/PermissionsServices.hpp"

#include "Notifications/NotificationManager.hpp"
#include "Platform/BundleInfo.hpp"
#include "Support/SerialQueue.hpp"

namespace velnor {

namespace {

// Null here means that the platform brought its own privacy access. The constructor relies on the
// opposite checks agreeing: exactly one of the owned and the given object exists, so its choice
// never dereferences null.
std::unique_ptr<HostPrivacyAccess> privacyUnlessGiven(const PermissionsServices::Platform& platform) {
    if (platform.privacy)
        return nullptr;
    return std::make_unique<HostPrivacyAccess>(platform.keyTaps);
}

// terminate reaches only the relauncher made here; one supplied by the platform has to end the
// application in its own way.
std::unique_ptr<ProcessAppRelauncher> relauncherUnlessGiven(const PermissionsServices::Platform& platform,
                                                            std::function<void()> terminate) {
    if (platform.relauncher)
        return nullptr;
    return std::make_unique<ProcessAppRelauncher>(std::move(terminate));
}

std::unique_ptr<ManifestCodeSignatures> signaturesUnlessGiven(const PermissionsServices::Platform& platform) {
    if (platform.codeSignatures)
        return nullptr;
    return std::make_unique<ManifestCodeSignatures>(platform.bundle.bundlePath());
}

} // namespace

// Members are initialised in the header's order, not the order written here, and the list depends
// on it. Each owned object precedes the reference that may bind to it, privacy and browsers
// precede the reader, and commands precedes the resetter. Keep that order when adding a member.
PermissionsServices::PermissionsServices(const Platform& platform, Executor& main,
                                         NotificationManager& notifications, Workspace& opener,
                                         SystemAudioPermissionChecking& systemAudioPermission,
                                         std::function<void()> terminate)
    : mainQueue(main)
    , ownPrivacy(privacyUnlessGiven(platform))
    , privacy(ownPrivacy ? *ownPrivacy : *platform.privacy)
    , distributed(platform.distributedNotifications ? *platform.distributedNotifications : ownDistributed)
    , ownRelauncher(relauncherUnlessGiven(platform, std::move(terminate)))
    , relauncher(ownRelauncher ? *ownRelauncher : *platform.relauncher)
    , bundle(platform.bundle.bundlePath())
    , systemAudio(systemAudioPermission)
    , browsers(platform.appleEvents)
    , reader({
          .background = platform.background,
          .privacy = privacy,
          .systemAudio = systemAudio,
          .browsers = browsers,
          .workspace = platform.workspace,
          .notificationAuthorization =
              [&notifications](std::function<void(AuthorizationStatus)> completion) {
                  // Captures the manager by reference, so it must outlive the reader that holds
                  // this function.
                  notifications.authorizationStatus(std::move(completion));
              },
      })
    , resetter(commands, platform.bundle.bundleIdentifier().value_or(std::string()))
    , settingsOpener(SystemSettingsOpener::Environment::live(
                         platform.settingsApplications ? *platform.settingsApplications : noSettings, opener),
                     main)
    , requestNotifications([&notifications](std::function<void(bool)> completion) {
        notifications.requestAuthorization(std::move(completion));
    })
    , ownSignatures(signaturesUnlessGiven(platform))
    , signatures(ownSignatures ? *ownSignatures : *platform.codeSignatures)
    , signatureReader(platform.bundle, signatures) {}

// May be called after construction at any time while this object lives; the defaults are moved
// into the permission history of the new model.
std::unique_ptr<PermissionsModel> PermissionsServices::makeModel(UserDefaults defaults,
                                                                 bool dictationEnabled) {
    PermissionsModel::Hooks hooks =
        PermissionsModel::live(mainQueue, ConcurrentQueue::global(Priority::userInitiated), reader, privacy,
                               browsers, requestNotifications);
    // live() is not given the relauncher or the bundle path, so both are filled in before the
    // hooks are moved into the model.
    hooks.relauncher = &relauncher;
    hooks.bundle = bundle;
    return std::make_unique<PermissionsModel>(
        PermissionsModel::Dependencies{
            .mainQueue = mainQueue,
            .history = PermissionHistory(std::move(defaults)),
            .settingsOpener = settingsOpener,
            .tccReset = resetter,
            .systemAudio = systemAudio,
            .defaultCenter = NotificationCenter::defaultCenter(),
            .distributedCenter = distributed,
            .dictationEnabled = dictationEnabled,
        },
        std::move(hooks));
}

} // namespace velnor

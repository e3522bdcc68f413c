#pragma once

#include "Onboarding/PairingFlow.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/Published.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Task.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velnor {

class AlertPresenter;
class Executor;
class MenuItem;
class NotificationCenter;
class NotificationPosting;
class PairingSettings;
class PermissionsModel;
class PollWorker;
class ServerClient;
class SettingsManager;
class SetupWizardWindowController;

// The launch's device-token step and what hangs on the token: reads it, points the server client at
// the server with it, opens the setup wizard when it is due (else arms the permissions check), then
// starts the poll worker; holds everything back while the token store cannot be read, until a retry.
// Also the wizard window itself, the setup-required alert, and the answers to the server asking for a
// new pairing or revoking the device. Main queue only; whatever it hands out holds it weakly.
class DeviceTokenBootstrap {
public:
    struct Dependencies {
        Executor& mainQueue;
        SettingsManager& settings;
        ServerClient& serverClient;
        PollWorker& pollWorker;
        // Where the needs-reauthorization and device-revoked notices are posted.
        NotificationCenter& notificationCenter;
        NotificationPosting& notifications;
        AlertPresenter& alerts;
        // What a new wizard's pairing flow saves through and runs on; they outlive every flow.
        PairingSettings& pairingSettings;
        PairingFlow::Environment pairing;
        // None: the flow's default (the Mac's model).
        PairingFlow::DeviceName deviceName;
        // The status menu's items; either may be absent.
        std::shared_ptr<MenuItem> keychainRetryItem;
        std::shared_ptr<MenuItem> pairingRequiredItem;
        // Recomputes the menu's status line for the coordinator's state and the processing jobs.
        std::function<void()> updateUI;
        // A recording runs, a call is detected or a clip is dictated; none: false.
        std::function<bool()> isUserBusy;
        // Arms the permissions window's automatic opening (once per launch).
        std::function<void()> schedulePermissionsAutoShow;
        // Brings the application to the front, ignoring other applications.
        std::function<void()> activate;
        // Builds each wizard's own permissions model; none: the wizard's permissions step only goes on.
        std::function<std::unique_ptr<PermissionsModel>()> makeWizardPermissions;
        // False where this build draws no setup wizard: one opened there is never on screen.
        bool wizardDrawn = true;
        SystemLog logger{"com.velnor.app", "AppDelegate"};
    };

    explicit DeviceTokenBootstrap(Dependencies dependencies);
    ~DeviceTokenBootstrap();
    DeviceTokenBootstrap(const DeviceTokenBootstrap&) = delete;
    DeviceTokenBootstrap& operator=(const DeviceTokenBootstrap&) = delete;

    // Launch step 5: the needs-reauthorization and device-revoked observers, kept until termination.
    void observeReauthorization();
    void removeObservers() { observers_.clear(); }
    // The keychain-retry item follows the token state (the current one first) and the menu's status is
    // recomputed with it.
    void observeKeychainState();

    // Runs the bootstrap in a main-queue task; a start while one runs does nothing.
    void startDeviceTokenBootstrap();
    Task<void> bootstrapDeviceToken();
    // The keychain-retry item's action.
    void retryKeychainAccess() { startDeviceTokenBootstrap(); }

    // Opens a new wizard window; without `startAt` from the first step, which marks setup incomplete.
    void showOnboarding(std::optional<PairingFlow::Step> startAt, bool nameOnly);
    // Brings a wizard on screen forward as it is; otherwise opens a new one from the first step.
    void reopenOnboarding();
    // The user's own request for a new pairing (the settings' pair, wizard and unpair buttons): the
    // pairing-required row and the wizard, every time and whatever the user is doing.
    void openPairingOnRequest();
    // The alert that leads to the wizard (`paired`: the name is set but the Mac is not paired); the
    // wizard opens whatever closes the alert. Returns at once.
    void notifySetupRequired(bool paired);

    bool tokenBootstrapInFlight() const { return tokenBootstrapInFlight_; }
    bool hasAutoOpenedWizardThisLaunch() const { return hasAutoOpenedWizardThisLaunch_; }
    // The wizard last opened, kept after the user closed it until the next one replaces it.
    SetupWizardWindowController* onboardingWindowController() const {
        return onboardingWindowController_.get();
    }
    // A wizard window exists and is on screen.
    bool isWizardVisible() const;

    // Ends its subscriptions (at termination).
    void cancelSubscriptions() { subscriptions_.clear(); }

private:
    using Weak = LifetimeToken<DeviceTokenBootstrap>::Weak;
    class FlightGuard;

    static Task<void> runBootstrap(Weak weak);
    static Task<void> presentSetupRequired(Weak weak, bool paired);
    void needsReauthorization();
    void deviceRevoked();
    void activate() const;

    Dependencies deps_;
    bool tokenBootstrapInFlight_ = false;
    bool hasAutoOpenedWizardThisLaunch_ = false;
    std::unique_ptr<SetupWizardWindowController> onboardingWindowController_;
    std::vector<Subscription> subscriptions_;
    std::vector<Subscription> observers_;
    LifetimeToken<DeviceTokenBootstrap> self_{this};
};

} // namespace velnor

/*
 * Resolves the stored device token and lets the outcome decide what the user sees next. The
 * bootstrap runs one at a time: it configures the server client, stops there if the keychain
 * cannot be read, and otherwise opens the wizard or arms the permissions check before polling
 * starts. Requests for a new pairing lead to reopenOnboarding or, when the server's request should
 * not interrupt, to a notification. At most one wizard controller is owned at a time, and a new
 * wizard replaces the old one.
 */
#include "App/Shell/DeviceTokenBootstrap.hpp"

#include "App/Shell/AlertPresenter.hpp"
#include "Onboarding/PairingSettings.hpp"
#include "Onboarding/SetupWizardWindowController.hpp"
#include "Platform/Menu.hpp"
#include "Services/Delivery/PollWorker.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Notifications/NotificationPosting.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Services/Settings/AppConstants.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Support/Async.hpp"
#include "Support/NotificationCenter.hpp"
#include "Support/Url.hpp"

#include <string>
#include <utility>

namespace velnor {

namespace {

// Built outside the coroutine: GCC 12 miscompiles braced lists in a coroutine frame.
Alert setupRequiredAlert(bool paired, PairingMethod method) {
    // The flag changes the title and the text only. There is a single button either way, so
    // presentSetupRequired has no answer to look at.
    return {Alert::Style::informational,
            paired ? "Требуется привязка" : "Настройка не завершена",
            paired ? PairingText::setupRequiredPaired(method) : PairingText::setupRequiredUnnamed(method),
            {"Открыть мастер настройки"}};
}

void logKeychainUnavailable(std::int32_t status) {
    VelLog::warn(VelLog::Category::auth, "keychainUnavailable", {{"status", std::to_string(status)}});
}

} // namespace

// Brings the single-flight flag down on every way out of the bootstrap, or no retry could run again.
class DeviceTokenBootstrap::FlightGuard {
public:
    explicit FlightGuard(Weak weak)
        : weak_(std::move(weak)) {}
    // A copy destroyed early would clear the flag while the bootstrap was still running.
    FlightGuard(const FlightGuard&) = delete;
    FlightGuard& operator=(const FlightGuard&) = delete;
    // The owner may have been destroyed while the coroutine was suspended; there is then no flag
    // left to clear.
    ~FlightGuard() {
        if (DeviceTokenBootstrap* owner = weak_.get())
            owner->tokenBootstrapInFlight_ = false;
    }

private:
    Weak weak_;
};

DeviceTokenBootstrap::DeviceTokenBootstrap(Dependencies dependencies)
    : deps_(std::move(dependencies)) {}

DeviceTokenBootstrap::~DeviceTokenBootstrap() = default;

void DeviceTokenBootstrap::activate() const {
    if (deps_.activate)
        deps_.activate();
}

bool DeviceTokenBootstrap::isWizardVisible() const {
    // A wizard closed by the user leaves its controller behind, so the pointer alone does not tell
    // whether one is on screen.
    return onboardingWindowController_ && onboardingWindowController_->isVisible();
}

// --- The bootstrap ---

void DeviceTokenBootstrap::startDeviceTokenBootstrap() {
    spawn(deps_.mainQueue, runBootstrap(self_.weak()));
}

// For callers that await the end. It shares the in-flight flag with startDeviceTokenBootstrap, so
// a call made while another bootstrap runs completes without doing anything.
Task<void> DeviceTokenBootstrap::bootstrapDeviceToken() {
    return runBootstrap(self_.weak());
}

Task<void> DeviceTokenBootstrap::runBootstrap(Weak weak) {
    DeviceTokenBootstrap* self = weak.get();
    if (!self || self->tokenBootstrapInFlight_)
        co_return;
    // Nothing suspends between the test and this line, so two tasks on the main queue cannot both
    // get through. The guard is created only after the test: a coroutine turned away must not
    // clear the flag of the one that is running.
    self->tokenBootstrapInFlight_ = true;
    // The flag comes down on every way out, or no retry could ever run again.
    const FlightGuard flight(weak);

    const KeychainLoadResult result = co_await self->deps_.settings.resolveDeviceToken();
    if (!(self = weak.get()))
        co_return;
    // Stays empty both when no token is stored and when the store cannot be read; the client is
    // configured with the server's address all the same.
    std::optional<std::string> token;
    if (result.isFound())
        token = result.token;

    const Dependencies& deps = self->deps_;
    const std::string serverURL = deps.settings.serverURL().get();
    // An address that does not parse is logged and does not end the bootstrap, so the wizard can
    // still open.
    if (!Url::parse(serverURL))
        deps.logger.error("Invalid server URL: %{public}s — requests will be refused", serverURL);
    deps.serverClient.configure(AppConstants::serverBaseURL(serverURL), std::move(token));

    // Unreadable is not the same as absent: going on could ask a device that is already paired to
    // pair again. Returning here also lets the guard clear the flag, so the retry item can run the
    // whole bootstrap once more.
    if (result.kind == KeychainLoadResult::Kind::unavailable) {
        deps.logger.error("device token: Keychain unavailable (OSStatus %d) — wizard and polling held back",
                          result.status);
        logKeychainUnavailable(result.status);
        co_return;
    }

    using Kind = OnboardingOnLaunch::Kind;
    // Only noWizard arms the permissions check. fullSetup and nameOnly pass no step and so mark
    // setup incomplete in showOnboarding, whereas resumeAtPermissions passes one and leaves that
    // setting as it is.
    switch (OnboardingOnLaunch::decide(deps.settings.deviceTokenState().get(),
                                       deps.settings.setupCompleted().get(),
                                       deps.settings.userName().get())) {
    case Kind::fullSetup:
        self->showOnboarding(std::nullopt, false);
        break;
    case Kind::nameOnly:
        self->showOnboarding(std::nullopt, true);
        break;
    case Kind::resumeAtPermissions:
        self->showOnboarding(PairingFlow::Step::permissions(), false);
        break;
    case Kind::noWizard:
        if (deps.schedulePermissionsAutoShow)
            deps.schedulePermissionsAutoShow();
        break;
    }
    // Also while the wizard is open: the server learns of the device as soon as it is paired.
    deps.pollWorker.start();
}

// --- Token state in the menu ---

void DeviceTokenBootstrap::observeKeychainState() {
    // The retry row is visible only in the unavailable state. The menu status is recomputed on
    // every delivery, even where there is no such row.
    subscriptions_.push_back(deps_.settings.deviceTokenState().sink([this](const DeviceTokenState& state) {
        if (deps_.keychainRetryItem)
            deps_.keychainRetryItem->setHidden(state.kind != DeviceTokenState::Kind::unavailable);
        if (deps_.updateUI)
            deps_.updateUI();
    }));
}

// --- The wizard ---

void DeviceTokenBootstrap::showOnboarding(std::optional<PairingFlow::Step> startAt, bool nameOnly) {
    auto flow =
        PairingFlow::create(deps_.serverClient, deps_.pairingSettings, deps_.pairing, deps_.deviceName);
    flow->setNameOnly(nameOnly);
    if (startAt)
        flow->step().set(std::move(*startAt));
    else
        deps_.settings.setupCompleted().set(false);

    // The callback holds the owner weakly and does nothing if the owner or its controller has
    // already gone.
    auto onComplete = [weak = self_.weak()] {
        DeviceTokenBootstrap* self = weak.get();
        if (!self || !self->onboardingWindowController_)
            return;
        SetupWizardWindowController* finished = self->onboardingWindowController_.get();
        finished->window().close();
        // The flow calls this from inside itself: it is let go of only after it returned.
        self->deps_.mainQueue.post([weak, finished] {
            // The captured pointer serves only for comparison: another wizard may have taken the
            // place of the finished one before this task runs, and that one must stay.
            DeviceTokenBootstrap* owner = weak.get();
            if (owner && owner->onboardingWindowController_.get() == finished)
                owner->onboardingWindowController_.reset();
        });
    };
    SetupWizardView::Dependencies view{.mainQueue = deps_.mainQueue,
                                       .settings = deps_.settings,
                                       .makePermissions = deps_.makeWizardPermissions,
                                       .activate = deps_.activate};
    // The assignment destroys any earlier controller. The flow is moved in, so its step and
    // name-only mode have to be set before this point.
    onboardingWindowController_ = std::make_unique<SetupWizardWindowController>(
        std::move(flow), std::move(view), std::move(onComplete), deps_.wizardDrawn);
    if (!deps_.wizardDrawn)
        deps_.logger.notice("setup wizard: not drawn in this build — nothing is shown on screen");
    onboardingWindowController_->show();
    activate();
}

void DeviceTokenBootstrap::reopenOnboarding() {
    if (onboardingWindowController_ && onboardingWindowController_->isVisible()) {
        onboardingWindowController_->window().show();
        activate();
        return;
    }
    // A controller whose window is no longer visible still holds its old flow. It is closed and
    // dropped so that the new wizard begins with a fresh one.
    if (onboardingWindowController_) {
        onboardingWindowController_->window().close();
        onboardingWindowController_.reset();
    }
    showOnboarding(std::nullopt, false);
}

void DeviceTokenBootstrap::openPairingOnRequest() {
    if (deps_.pairingRequiredItem)
        deps_.pairingRequiredItem->setHidden(false);
    reopenOnboarding();
}

void DeviceTokenBootstrap::notifySetupRequired(bool paired) {
    spawn(deps_.mainQueue, presentSetupRequired(self_.weak(), paired));
}

Task<void> DeviceTokenBootstrap::presentSetupRequired(Weak weak, bool paired) {
    DeviceTokenBootstrap* self = weak.get();
    if (!self)
        co_return;
    self->activate();
    co_await self->deps_.alerts.present(
        setupRequiredAlert(paired, self->deps_.settings.pairingMethod().get()));
    // The object may have gone while the alert was up, so it is looked up again before the wizard
    // opens.
    if ((self = weak.get()))
        self->reopenOnboarding();
}

// --- The server's verdicts ---

void DeviceTokenBootstrap::observeReauthorization() {
    // A notice already on its way when this goes finds it gone through the weak reference.
    const auto observe = [this](std::string_view name, const char* line,
                                void (DeviceTokenBootstrap::*handle)()) {
        // The name is copied into a string, but `line` is kept as a bare pointer, so it must be a
        // literal or live as long as the observer.
        observers_.push_back(deps_.notificationCenter.addObserver(
            std::string(name), &deps_.mainQueue, [weak = self_.weak(), line, handle](const Notification&) {
                DeviceTokenBootstrap* self = weak.get();
                if (!self)
                    return;
                self->deps_.logger.notice(line);
                // Posted again although the observer already runs on the main queue, so that the
                // handler starts after the delivery of this notice has returned.
                self->deps_.mainQueue.post([weak, handle] {
                    if (DeviceTokenBootstrap* owner = weak.get())
                        (owner->*handle)();
                });
            }));
    };
    observe(velnorNeedsReauthorization, "needsReauthorization — opening the wizard",
            &DeviceTokenBootstrap::needsReauthorization);
    observe(velnorDeviceRevoked, "device revoked by the server — forgetting the token",
            &DeviceTokenBootstrap::deviceRevoked);
}

// The menu row appears in either case, but the wizard opens by itself at most once per launch. For
// example, a first notice while the user is busy only notifies and leaves the flag false, a second
// one when idle opens the wizard, and a third only notifies again.
void DeviceTokenBootstrap::needsReauthorization() {
    if (deps_.pairingRequiredItem)
        deps_.pairingRequiredItem->setHidden(false);
    const bool busy = deps_.isUserBusy && deps_.isUserBusy();
    if (!busy && !hasAutoOpenedWizardThisLaunch_) {
        hasAutoOpenedWizardThisLaunch_ = true;
        reopenOnboarding();
        return;
    }
    deps_.notifications.notifyRequiresPairing();
}

void DeviceTokenBootstrap::deviceRevoked() {
    // The forget finishes in a task of the settings store's own; the next poll or the wizard follows.
    (void)deps_.settings.forgetDevice();
}

} // namespace velnor

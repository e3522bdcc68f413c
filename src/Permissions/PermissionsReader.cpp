/*
 * Builds a permissions snapshot by translating each source's own answer into the shared
 * three-valued status. A live read first awaits the notification centre, then hands the blocking
 * queries to the background executor and returns their result. The gate shared between the reader
 * and its reads protects the borrowed dependencies: a read holds its lock while it runs, and the
 * destructor takes the same lock before closing it.
 */
#include "Permissions/PermissionsReader.hpp"

#include "Permissions/SystemAudioPermissionChecking.hpp"
#include "Platform/NSWorkspaceLike.hpp"
#include "Support/Async.hpp"

namespace velnor {

PermissionStatus PermissionsReader::status(CaptureAuthorization authorization) {
    switch (authorization) {
    case CaptureAuthorization::notDetermined:
        return PermissionStatus::notChecked;
    case CaptureAuthorization::restricted:
    case CaptureAuthorization::denied:
        return PermissionStatus::denied;
    case CaptureAuthorization::authorized:
        return PermissionStatus::granted;
    }
    return PermissionStatus::notChecked;
}

PermissionStatus PermissionsReader::status(AuthorizationStatus authorization) {
    switch (authorization) {
    case AuthorizationStatus::denied:
        return PermissionStatus::denied;
    case AuthorizationStatus::authorized:
    // Provisional authorization counts as granted, while ephemeral ends up as not checked.
    case AuthorizationStatus::provisional:
        return PermissionStatus::granted;
    case AuthorizationStatus::notDetermined:
    case AuthorizationStatus::ephemeral:
        break;
    }
    return PermissionStatus::notChecked;
}

// No verdict yet and an inconclusive one look the same to the user: both give not checked.
PermissionStatus PermissionsReader::status(const std::optional<SystemAudioProbeResult>& verdict) {
    if (!verdict)
        return PermissionStatus::notChecked;
    switch (verdict->kind) {
    case SystemAudioProbeResult::Kind::granted:
        return PermissionStatus::granted;
    case SystemAudioProbeResult::Kind::denied:
        return PermissionStatus::denied;
    case SystemAudioProbeResult::Kind::unknown:
        break;
    }
    return PermissionStatus::notChecked;
}

// The empty result differs from not checked: notRunning removes the browser from a reading, while
// consentNeeded and unknown keep it listed as not asked.
std::optional<PermissionStatus> PermissionsReader::status(BrowserAutomationState state) {
    switch (state) {
    case BrowserAutomationState::granted:
        return PermissionStatus::granted;
    case BrowserAutomationState::denied:
        return PermissionStatus::denied;
    case BrowserAutomationState::notRunning:
        return std::nullopt;
    case BrowserAutomationState::consentNeeded:
    case BrowserAutomationState::unknown:
        break;
    }
    return PermissionStatus::notChecked;
}

// Blocks on the system queries, so it belongs off the main queue. The notification status is
// passed in because it arrives asynchronously.
PermissionsSnapshot PermissionsReader::readBlocking(const std::set<std::string>& runningBundleIDs,
                                                    PermissionStatus notifications,
                                                    const PrivacyAccess& privacy,
                                                    BrowserScriptRunning& browsers,
                                                    const SystemAudioPermissionChecking& systemAudio) {
    PermissionsSnapshot snapshot;
    snapshot.microphone = status(privacy.microphoneAuthorization());
    snapshot.systemAudio = status(systemAudio.known());
    snapshot.accessibilityTrusted = privacy.isAccessibilityTrusted();
    // Walking the catalogue, not the running set, gives the browsers a stable order, which
    // snapshot equality depends on. Browsers that are not running are skipped before the query,
    // and one that quits in between is dropped by the empty status.
    for (const BrowserCatalog::Browser& browser : BrowserCatalog::scriptable()) {
        if (!runningBundleIDs.contains(browser.bundleID))
            continue;
        if (const auto mapped = status(browsers.permission(browser.bundleID)))
            snapshot.browsers.push_back({browser.bundleID, browser.appName, *mapped});
    }
    snapshot.notifications = notifications;
    return snapshot;
}

// Applications without an identifier are skipped, and several instances of one application
// collapse into a single entry.
std::set<std::string> PermissionsReader::runningBundleIDs() const {
    std::set<std::string> identifiers;
    for (const RunningAppLike& app : deps_.workspace.runningApps())
        if (app.bundleIdentifier)
            identifiers.insert(*app.bundleIdentifier);
    return identifiers;
}

// Taking the lock waits for a read that is already inside; a read that gets the lock later finds
// the gate closed and returns an empty snapshot. The gate is shared, so it outlives the reader for
// such late reads.
PermissionsReader::~PermissionsReader() {
    const std::scoped_lock closing(gate_->lock);
    gate_->open = false;
}

// The pointer refers to the copy in the frame of readLive(), which awaits this task. That copy
// still holds plain references, so the gate must be checked before any of them is used.
Task<PermissionsSnapshot> PermissionsReader::readOff(std::set<std::string> runningBundleIDs,
                                                     PermissionStatus notifications, const Dependencies* deps,
                                                     std::shared_ptr<Gate> gate) {
    // Held until the result is built. There is no wait in between, so the same thread locks and
    // unlocks the mutex.
    const std::scoped_lock reading(gate->lock);
    // Gone before the read began: nothing it would touch may still be there.
    if (!gate->open)
        co_return PermissionsSnapshot{};
    co_return readBlocking(runningBundleIDs, notifications, deps->privacy, deps->browsers, deps->systemAudio);
}

Task<PermissionsSnapshot> PermissionsReader::readLive(std::set<std::string> runningBundleIDs) {
    // The frame keeps its own copy: the notification centre may answer after this reader is gone.
    const Dependencies deps = deps_;
    const std::shared_ptr<Gate> gate = gate_;
    PermissionStatus notifications = PermissionStatus::notChecked;
    // Without a way to ask, the notification status stays not checked and the read goes on.
    if (deps.notificationAuthorization) {
        const auto& ask = deps.notificationAuthorization;
        // A named start: GCC 12 mishandles lambdas made inside a co_await expression.
        const auto start = [&ask](Promise<PermissionStatus> answer) {
            // The promise is captured by value, because the callback can outlive the start
            // function that receives it.
            ask([answer](AuthorizationStatus authorization) { answer.resolve(status(authorization)); });
        };
        notifications = co_await Promise<PermissionStatus>::await(start);
    }
    const auto reading =
        spawn(deps.background, readOff(std::move(runningBundleIDs), notifications, &deps, gate));
    co_return co_await reading.value();
}

} // namespace velnor

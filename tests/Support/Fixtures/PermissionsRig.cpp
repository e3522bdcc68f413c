/*
 * Builds a permissions model whose hooks lead back into the rig: they count or record requests and
 * answer from values the test sets, or park a promise or callback until the test answers it.
 * Parked readings and browser prompts leave their queues oldest first, through answerRead and
 * answerBrowser, while microphone and notification callbacks are called by the test itself. The
 * hooks capture the rig by address, so it must stay in place while the model lives.
 */
#include "Support/Fixtures/PermissionsRig.hpp"

namespace velnor::testing {

PermissionsSnapshot PermissionsRig::allGranted() {
    PermissionsSnapshot snapshot;
    snapshot.microphone = PermissionStatus::granted;
    snapshot.systemAudio = PermissionStatus::granted;
    snapshot.accessibilityTrusted = true;
    snapshot.browsers = {{"com.google.Chrome", "Google Chrome", PermissionStatus::granted}};
    snapshot.notifications = PermissionStatus::granted;
    return snapshot;
}

PermissionsRig::PermissionsRig(bool dictationEnabled)
    : PermissionsRig(scheduler, dictationEnabled) {}

PermissionsRig::PermissionsRig(Executor& mainQueue, bool dictationEnabled) {
    PermissionsModel::Hooks hooks;
    hooks.runningBundleIDs = [this] { return running; };
    // A failure is decided before holding: with failReads at 1 and holdReads set, the first
    // reading throws and the second is parked. Both count in reads.
    hooks.readSnapshot = [this](std::set<std::string>) -> Task<PermissionsSnapshot> {
        ++reads;
        if (failReads > 0) {
            --failReads;
            throw std::runtime_error("the reading failed");
        }
        if (!holdReads)
            co_return answer;
        // A held reading carries no value yet; it gets whatever answer contains when answerRead
        // runs, so a test can change it in between.
        const auto start = [this](Promise<PermissionsSnapshot> held) { heldReads.push_back(held); };
        co_return co_await Promise<PermissionsSnapshot>::await(start);
    };
    hooks.microphoneAuthorizationStatus = [this] { return microphoneAuthorization; };
    hooks.requestMicrophoneAccess = [this](std::function<void(bool)> completion) {
        microphonePrompts.push_back(std::move(completion));
    };
    hooks.requestAccessibilityPrompt = [this](bool prompt) {
        accessibilityPrompts.push_back(prompt);
        return accessibilityTrustedAfterPrompt;
    };
    hooks.requestNotificationAccess = [this](std::function<void(bool)> completion) {
        notificationPrompts.push_back(std::move(completion));
    };
    hooks.requestBrowserAutomation = [this](std::string bundleID) {
        // Recorded before the move below, which may leave bundleID empty.
        browserRequests.push_back(bundleID);
        return heldBrowserAnswer(std::move(bundleID));
    };
    hooks.relauncher = &relauncher;
    hooks.bundle = "/Applications/Velnor.app";
    hooks.onPromptAnswered = [this] { ++promptsAnswered; };
    // Built last, once the members its hooks and dependencies refer to exist.
    model = std::make_unique<PermissionsModel>(
        PermissionsModel::Dependencies{
            .mainQueue = mainQueue,
            .history = PermissionHistory(defaults),
            .settingsOpener = opener,
            .tccReset = resetter,
            .systemAudio = systemAudio,
            .defaultCenter = defaultCenter,
            .distributedCenter = distributedCenter,
            .dictationEnabled = dictationEnabled,
        },
        std::move(hooks));
}

Task<BrowserAutomationState> PermissionsRig::heldBrowserAnswer(std::string bundleID) {
    // A named start: GCC 12 mishandles lambdas with captures made inside a co_await expression.
    const auto start = [this, &bundleID](Promise<BrowserAutomationState> held) {
        browserPrompts[bundleID].push_back(held);
    };
    co_return co_await Promise<BrowserAutomationState>::await(start);
}

// Needs a held reading, since front() on an empty deque is undefined. The entry is removed before
// resolving, so the queue is already up to date for whatever the answer sets off.
void PermissionsRig::answerRead() {
    auto next = heldReads.front();
    heldReads.pop_front();
    next.resolve(answer);
}

void PermissionsRig::answerBrowser(const std::string& bundleID, BrowserAutomationState state) {
    // Each bundle has its own queue, so prompts for different browsers can be answered in any
    // order; the one named here must have a prompt waiting.
    auto& waiting = browserPrompts[bundleID];
    auto next = waiting.front();
    waiting.pop_front();
    next.resolve(state);
}

} // namespace velnor::testing

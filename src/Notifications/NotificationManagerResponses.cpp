// The user's answers to banners: the prompt, pairing, update, version-blocked, processing-failed,
// dictation and my-transcripts banners.

#include "Notifications/NotificationManager.hpp"
#include "Notifications/NotificationManagerInternal.hpp"
#include "Platform/Workspace.hpp"
#include "Services/Storage/TranscriptPersistence.hpp"

namespace velnor {

using namespace notification_manager;

namespace {

constexpr std::string_view recordAction = "RECORD";

} // namespace

void NotificationManager::willPresent(const DeliveredNotification&,
                                      std::function<void(PresentationOptions)> completion) {
    if (completion)
        completion(PresentationOptions{.banner = true, .sound = true});
}

NotificationManager::Context NotificationManager::promptContext(const NotificationContent& content) {
    // The only kind there is; an unknown or missing one reads as it.
    return Context{Context::Kind::spontaneousCall, content.text("meetingTitle"),
                   content.text("callIdentity")};
}

void NotificationManager::didReceive(const NotificationResponse& response, std::function<void()> completion) {
    const auto& content = response.notification.request.content;
    const auto& category = content.categoryIdentifier;
    const auto& action = response.actionIdentifier;
    // A dismissal never opens anything: the user sent the banner away.
    const bool dismissed = action == NotificationResponse::dismissActionIdentifier;
    if (category == pairingCategory) {
        if (!dismissed)
            call(onRequiresPairingClicked);
    } else if (category == updateAvailableCategory) {
        handleUpdateAvailableResponse(response);
    } else if (category == versionBlockedCategory) {
        if (action == "ROLLBACK_NOW")
            call(onRollbackNow);
    } else if (category == transcriptionFailedCategory) {
        handleTranscriptionFailedResponse(response);
    } else if (category == dictationFailedCategory) {
        if (auto clip = content.text("clipURL"); clip && !dismissed && workspace_)
            workspace_->revealInFileManager(*clip);
    } else if (category == myTranscriptsCategory) {
        if (!dismissed)
            performMyTranscriptsAction(content.userInfo);
    } else if (category == promptCategory) {
        auto context = promptContext(content);
        if (action == NotificationResponse::defaultActionIdentifier || action == recordAction)
            call(onRecord, context);
        else
            call(onSkip, context);
    }
    if (completion)
        completion();
}

void NotificationManager::handleUpdateAvailableResponse(const NotificationResponse& response) {
    const auto& action = response.actionIdentifier;
    if (action == "UPDATE_NOW" || action == NotificationResponse::defaultActionIdentifier)
        call(onUpdateNow);
    else if (action == "UPDATE_LATER")
        snoozeUpdateBanner();
}

void NotificationManager::handleTranscriptionFailedResponse(const NotificationResponse& response) {
    const auto& request = response.notification.request;
    performTranscriptionFailedAction(response.actionIdentifier, request.content.userInfo, request.identifier);
}

void NotificationManager::revealRecording(const std::filesystem::path& file) const {
    if (revealRecording_)
        revealRecording_(file);
    else if (workspace_)
        workspace_->revealInFileManager(file);
}

void NotificationManager::performTranscriptionFailedAction(
    std::string_view action, const NotificationUserInfo& userInfo,
    const std::optional<std::string>& answeredIdentifier) {
    // Revealing needs only the microphone track: a recording without system audio is still shown.
    auto mic = userInfoText(userInfo, "micURL");
    if (!mic)
        return;
    const std::filesystem::path micURL = *mic;
    if (action == "OPEN_FOLDER" || action == NotificationResponse::defaultActionIdentifier) {
        revealRecording(micURL);
        return;
    }
    if (action != "RETRY")
        return;
    auto jobText = userInfoText(userInfo, "jobId");
    auto jobId = jobText ? Uuid::parse(*jobText) : std::nullopt;
    auto createdAtSeconds = userInfoNumber(userInfo, "createdAt");
    auto createdAt = createdAtSeconds ? dateFromSecondsSince1970(*createdAtSeconds) : std::nullopt;
    auto duration = userInfoNumber(userInfo, "duration");
    if (!jobId || !createdAt || !duration) {
        revealRecording(micURL);
        return;
    }
    // A recording without a system track is retried with the microphone alone: its system track is
    // named but absent, which the pipeline takes as no other voices.
    const std::filesystem::path systemURL =
        userInfoText(userInfo, "systemURL")
            .value_or(
                (micURL.parent_path() / (TranscriptPersistence::baseName(micURL) + "_system.caf")).string());
    const auto jobBannerID = std::string(failedPrefix) + jobId->toString();
    withdraw(jobBannerID, jobBannerID, "retryRequested", true);
    // A given-up banner is named after the recording's base name, not the job: without this it would
    // stay, and a second press would queue the recording again.
    if (answeredIdentifier && *answeredIdentifier != jobBannerID)
        withdraw(*answeredIdentifier, *answeredIdentifier, "retryRequested", true);
    call(onRetryTranscription, FailedTranscriptionContext{*jobId, *createdAt, micURL, systemURL, *duration});
}

} // namespace velnor

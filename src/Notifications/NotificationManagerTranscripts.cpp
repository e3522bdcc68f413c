// The my-transcripts banner: transcripts the server prepared, announced together, and its answer.

#include "Notifications/NotificationManager.hpp"
#include "Notifications/NotificationManagerInternal.hpp"
#include "Platform/Workspace.hpp"
#include "Services/Storage/StorageController.hpp"
#include "Support/FileURL.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <system_error>

namespace velnor {

using namespace notification_manager;

// Gathers ready transcripts into one banner and opens the file or folder when it is answered.
// Transcripts wait in unshownTranscripts_ under stateLock_ until a banner naming them has been
// posted, so a refused banner loses none of them. The content is built from the whole waiting
// list, and its userInfo decides later what the answer opens. All of this happens only when the
// instance mode, compared without case or outer spaces, is the one named here; a missing mode
// counts as not allowed.
bool NotificationManager::myTranscriptsBannerAllowed(const std::optional<std::string>& instanceMode) {
    return instanceMode && text::lowercased(text::trimmed(*instanceMode)) == "закрытый";
}

// Picks the Russian plural by the last digits: 1 and 21 take the first form, 3 and 22 the second,
// 5, 11 and 112 the last.
std::string NotificationManager::transcriptsWord(std::int64_t count) {
    const auto lastDigit = count % 10;
    const auto lastTwo = count % 100;
    if (lastDigit == 1 && lastTwo != 11)
        return "расшифровка";
    // Numbers ending in 12 to 14 are excluded, though their last digit is 2 to 4.
    if (lastDigit >= 2 && lastDigit <= 4 && (lastTwo < 12 || lastTwo > 14))
        return "расшифровки";
    return "расшифровок";
}

NotificationContent
NotificationManager::myTranscriptsContent(const std::vector<ReadyTranscript>& transcripts) {
    Banner banner{
        {}, {}, NotificationSound::none, InterruptionLevel::active, std::string(myTranscriptsCategory)};
    if (transcripts.empty())
        return banner.content();
    // Safe only after the empty check above, since back() on an empty vector is undefined.
    const auto& last = transcripts.back();
    const auto folder = last.fileURL.parent_path().string();
    // One transcript carries its file and folder, several only the folder of the latest, so the
    // answer opens the file in the first case and the folder in the second.
    if (transcripts.size() == 1) {
        banner.title = "Расшифровка готова";
        banner.body = "«" + last.title + "»\n→ Нажмите, чтобы открыть";
        banner.userInfo = {{"fileURL", last.fileURL.string()}, {"folderURL", folder}};
    } else {
        const auto count = static_cast<std::int64_t>(transcripts.size());
        banner.title = fmt::format("Готово {} {}", count, transcriptsWord(count));
        banner.body = "Последняя: «" + last.title + "»\n→ Нажмите, чтобы открыть папку «Расшифровки»";
        banner.userInfo = {{"folderURL", folder}};
    }
    return banner.content();
}

std::vector<NotificationManager::ReadyTranscript> NotificationManager::unshownTranscripts() const {
    std::lock_guard lock(stateLock_);
    return unshownTranscripts_;
}

void NotificationManager::notifyMyTranscriptsReady(const std::vector<ReadyTranscript>& transcripts,
                                                   const std::optional<std::string>& instanceMode) {
    if (transcripts.empty() || !myTranscriptsBannerAllowed(instanceMode))
        return;
    NotificationContent content;
    // Ids named by this banner, taken under the same lock as its content so that the two agree.
    std::vector<std::int64_t> announced;
    {
        std::lock_guard lock(stateLock_);
        // Searches the growing list itself, so an id repeated within one batch is also added once.
        for (const auto& transcript : transcripts)
            if (std::ranges::find(unshownTranscripts_, transcript.id, &ReadyTranscript::id) ==
                unshownTranscripts_.end())
                unshownTranscripts_.push_back(transcript);
        content = myTranscriptsContent(unshownTranscripts_);
        for (const auto& transcript : unshownTranscripts_)
            announced.push_back(transcript.id);
    }
    const std::string id(myTranscriptsID);
    // Posted without holding the lock. On false the list stays: if 4 and 5 were held back, a later
    // call with 6 announces three.
    if (!postOrDefer(id, id, std::move(content), std::nullopt, true, false))
        return;
    std::lock_guard lock(stateLock_);
    // Only what this banner named: a transcript that arrived meanwhile waits for the next one.
    std::erase_if(unshownTranscripts_, [&](const ReadyTranscript& transcript) {
        return std::ranges::count(announced, transcript.id) > 0;
    });
    // A waiting banner with this identifier is dropped, as the one just posted was built from the
    // whole list.
    std::erase_if(deferred_, [&](const DeferredBanner& banner) { return banner.identifier == id; });
}

void NotificationManager::performMyTranscriptsAction(const NotificationUserInfo& userInfo, OpenAction open,
                                                     OpenAction openFolder) {
    if (auto file = userInfoText(userInfo, "fileURL")) {
        std::error_code error;
        // The error_code form does not throw. A file moved, deleted or unreadable since the banner
        // falls through to its folder.
        if (std::filesystem::exists(*file, error)) {
            if (open)
                open(*file);
            else if (workspace_) {
                // If no application can open the file, it is shown in the file manager. Without
                // that check installed, opening is simply tried.
                if (hasApplicationToOpen_ && !hasApplicationToOpen_(*file))
                    workspace_->revealInFileManager(*file);
                else if (auto url = Url::parse(FileURL::encode(*file)))
                    workspace_->open(*url);
            }
            return;
        }
    }
    auto folder = userInfoText(userInfo, "folderURL");
    if (!folder)
        return;
    if (openFolder)
        openFolder(*folder);
    else if (workspace_)
        StorageController::workspaceOpener (*workspace_)(*folder);
}

} // namespace velnor

/*
 * Plays back prepared answers, with a separate first-in, first-out queue for folder panels, save
 * panels and alerts. Each request is recorded before its queue is looked at, so unanswered ones
 * are kept too. There is no lock, so calls must not overlap across threads.
 */
#include "Platform/Sim/ScriptedDialogs.hpp"

#include <utility>

namespace velnor::sim {

void ScriptedDialogs::answerFolder(std::optional<std::filesystem::path> folder) {
    folderAnswers_.push_back(std::move(folder));
}

void ScriptedDialogs::answerAlert(int buttonIndex) {
    alertAnswers_.push_back(buttonIndex);
}

std::optional<std::filesystem::path> ScriptedDialogs::chooseFolder(const FolderRequest& request) {
    folderRequests_.push_back(request);
    // An empty queue and a queued nullopt look the same to the caller.
    if (folderAnswers_.empty())
        return std::nullopt;
    auto answer = std::move(folderAnswers_.front());
    folderAnswers_.pop_front();
    return answer;
}

void ScriptedDialogs::answerSave(std::optional<std::filesystem::path> location) {
    saveAnswers_.push_back(std::move(location));
}

std::optional<std::filesystem::path> ScriptedDialogs::chooseSaveLocation(const SaveRequest& request) {
    saveRequests_.push_back(request);
    if (saveAnswers_.empty())
        return std::nullopt;
    // Moved out first, because pop_front() destroys the element.
    auto answer = std::move(saveAnswers_.front());
    saveAnswers_.pop_front();
    return answer;
}

int ScriptedDialogs::runAlert(const Alert& alert) {
    alerts_.push_back(alert);
    if (alertAnswers_.empty())
        return -1;
    const int answer = alertAnswers_.front();
    alertAnswers_.pop_front();
    return answer;
}

} // namespace velnor::sim

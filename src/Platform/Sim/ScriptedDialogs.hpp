#pragma once

#include "Platform/Dialogs.hpp"

#include <deque>

namespace velnor::sim {

// Answers panels and alerts from a script, in order, and keeps what was shown. Without a scripted
// answer a panel is cancelled and an alert dismissed (-1).
class ScriptedDialogs final : public Dialogs {
public:
    void answerFolder(std::optional<std::filesystem::path> folder);
    void answerAlert(int buttonIndex);
    void answerSave(std::optional<std::filesystem::path> location);

    std::optional<std::filesystem::path> chooseFolder(const FolderRequest& request) override;
    int runAlert(const Alert& alert) override;
    std::optional<std::filesystem::path> chooseSaveLocation(const SaveRequest& request) override;

    const std::vector<FolderRequest>& folderRequests() const { return folderRequests_; }
    const std::vector<Alert>& alerts() const { return alerts_; }
    const std::vector<SaveRequest>& saveRequests() const { return saveRequests_; }

private:
    std::deque<std::optional<std::filesystem::path>> folderAnswers_;
    std::deque<int> alertAnswers_;
    std::vector<FolderRequest> folderRequests_;
    std::vector<Alert> alerts_;
    std::deque<std::optional<std::filesystem::path>> saveAnswers_;
    std::vector<SaveRequest> saveRequests_;
};

} // namespace velnor::sim

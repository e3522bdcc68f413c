#pragma once

#include "Platform/Dialogs.hpp"

namespace velnor {

// Alerts as message boxes and the folder panel as a file dialog. Each runs a nested Qt loop, during
// which the main queue's work goes on (QtMainLoop); the call returns the user's answer to the work that
// awaits it.
class QtDialogs final : public Dialogs {
public:
    std::optional<std::filesystem::path> chooseFolder(const FolderRequest& request) override;
    int runAlert(const Alert& alert) override;
    std::optional<std::filesystem::path> chooseSaveLocation(const SaveRequest& request) override;
};

} // namespace velnor

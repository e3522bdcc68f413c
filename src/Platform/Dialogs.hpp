#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velnor {

// Modal panels and alerts of the desktop. Called on the main executor; each call returns when the
// user has answered.
class Dialogs {
public:
    // A panel that picks one folder; files cannot be picked.
    struct FolderRequest {
        std::string title;
        std::string message;
        std::string prompt; // the confirming button
        std::filesystem::path startFolder;
        bool canCreateFolders = true;
        bool operator==(const FolderRequest&) const = default;
    };

    // A panel that names one new file to write.
    struct SaveRequest {
        std::string title;
        std::string proposedName;
        std::vector<std::string> allowedExtensions; // e.g. "zip"; empty: any
        bool canCreateFolders = true;
        std::optional<std::filesystem::path> startFolder;
        bool operator==(const SaveRequest&) const = default;
    };

    enum class AlertStyle { informational, warning };

    struct Alert {
        std::string message;
        std::string informativeText;
        AlertStyle style = AlertStyle::informational;
        std::vector<std::string> buttons; // in order; the first is the default
        bool operator==(const Alert&) const = default;
    };

    virtual ~Dialogs() = default;

    // The folder the user confirmed, or none when the panel was cancelled.
    virtual std::optional<std::filesystem::path> chooseFolder(const FolderRequest& request) = 0;
    // Brings the application to the front and runs the alert; the index of the button pressed, or -1
    // when the alert was dismissed otherwise.
    virtual int runAlert(const Alert& alert) = 0;
    // The location the user confirmed, or none when the panel was cancelled.
    virtual std::optional<std::filesystem::path> chooseSaveLocation(const SaveRequest& request) = 0;
};

} // namespace velnor

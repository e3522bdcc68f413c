#include "Permissions/SystemSettingsOpener.hpp"

#include "Platform/Workspace.hpp"
#include "Support/Url.hpp"

namespace velnor {

std::string_view SystemSettingsOpener::address(SystemSettingsPane pane) {
    switch (pane) {
    case SystemSettingsPane::accessibility:
        return "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
    case SystemSettingsPane::microphone:
        break;
    case SystemSettingsPane::systemAudio:
        return "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
    case SystemSettingsPane::automation:
        return "x-apple.systempreferences:com.apple.preference.security?Privacy_Automation";
    case SystemSettingsPane::notifications:
        return "x-apple.systempreferences:com.apple.preference.notifications";
    }
    return "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
}

bool SystemSettingsOpener::openPane(SystemSettingsPane pane) {
    const auto url = Url::parse(address(pane));
    return url && workspace_.open(*url);
}

} // namespace velnor

#include "Permissions/SystemSettingsOpener.hpp"

#include "Platform/Workspace.hpp"
#include "Support/Url.hpp"

namespace velnor {

std::string_view SystemSettingsOpener::address(SystemSettingsPane pane) {
    switch (pane) {
    case SystemSettingsPane::microphone:
        break;
    }
    return "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
}

bool SystemSettingsOpener::open(SystemSettingsPane pane) {
    const auto url = Url::parse(address(pane));
    return url && workspace_.open(*url);
}

} // namespace velnor

#pragma once

#include "Platform/PrivacyAccess.hpp"

#include <functional>

namespace velnor {

// The system's calls behind dictation's permissions, replaceable.
struct DictationPermissionAccess {
    // Whether the process is trusted for Accessibility; shows the system's prompt first when asked to.
    std::function<bool(bool prompt)> accessibility;
    std::function<CaptureAuthorization()> microphoneStatus;
    // The completion runs on whatever thread the platform answers on.
    std::function<void(std::function<void(bool granted)>)> requestMicrophone;

    // Over `privacy`, which outlives every copy.
    static DictationPermissionAccess live(PrivacyAccess& privacy);
};

} // namespace velnor

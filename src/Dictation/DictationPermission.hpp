#pragma once

#include "Dictation/DictationController.hpp"
#include "Dictation/DictationPermissionAccess.hpp"
#include "Platform/PrivacyAccess.hpp"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class Executor;
class SystemSettingsOpening;
enum class SystemSettingsPane;

// The permissions dictation needs: Accessibility for the key tap and for typing, and the microphone.
enum class DictationPermission { accessibility, microphone };

inline constexpr std::array<DictationPermission, 2> allDictationPermissions{
    DictationPermission::accessibility, DictationPermission::microphone};

// "accessibility", "microphone".
std::string_view toString(DictationPermission permission);
// The permission of that name; none for any other text.
std::optional<DictationPermission> dictationPermissionFromString(std::string_view text);
SystemSettingsPane pane(DictationPermission permission);

// One reading of both permissions.
struct DictationPermissionStatus {
    bool accessibilityGranted = false;
    bool microphoneGranted = false;

    // Never prompts; undetermined, denied and restricted microphones all count as missing.
    static DictationPermissionStatus current(const DictationPermissionAccess& access);
    // Accessibility first.
    std::vector<DictationPermission> missing() const;

    bool operator==(const DictationPermissionStatus&) const = default;
};

// When the system's prompts may be shown: only on the user's own switching-on, and the microphone's
// question only while it was never answered.
namespace DictationPromptPolicy {
bool accessibilityPrompt(bool userInitiated);
bool shouldRequestMicrophone(bool userInitiated, CaptureAuthorization status);
} // namespace DictationPromptPolicy

namespace DictationPermissions {
// The microphone was never asked for.
bool microphoneNeverAsked(const DictationPermissionAccess& access);
// The title of the button beside a missing permission.
std::string_view buttonTitle(DictationPermission permission, bool microphoneNeverAsked);
// The button's action: asks for the microphone the first time; otherwise opens the permission's pane
// through `opener` (SystemSettingsOpener::shared() when none) on `mainQueue`.
void resolve(DictationPermission permission, const DictationPermissionAccess& access, Executor& mainQueue,
             SystemSettingsOpening* opener = nullptr);
} // namespace DictationPermissions

// Why dictation does not work and how to fix it, in the user's words.
namespace DictationPermissionText {
std::optional<std::string> reason(const std::vector<DictationPermission>& missing);
std::string fix(const std::vector<DictationPermission>& missing);
// The start-up banner's reason; none unless dictation is enabled, off, and a permission is missing.
std::optional<std::string> launchNotice(bool enabled, DictationController::State state,
                                        const std::vector<DictationPermission>& missing);
// The settings' warning; none unless dictation is enabled and off.
std::optional<std::string> warning(bool enabled, DictationController::State state,
                                   const std::vector<DictationPermission>& missing);
// The key probe's answer while dictation is not running.
std::string probeOff(bool enabled, const std::vector<DictationPermission>& missing);
} // namespace DictationPermissionText

} // namespace velnor

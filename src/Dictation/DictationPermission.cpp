/*
 * Works out which permissions dictation lacks, sends the user to the right place to grant them,
 * and words the messages about it. A status is read through the access functions and reduced to a
 * list of missing permissions, and the texts are built from that list. The texts share two parts,
 * a reason and a remedy, which the public messages join in different ways. Nothing is cached, so a
 * status must be read again after the user changes a permission.
 */
#include "Dictation/DictationPermission.hpp"

#include "Permissions/SystemSettingsOpener.hpp"
#include "Support/Executor.hpp"
#include "Support/Text.hpp"

#include <algorithm>

namespace velnor {

namespace {

bool has(const std::vector<DictationPermission>& missing, DictationPermission permission) {
    return std::find(missing.begin(), missing.end(), permission) != missing.end();
}

// Off while enabled: dictation was meant to run and does not.
bool failedToStart(bool enabled, DictationController::State state) {
    return enabled && state == DictationController::State::off;
}

} // namespace

std::string_view toString(DictationPermission permission) {
    return permission == DictationPermission::accessibility ? "accessibility" : "microphone";
}

std::optional<DictationPermission> dictationPermissionFromString(std::string_view text) {
    // The inverse of toString, matched exactly and case-sensitively; a renamed permission
    // therefore changes what is accepted here as well.
    for (DictationPermission permission : allDictationPermissions)
        if (toString(permission) == text)
            return permission;
    return std::nullopt;
}

SystemSettingsPane pane(DictationPermission permission) {
    return permission == DictationPermission::accessibility ? SystemSettingsPane::accessibility
                                                            : SystemSettingsPane::microphone;
}

DictationPermissionAccess DictationPermissionAccess::live(PrivacyAccess& privacy) {
    // The functions hold the privacy object by reference, so it must outlive the returned access
    // and its copies.
    return DictationPermissionAccess{
        .accessibility = [&privacy](bool prompt) { return privacy.accessibilityTrusted(prompt); },
        .microphoneStatus = [&privacy] { return privacy.microphoneAuthorization(); },
        .requestMicrophone =
            [&privacy](std::function<void(bool)> completion) {
                privacy.requestMicrophoneAccess(std::move(completion));
            },
    };
}

DictationPermissionStatus DictationPermissionStatus::current(const DictationPermissionAccess& access) {
    return DictationPermissionStatus{
        .accessibilityGranted = access.accessibility(false),
        .microphoneGranted = access.microphoneStatus() == CaptureAuthorization::authorized,
    };
}

std::vector<DictationPermission> DictationPermissionStatus::missing() const {
    std::vector<DictationPermission> list;
    if (!accessibilityGranted)
        list.push_back(DictationPermission::accessibility);
    if (!microphoneGranted)
        list.push_back(DictationPermission::microphone);
    return list;
}

bool DictationPromptPolicy::accessibilityPrompt(bool userInitiated) {
    return userInitiated;
}

bool DictationPromptPolicy::shouldRequestMicrophone(bool userInitiated, CaptureAuthorization status) {
    // The system shows its microphone question only while the answer is undetermined; after a
    // refusal a request would bring up nothing. Without a user action no question is raised at
    // all.
    return userInitiated && status == CaptureAuthorization::notDetermined;
}

bool DictationPermissions::microphoneNeverAsked(const DictationPermissionAccess& access) {
    return access.microphoneStatus() == CaptureAuthorization::notDetermined;
}

std::string_view DictationPermissions::buttonTitle(DictationPermission permission,
                                                   bool microphoneNeverAsked) {
    if (permission == DictationPermission::accessibility)
        return "Открыть «Универсальный доступ»";
    // The title follows the same condition as resolve, so the button says whether a press asks for
    // access or opens the settings. Accessibility has just one route, and the flag is ignored for
    // it.
    return microphoneNeverAsked ? "Разрешить микрофон" : "Открыть «Микрофон»";
}

void DictationPermissions::resolve(DictationPermission permission, const DictationPermissionAccess& access,
                                   Executor& mainQueue, SystemSettingsOpening* opener) {
    // The system question can settle the matter only if it was never asked. After that the
    // settings pane is the way to change the answer.
    if (permission == DictationPermission::microphone && microphoneNeverAsked(access)) {
        // The controller notices the answer by itself.
        access.requestMicrophone([](bool) {});
        return;
    }
    // A null opener selects the shared one. The task holds the opener by reference and may run
    // after this call returns, so a passed opener must live until then.
    SystemSettingsOpening& target = opener ? *opener : SystemSettingsOpener::shared();
    mainQueue.post([&target, pane = velnor::pane(permission)] { target.open(pane); });
}

std::optional<std::string> DictationPermissionText::reason(const std::vector<DictationPermission>& missing) {
    const bool accessibility = has(missing, DictationPermission::accessibility);
    const bool microphone = has(missing, DictationPermission::microphone);
    if (accessibility && microphone)
        return "нет разрешений «Универсальный доступ» и «Микрофон»";
    if (accessibility)
        return "нет разрешения «Универсальный доступ»";
    if (microphone)
        return "нет доступа к микрофону";
    // No missing permission means no reason, and the callers use that to tell a lack of
    // permissions from a failed start.
    return std::nullopt;
}

std::string DictationPermissionText::fix(const std::vector<DictationPermission>& missing) {
    const bool accessibility = has(missing, DictationPermission::accessibility);
    const bool microphone = has(missing, DictationPermission::microphone);
    // The case with both missing must come first, or the single cases would hide one of the two
    // steps.
    if (accessibility && microphone)
        return "Включите Velnor в «Универсальном доступе» (если он там уже включён — выключите и включите "
               "снова) "
               "и разрешите ему микрофон — диктовка включится сама.";
    if (microphone)
        return "Разрешите Velnor доступ к микрофону — диктовка включится сама.";
    if (accessibility)
        return "Откройте «Универсальный доступ» и включите Velnor (если он там уже включён — выключите и "
               "включите снова) — диктовка включится сама.";
    // Reached when nothing is missing: permissions cannot be the cause, so the advice is to
    // restart dictation.
    return "Выключите и включите тумблер диктовки; не поможет — перезапустите Velnor.";
}

std::optional<std::string>
DictationPermissionText::launchNotice(bool enabled, DictationController::State state,
                                      const std::vector<DictationPermission>& missing) {
    if (!failedToStart(enabled, state))
        return std::nullopt;
    // Unlike warning, the launch notice stays silent when dictation failed for a cause other than
    // permissions.
    auto why = reason(missing);
    if (!why)
        return std::nullopt;
    // Reasons start in lower case because other messages place them mid-sentence. The first letter
    // is cut as a grapheme, since a Cyrillic letter takes two bytes in UTF-8: "нет" splits into
    // "н" and "ет" at byte 2 and becomes "Нет".
    const std::string first = text::graphemePrefix(*why, 1);
    return text::uppercased(first) + why->substr(first.size()) + ". " + fix(missing);
}

std::optional<std::string> DictationPermissionText::warning(bool enabled, DictationController::State state,
                                                            const std::vector<DictationPermission>& missing) {
    if (!failedToStart(enabled, state))
        return std::nullopt;
    if (auto why = reason(missing))
        return "Диктовка включена, но не работает: " + *why + ". " + fix(missing);
    // The list is empty here, so fix supplies its advice about the switch.
    return "Диктовка включена, но не запустилась. " + fix(missing);
}

std::string DictationPermissionText::probeOff(bool enabled, const std::vector<DictationPermission>& missing) {
    // No controller state is passed in, so the wording takes for granted that dictation is not
    // running. The switch is checked first, because missing permissions matter only once dictation
    // is enabled.
    if (!enabled)
        return "Диктовка выключена — включите тумблер выше и проверьте снова.";
    if (auto why = reason(missing))
        return "Клавишу не проверить: диктовка не работает — " + *why + ". " + fix(missing);
    return "Клавишу не проверить: диктовка не запустилась. Выключите и включите тумблер выше.";
}

} // namespace velnor

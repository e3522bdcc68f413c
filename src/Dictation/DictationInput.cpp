/*
 * Decides what a key press must do with a capture graph that was armed earlier, and names inputs
 * and reasons for the log. The armed graph's snapshot and a fresh one go into make, which answers
 * reuse, no input, or rebuild with a reason. The echo check takes such a plan and weighs it
 * against the recorder's state. Nothing is stored and no device is read here, so the answers
 * depend on the arguments alone.
 */
#include "Dictation/DictationInput.hpp"

namespace velnor {

std::string_view toString(DictationInputKind kind) {
    switch (kind) {
    case DictationInputKind::builtIn:
        return "builtIn";
    case DictationInputKind::bluetooth:
        return "bluetooth";
    case DictationInputKind::usb:
        return "usb";
    case DictationInputKind::other:
        return "other";
    case DictationInputKind::unknown:
        return "unknown";
    case DictationInputKind::none:
        break;
    }
    return "none";
}

bool keepsLongWindow(DictationInputKind kind) {
    return kind == DictationInputKind::bluetooth || kind == DictationInputKind::unknown;
}

std::map<std::string, std::string> DictationInputSnapshot::logFields(std::string_view prefix) const {
    const std::string p(prefix);
    if (!hasInput())
        return {{p + "Type", "none"}};
    // Whole numbers, the fraction dropped.
    auto whole = [](double value) { return std::to_string(static_cast<long long>(value)); };
    return {{p + "Type", std::string(toString(kind))},
            {p + "SampleRate", whole(hwRate)},
            {p + "DeviceRate", whole(deviceRate)},
            {p + "Channels", std::to_string(hwChannels)}};
}

std::string_view toString(DictationRebuildReason reason) {
    switch (reason) {
    case DictationRebuildReason::arm:
        return "arm";
    case DictationRebuildReason::notBuilt:
        return "notBuilt";
    case DictationRebuildReason::deviceChanged:
        return "deviceChanged";
    case DictationRebuildReason::formatChanged:
        return "formatChanged";
    case DictationRebuildReason::startFailed:
        return "startFailed";
    case DictationRebuildReason::configChange:
        return "configChange";
    case DictationRebuildReason::defaultInputChanged:
        break;
    }
    return "defaultInputChanged";
}

DictationColdStartPlan DictationColdStartPlan::make(const std::optional<DictationInputSnapshot>& armed,
                                                    const DictationInputSnapshot& current) {
    // The first matching test names the reason, so the order matters. With device 5 armed at 48000
    // Hz, device 5 at 16000 Hz gives formatChanged, while device 6 at 16000 Hz gives
    // deviceChanged.
    if (!current.hasInput())
        return noInput();
    if (!armed)
        return rebuild(DictationRebuildReason::notBuilt);
    if (armed->targetDevice != current.targetDevice)
        return rebuild(DictationRebuildReason::deviceChanged);
    if (armed->hwChannels != current.hwChannels || armed->hwRate != current.hwRate ||
        armed->deviceRate != current.deviceRate || armed->kind != current.kind)
        return rebuild(DictationRebuildReason::formatChanged);
    return reuse();
}

bool DictationConfigChangeEcho::isEcho(bool clipOpen, bool everStarted, bool engineRunning,
                                       const DictationColdStartPlan& plan) {
    // Any plan but reuse means the graph does not fit the present input, so the notice is real
    // whatever the flags say.
    if (plan.kind != DictationColdStartPlan::Kind::reuse)
        return false;
    // During a clip the notice is an echo only while the engine still runs; a stopped engine needs
    // handling.
    if (clipOpen)
        return engineRunning;
    return !everStarted;
}

} // namespace velnor

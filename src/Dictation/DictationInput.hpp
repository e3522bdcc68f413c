#pragma once

#include "Platform/Audio/AudioHardware.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velnor {

// What kind of device an input is.
enum class DictationInputKind { builtIn, bluetooth, usb, other, unknown, none };

std::string_view toString(DictationInputKind kind);
// Bluetooth and unknown inputs are slow to wake: the recorder keeps their engine running longer and
// does not keep their unit initialised between clips.
bool keepsLongWindow(DictationInputKind kind);

// One reading of the input an engine would capture.
struct DictationInputSnapshot {
    AudioDeviceID targetDevice = kAudioObjectUnknown;
    double deviceRate = 0; // the device's nominal rate; 0 when unreadable
    double hwRate = 0;     // the rate of the format the engine captures in
    std::uint32_t hwChannels = 0;
    DictationInputKind kind = DictationInputKind::none;

    bool operator==(const DictationInputSnapshot&) const = default;

    bool hasInput() const { return targetDevice != kAudioObjectUnknown && hwRate > 0 && hwChannels != 0; }
    // prefix + "Type", "SampleRate", "DeviceRate", "Channels"; only prefix + "Type" = "none" without input.
    std::map<std::string, std::string> logFields(std::string_view prefix) const;
};

// Why the recorder builds its capture graph anew.
enum class DictationRebuildReason {
    arm,
    notBuilt,
    deviceChanged,
    formatChanged,
    startFailed,
    configChange,
    defaultInputChanged,
};

std::string_view toString(DictationRebuildReason reason);

// What a key press must do with the armed capture graph.
struct DictationColdStartPlan {
    enum class Kind { rebuild, noInput, reuse };
    Kind kind = Kind::noInput;
    // For `rebuild`.
    DictationRebuildReason reason = DictationRebuildReason::notBuilt;

    bool operator==(const DictationColdStartPlan&) const = default;

    static DictationColdStartPlan rebuild(DictationRebuildReason why) { return {Kind::rebuild, why}; }
    static DictationColdStartPlan noInput() { return {Kind::noInput}; }
    static DictationColdStartPlan reuse() { return {Kind::reuse}; }

    static DictationColdStartPlan make(const std::optional<DictationInputSnapshot>& armed,
                                       const DictationInputSnapshot& current);
};

// Whether a configuration-change notice is only the echo of the recorder's own graph building.
struct DictationConfigChangeEcho {
    static bool isEcho(bool clipOpen, bool everStarted, bool engineRunning,
                       const DictationColdStartPlan& plan);
};

} // namespace velnor

#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace velnor {

// What loading a model folder once, in a process of its own, showed.
struct ModelProbeResult {
    enum class Kind {
        loaded,     // the recogniser and the voice-activity detector were both created
        failed,     // the speech library refused the model, or ended the process while loading it
        notChecked, // the check itself could not be made (no probe program, time-out)
    };

    Kind kind = Kind::loaded;
    // failed: the user-facing part of the damage ("модель не загружается" or "silero_vad.onnx не
    // загружается"); notChecked: why not.
    std::string detail;
    // How the process ended ("status 255", "signal 11"), for the logs.
    std::string exit;

    bool operator==(const ModelProbeResult&) const = default;
};

// Loads the model in the folder once, where a fatal fault cannot take the caller with it.
using ModelLoadCheck = std::function<ModelProbeResult(const std::filesystem::path& folder)>;

} // namespace velnor

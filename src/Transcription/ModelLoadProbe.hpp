#pragma once

#include "Support/Clock.hpp"
#include "Transcription/ModelProbeResult.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace velnor {

class BundleInfo;
class ChildProcesses;
class LogSink;

// Loads a model folder once in the probe program (velnor-model-probe, beside the application's
// executable): creates the recogniser and the voice-activity detector exactly as the application does
// and decodes a moment of silence with each. The speech library ends its process on many malformed
// models, so this is how such a model is found without losing the application. Blocks the calling
// thread until the program ends, at most `timeout`.
class ModelLoadProbe {
public:
    static constexpr std::string_view programName = "velnor-model-probe";
    // What the program writes before each step, so that a fault can be pinned on one of them.
    static constexpr std::string_view stageMarker = "velnor-model-probe: stage ";
    static constexpr std::string_view recognizerStage = "recognizer";
    static constexpr std::string_view detectorStage = "vad";
    static constexpr std::string_view doneStage = "done";

    // `processes` runs the program and must outlive the probe and its load checks.
    ModelLoadProbe(ChildProcesses& processes, std::filesystem::path program, std::int32_t numThreads,
                   Duration timeout = std::chrono::seconds(120), LogSink* systemLog = nullptr);

    // The probe program of the running application's bundle.
    static std::filesystem::path bundledProgram(const BundleInfo& bundle);

    ModelProbeResult check(const std::filesystem::path& folder) const;
    // This probe as the integrity gate's load check (a copy of it).
    ModelLoadCheck asLoadCheck() const;

private:
    ChildProcesses& processes_;
    std::filesystem::path program_;
    std::int32_t numThreads_;
    Duration timeout_;
    LogSink* systemLog_;
};

} // namespace velnor

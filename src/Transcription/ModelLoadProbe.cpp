/*
 * Tries a model folder in a child process and turns the way that process ended into a verdict. The
 * child's output is split into stage markers and other text as it arrives, and the last marker
 * tells which step was under way at the end. The verdict separates a model that fails to load from
 * a check that could not be made, so that trouble with the program itself is not blamed on the
 * model.
 */
#include "Transcription/ModelLoadProbe.hpp"

#include "Platform/BundleInfo.hpp"
#include "Platform/ChildProcess.hpp"
#include "Support/Error.hpp"
#include "Support/SystemLog.hpp"
#include "Transcription/SherpaOnnxEngine.hpp"

#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace velnor {

namespace {

constexpr std::size_t keptOutputBytes = 2048;

// Shares the transcriber's log category, so probe messages appear beside those of the load that
// asked for them.
SystemLog probeLog(LogSink* sink) {
    return SystemLog("com.velnor.app", "GigaAMTranscriber", sink);
}

// What one run left behind. When started is false only startError has been set by runChild;
// otherwise the remaining fields describe the ending.
struct ChildRun {
    bool started = false;
    std::string startError;
    bool timedOut = false;
    std::string exit; // "status N" or "signal N"
    std::vector<std::string> stages;
    std::string output; // the tail of what the library said
};

// Splits what the program wrote into stage markers and the rest.
class OutputReader {
public:
    explicit OutputReader(ChildRun& run)
        : run_(run) {}

    // Output comes in arbitrary chunks, so a marker may be split between two calls; the unfinished
    // line waits in pending_ until its newline arrives.
    void add(std::string_view bytes) {
        pending_.append(bytes);
        for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            // The view points into pending_, so the line must be handled before the erase; line
            // copies what it keeps.
            line(std::string_view(pending_).substr(0, end));
            pending_.erase(0, end + 1);
        }
    }
    // Handles a last line without a newline, as a program that dies while writing may leave. Call
    // it once the run is over, or half a line would be taken for a whole one.
    void finish() {
        if (!pending_.empty())
            line(pending_);
        pending_.clear();
    }

private:
    void line(std::string_view text) {
        // A marker counts only at the very start of a line, and the text after it is the stage
        // name: "velnor-model-probe: stage vad" stores "vad".
        if (text.starts_with(ModelLoadProbe::stageMarker)) {
            run_.stages.emplace_back(text.substr(ModelLoadProbe::stageMarker.size()));
            return;
        }
        run_.output.append(text).push_back('\n');
        // Keeps the end, where the words before a crash are. The cut is by bytes, so 2100 bytes
        // lose their first 52 and the tail may begin mid-line.
        if (run_.output.size() > keptOutputBytes)
            run_.output.erase(0, run_.output.size() - keptOutputBytes);
    }

    ChildRun& run_;
    std::string pending_;
};

// Returns a failure to start as data instead of throwing, so that check can report it as a check
// not made. Exceptions other than Error pass through.
ChildRun runChild(ChildProcesses& processes, const fs::path& program, const fs::path& folder,
                  std::int32_t numThreads, Duration timeout) {
    ChildRun run;
    OutputReader reader(run);
    ChildProcessResult result;
    try {
        result = processes.run(ChildProcessRequest{
            .executable = program,
            .arguments = {folder.string(), std::to_string(numThreads)},
            .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout),
            // A program that only loads: nothing to tidy, so no SIGTERM first.
            .terminateGrace = std::chrono::milliseconds::zero(),
            .maxOutputBytes = 0,
            .onOutput = [&reader](std::string_view bytes) { reader.add(bytes); },
        });
    } catch (const Error& error) {
        run.startError = error.description();
        return run;
    }
    reader.finish();
    run.started = true;
    run.timedOut = result.timedOut;
    // An exit status is preferred to a signal, giving for instance "status 1" or "signal 6"; with
    // neither the text is "status ?".
    run.exit = result.exitStatus ? "status " + std::to_string(*result.exitStatus)
               : result.signal   ? "signal " + std::to_string(*result.signal)
                                 : "status ?";
    return run;
}

} // namespace

ModelLoadProbe::ModelLoadProbe(ChildProcesses& processes, fs::path program, std::int32_t numThreads,
                               Duration timeout, LogSink* systemLog)
    : processes_(processes)
    , program_(std::move(program))
    , numThreads_(numThreads)
    , timeout_(timeout)
    , systemLog_(systemLog) {}

fs::path ModelLoadProbe::bundledProgram(const BundleInfo& bundle) {
    return bundle.bundlePath() / "Contents" / "MacOS" / programName;
}

// The order of the tests below carries the meaning: the done marker first, then the time limit,
// then the stage at which the program stopped.
ModelProbeResult ModelLoadProbe::check(const fs::path& folder) const {
    // A library other than the pinned one is refused here, before it could be blamed on the model.
    SherpaOnnxEngine::checkLibrary();
    const SystemLog log = probeLog(systemLog_);
    const ChildRun run = runChild(processes_, program_, folder, numThreads_, timeout_);
    if (!run.started) {
        log.error("model probe: could not start %{public}s: %{public}s", program_.string(), run.startError);
        return {ModelProbeResult::Kind::notChecked, "не удалось запустить проверку модели", {}};
    }
    const std::string exit = run.timedOut ? "time-out" : run.exit;
    const std::string lastStage = run.stages.empty() ? std::string() : run.stages.back();
    // Reaching the last stage settles it, even if the program then crashed or ran out of time: a
    // run that wrote "done" and ended with signal 6 still counts as loaded.
    if (lastStage == doneStage)
        return {ModelProbeResult::Kind::loaded, {}, exit};
    // Running out of time does not show that the model is damaged, so this comes before the stage
    // tests and gives notChecked.
    if (run.timedOut) {
        log.error("model probe: %{public}s did not finish in time", folder.string());
        return {ModelProbeResult::Kind::notChecked, "проверка модели не завершилась", exit};
    }
    log.error("model probe: loading %{public}s ended with %{public}s at stage \"%{public}s\": %{public}s",
              folder.string(), exit, lastStage, run.output);
    // The marker is written before its step, so ending here means the step did not complete. Even
    // exit status 0 counts as a failure without the later markers.
    if (lastStage == recognizerStage)
        return {ModelProbeResult::Kind::failed, "модель не загружается", exit};
    if (lastStage == detectorStage)
        return {ModelProbeResult::Kind::failed, "silero_vad.onnx не загружается", exit};
    // No marker, or an unknown one, means that no model step can be blamed.
    return {ModelProbeResult::Kind::notChecked, "проверка модели не запустилась", exit};
}

ModelLoadCheck ModelLoadProbe::asLoadCheck() const {
    // Captures a copy rather than this, because defaultOptions calls it on a temporary probe that
    // is gone before the check runs.
    return [probe = *this](const fs::path& folder) { return probe.check(folder); };
}

} // namespace velnor

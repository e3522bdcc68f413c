#include "Transcription/ModelLoadProbe.hpp"

#include "Platform/BundleInfo.hpp"
#include "Support/Files.hpp"
#include "Support/SystemLog.hpp"
#include "Transcription/SherpaOnnxEngine.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace velnor {

namespace {

constexpr std::size_t keptOutputBytes = 2048;

SystemLog probeLog(LogSink* sink) {
    return SystemLog("com.velnor.app", "GigaAMTranscriber", sink);
}

std::string describeStatus(int status) {
    if (WIFEXITED(status))
        return "status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "status ?";
}

struct ChildRun {
    bool started = false;
    std::string startError;
    bool timedOut = false;
    int status = 0;
    std::vector<std::string> stages;
    std::string output; // the tail of what the library said
};

// Splits what the program wrote into stage markers and the rest.
class OutputReader {
public:
    explicit OutputReader(ChildRun& run)
        : run_(run) {}

    void add(std::string_view bytes) {
        pending_.append(bytes);
        for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            line(std::string_view(pending_).substr(0, end));
            pending_.erase(0, end + 1);
        }
    }
    void finish() {
        if (!pending_.empty())
            line(pending_);
        pending_.clear();
    }

private:
    void line(std::string_view text) {
        if (text.starts_with(ModelLoadProbe::stageMarker)) {
            run_.stages.emplace_back(text.substr(ModelLoadProbe::stageMarker.size()));
            return;
        }
        run_.output.append(text).push_back('\n');
        if (run_.output.size() > keptOutputBytes)
            run_.output.erase(0, run_.output.size() - keptOutputBytes);
    }

    ChildRun& run_;
    std::string pending_;
};

ChildRun runChild(const fs::path& program, const fs::path& folder, std::int32_t numThreads,
                  Duration timeout) {
    ChildRun run;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        run.startError = std::strerror(errno);
        return run;
    }
    ScopedFd readEnd(pipeFds[0]);
    ScopedFd writeEnd(pipeFds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
    const std::string programText = program.string();
    const std::string folderText = folder.string();
    const std::string threadsText = std::to_string(numThreads);
    std::vector<char*> argv{const_cast<char*>(programText.c_str()), const_cast<char*>(folderText.c_str()),
                            const_cast<char*>(threadsText.c_str()), nullptr};
    pid_t pid = 0;
    const int spawnError = ::posix_spawn(&pid, programText.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawnError != 0) {
        run.startError = std::strerror(spawnError);
        return run;
    }
    run.started = true;
    writeEnd.close();

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto remainingMs = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<std::int64_t>(0, left.count()));
    };
    OutputReader reader(run);
    char buffer[4096];
    for (;;) {
        pollfd entry{readEnd.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, remainingMs());
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            run.timedOut = true;
            break;
        }
        const ssize_t count = ::read(readEnd.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        reader.add(std::string_view(buffer, static_cast<std::size_t>(count)));
    }
    reader.finish();

    auto reap = [&](int flags) {
        for (;;) {
            const pid_t result = ::waitpid(pid, &run.status, flags);
            if (result >= 0 || errno != EINTR)
                return result;
        }
    };
    if (run.timedOut) {
        ::kill(pid, SIGKILL);
        reap(0);
        return run;
    }
    // The output closed: the program is ending, or hangs with its output closed.
    while (reap(WNOHANG) == 0) {
        if (remainingMs() == 0) {
            run.timedOut = true;
            ::kill(pid, SIGKILL);
            reap(0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return run;
}

} // namespace

ModelLoadProbe::ModelLoadProbe(fs::path program, std::int32_t numThreads, Duration timeout,
                               LogSink* systemLog)
    : program_(std::move(program))
    , numThreads_(numThreads)
    , timeout_(timeout)
    , systemLog_(systemLog) {}

fs::path ModelLoadProbe::bundledProgram(const BundleInfo& bundle) {
    return bundle.bundlePath() / "Contents" / "MacOS" / programName;
}

ModelProbeResult ModelLoadProbe::check(const fs::path& folder) const {
    // A library other than the pinned one is refused here, before it could be blamed on the model.
    SherpaOnnxEngine::checkLibrary();
    const SystemLog log = probeLog(systemLog_);
    const ChildRun run = runChild(program_, folder, numThreads_, timeout_);
    if (!run.started) {
        log.error("model probe: could not start %{public}s: %{public}s", program_.string(), run.startError);
        return {ModelProbeResult::Kind::notChecked, "не удалось запустить проверку модели", {}};
    }
    const std::string exit = run.timedOut ? "time-out" : describeStatus(run.status);
    const std::string lastStage = run.stages.empty() ? std::string() : run.stages.back();
    if (lastStage == doneStage)
        return {ModelProbeResult::Kind::loaded, {}, exit};
    if (run.timedOut) {
        log.error("model probe: %{public}s did not finish in time", folder.string());
        return {ModelProbeResult::Kind::notChecked, "проверка модели не завершилась", exit};
    }
    log.error("model probe: loading %{public}s ended with %{public}s at stage \"%{public}s\": %{public}s",
              folder.string(), exit, lastStage, run.output);
    if (lastStage == recognizerStage)
        return {ModelProbeResult::Kind::failed, "модель не загружается", exit};
    if (lastStage == detectorStage)
        return {ModelProbeResult::Kind::failed, "silero_vad.onnx не загружается", exit};
    return {ModelProbeResult::Kind::notChecked, "проверка модели не запустилась", exit};
}

ModelLoadCheck ModelLoadProbe::asLoadCheck() const {
    return [probe = *this](const fs::path& folder) { return probe.check(folder); };
}

} // namespace velnor

#pragma once

#include "Dictation/DictationClipFiles.hpp"
#include "Dictation/DictationInput.hpp"
#include "Dictation/DictationRebuildLoopGuard.hpp"
#include "Platform/Audio/AudioStreamDescription.hpp"
#include "Platform/Audio/PcmBuffer.hpp"
#include "Support/Executor.hpp"
#include "Support/SerialQueue.hpp"
#include "Support/SystemLog.hpp"

#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velnor {

class DictationAudioEngine;
class DictationAudioSystem;
class DictationObservation;
class ExtAudioFile;
class ExtAudioFileService;

// The clip side of the recorder that key holds drive. Thread-safe.
class DictationClipRecorder {
public:
    // A clip closed by stopClip: its file and its wall-clock length in seconds.
    struct StoppedClip {
        std::filesystem::path url;
        double seconds = 0;
    };

    virtual ~DictationClipRecorder() = default;
    // Opens a clip and returns its file. Throws DictationError, or the file creation's error.
    virtual std::filesystem::path start(bool resetsLoopGuard) = 0;
    // Closes the clip being recorded and names it; none when none was.
    virtual std::optional<StoppedClip> stopClip() = 0;
    virtual bool isRecording(const std::filesystem::path& clip) const = 0;
    virtual bool isRecording() const = 0;
    virtual bool isArmed() const = 0;
    virtual bool lastClipWasCold() const = 0;
};

// The microphone side of push-to-talk dictation. Armed, it keeps a capture graph built with the
// microphone closed; each start opens one clip file (float, one channel, at the input's rate) that
// begins with up to half a second heard before the press when the engine was still running, and each
// stop closes it. It watches the clip's length and the engine's silence, rebuilds the graph when the
// audio configuration, the default input or the machine's wake changes it, damps rebuild storms, and
// keeps the engine running for a short while after a clip so the next press is warm.
//
// Locks: the clip lock (recursive) guards the clip state, the engine lock the engine state, the
// generation lock only the generation, inside the engine lock. The clip and engine locks are never held
// together, and no callback runs under a lock. Made shared (create): queued work and observations hold
// it weakly, and the tap reaches it through a gate the destructor closes.
class DictationRecorder : public DictationClipRecorder,
                          public std::enable_shared_from_this<DictationRecorder> {
public:
    // An open clip file.
    class ClipFile {
    public:
        ClipFile(std::unique_ptr<ExtAudioFile> file, std::filesystem::path path);
        ~ClipFile();
        // Appends the buffer, which must be in the clip format. Throws AudioFileError.
        void write(const PcmBuffer& buffer);
        const std::filesystem::path& path() const { return path_; }

    private:
        std::unique_ptr<ExtAudioFile> file_;
        std::filesystem::path path_;
    };

    using KeepAliveWindow = std::function<double(bool isBluetooth, bool inSeries)>;
    // Writes one live buffer into the clip; throws on failure.
    using ClipWriter = std::function<void(ClipFile& file, const PcmBuffer& buffer)>;

    struct Queues {
        Executor& rebuild;   // "com.velnor.dictation.rebuild"
        Executor& callbacks; // "com.velnor.dictation.callbacks"
        Executor& utility;   // a background queue of utility priority: the idle stop
    };
    struct Options {
        double proactiveDelay = 0.5;
        double clipLimit = 300;
        double silenceLimit = 2.5;
        KeepAliveWindow keepAliveWindow; // none: keepAlive
        ClipWriter writeToFile;          // none: ClipFile::write
        // Blocks the calling thread between interrupted start attempts; none: sleeps.
        std::function<void(Duration)> pause;
    };

    // The queues and the clock of `queues` time everything; `audio`, `files` and the queues outlive the
    // recorder.
    static std::shared_ptr<DictationRecorder> create(DictationAudioSystem& audio, ExtAudioFileService& files,
                                                     DictationClipFolder folder, Queues queues,
                                                     Options options);
    ~DictationRecorder() override;
    DictationRecorder(const DictationRecorder&) = delete;
    DictationRecorder& operator=(const DictationRecorder&) = delete;

    // Seconds the engine keeps running after a clip: 1 normally; for Bluetooth and unidentified inputs
    // 1.5, and 8 during a series of clips.
    static double keepAlive(bool isBluetooth, bool inSeries);
    // How often the clip timer looks at a clip: a quarter of the shorter limit, within 0.02 to 0.5 s.
    static double clipTimerInterval(double clipLimit, double silenceLimit);

    void arm();
    void disarm();
    // Opens a clip and returns its file. Throws DictationError, or the file creation's AudioFileError.
    std::filesystem::path start(bool resetsLoopGuard) override;
    std::optional<StoppedClip> stopClip() override;
    // Closes the clip; its wall-clock length in seconds, 0 when none recorded.
    double stop();
    bool isRecording(const std::filesystem::path& clip) const override;
    // The dictation microphone policy changed: handled like a change of the default input.
    void inputPolicyChanged();

    bool isArmed() const override;
    bool isRecording() const override;
    bool lastClipWasCold() const override;

    // The buffer path: every buffer the engine taps (its tap thread).
    void consume(const PcmBuffer& buffer);

    // Set once by the owner before arming. onAutoStop and onWriteFailure run on the callback queue,
    // onDeviceChange and onReArmed on the rebuild queue; never under a lock.
    std::function<void()> onAutoStop;
    std::function<void()> onDeviceChange;
    std::function<void(bool)> onReArmed;
    std::function<void()> onWriteFailure;

private:
    struct Graph {
        DictationInputSnapshot snapshot;
        AudioStreamDescription format; // the clip format
        bool everStarted = false;
    };
    enum class RebuildResult { ready, noInput, failed };
    struct ClipTimer;
    // What the tap reaches the recorder through; closed by the destructor.
    struct TapGate {
        std::mutex mutex;
        DictationRecorder* recorder = nullptr;
    };
    struct Prepared {
        AudioStreamDescription format;
        bool wasCold = false;
    };

    DictationRecorder(DictationAudioSystem& audio, ExtAudioFileService& files, DictationClipFolder folder,
                      Queues queues, Options options);

    double uptime() const;
    std::uint64_t currentGeneration() const;
    void bumpGeneration();

    // Clip side.
    std::unique_ptr<ClipFile> createClipFile(const AudioStreamDescription& format);
    void startClipTimerLocked();
    void cancelClipTimerLocked();
    void scheduleClipTick(const std::shared_ptr<ClipTimer>& timer);
    void clipTick();
    void emptyPreRollLocked();
    void post(Executor& queue, std::function<void(DictationRecorder&)> work);

    // Engine side (engineLock_ held where the name ends in Locked).
    RebuildResult rebuildLocked(DictationRebuildReason reason, std::exception_ptr* error = nullptr);
    void requireReady(RebuildResult result, const std::exception_ptr& error);
    void teardownLocked();
    DictationColdStartPlan currentPlanLocked();
    Prepared prepareEngineLocked();
    void startEngineLocked();
    void logStartFailure(const std::exception_ptr& error, int attempt);
    void scheduleIdleStop(bool inSeries);
    void idleStop(std::uint64_t epoch);
    void defaultInputChanged();
    void systemWoke();
    void reconcileIdleGraph(std::uint64_t seen);
    void handleConfigurationChange(std::uint64_t generation);
    void processConfigurationChange(std::uint64_t generation, bool forced);
    bool isEchoOfBuilding(std::uint64_t generation);
    void rebuildAfterConfigChange(std::uint64_t generation, bool force);

    DictationAudioSystem& audio_;
    ExtAudioFileService& files_;
    DictationClipFolder folder_;
    Queues queues_;
    double proactiveDelay_;
    double clipLimit_;
    double silenceLimit_;
    KeepAliveWindow keepAliveWindow_;
    ClipWriter writeToFile_;
    std::function<void(Duration)> pause_;
    SystemLog log_{"com.velnor.app", "DictationRecorder"};
    std::shared_ptr<TapGate> gate_;

    // Clip state, under lock_.
    mutable std::recursive_mutex lock_;
    bool lastClipWasCold_ = false;
    std::unique_ptr<ClipFile> file_;
    std::optional<Date> startedAt_;
    std::unique_ptr<DictationObservation> defaultInputObservation_;
    std::unique_ptr<DictationObservation> wakeObservation_;
    bool startInterrupted_ = false;
    bool autoStopRequested_ = false;
    double lastBufferAt_ = 0;
    double clipStartedAtUptime_ = 0;
    std::shared_ptr<ClipTimer> clipTimer_;
    bool deadEngineHandled_ = false;
    bool writeFailed_ = false;
    std::vector<double> recentClipStarts_;
    bool isStarting_ = false;
    std::deque<PcmBuffer> preRoll_;
    std::uint32_t preRollFrames_ = 0;
    bool isArmed_ = false;
    bool isRecording_ = false;
    std::optional<std::filesystem::path> clipURL_;
    TimerHandle keepAliveStop_;

    // Engine state, under engineLock_.
    std::mutex engineLock_;
    std::unique_ptr<DictationAudioEngine> engine_;
    std::optional<Graph> graph_;
    std::unique_ptr<DictationObservation> configObservation_;
    bool engineArmed_ = false;
    bool clipOwnsEngine_ = false;
    DictationRebuildLoopGuard loopGuard_;
    std::uint64_t engineEpoch_ = 0;

    mutable std::mutex generationLock_;
    std::uint64_t generation_ = 0;
};

// The recorder's queues in the application: its own rebuild and callback queues, and the global pool
// of utility priority for the idle stop. Outlives the recorder.
struct DictationRecorderQueues {
    SerialQueue rebuild{"com.velnor.dictation.rebuild", Priority::userInitiated};
    SerialQueue callbacks{"com.velnor.dictation.callbacks", Priority::userInitiated};
    DictationRecorder::Queues queues() {
        return {rebuild, callbacks, ConcurrentQueue::global(Priority::utility)};
    }
};

} // namespace velnor

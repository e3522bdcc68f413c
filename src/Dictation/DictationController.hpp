#pragma once

#include "Dictation/DictationClipFiles.hpp"
#include "Dictation/DictationFocus.hpp"
#include "Dictation/DictationPermissionAccess.hpp"
#include "Dictation/DictationRecorder.hpp"
#include "Dictation/DictationSound.hpp"
#include "Dictation/DictationTextInserter.hpp"
#include "Services/Settings/DictationMicrophonePolicy.hpp"
#include "Support/Async.hpp"
#include "Support/Clock.hpp"
#include "Support/Executor.hpp"
#include "Support/Published.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Task.hpp"
#include "Support/Uuid.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velnor {

class AccessibilityElements;
class ClientDiagnostics;
class DictationHotkeyMonitor;
class DictationTextInserter;
class ExtAudioFileService;
class KeyEventTaps;
class KeyboardWatchers;
class NotificationPosting;
class SessionState;
class SettingsManager;
class SystemDictationAudio;
class SystemPower;
class TranscriptionProvider;
struct DictationAudioPlatform;
struct DictationHotkey;
struct LongDictationShortcut;
enum class DictationAudioBackend;

// Push-to-talk dictation as a whole: owns the key monitor and the recorder, arms both while dictation is
// switched on and Accessibility and the microphone are granted (waiting for them, 2 s at a time, while
// one is missing), follows the dictation settings, prewarms the recogniser, reacts to a lost
// Accessibility trust, and shuts down at quit. The key holds, the long session and the recognition queue
// come in through the callbacks wired here.
//
// Threads: built and used on the main queue; key actions run on the control queue; state shared between
// threads lives in the lock-guarded boxes below. Made shared (create): the monitor's, the recorder's and
// the permission callbacks hold it weakly.
class DictationController : public std::enable_shared_from_this<DictationController> {
public:
    enum class State { off, idle, recording };
    enum class HotkeyProbeResult { received, notReceived, dictationOff };
    // What follows the recorder's rebuild after a device change closed a clip.
    enum class ReArmAction { ignore, resume, giveUp };

    // The clip being recorded and whether it continues the previous one. A clip enters and leaves the
    // box together with the recorder's own state, under the box's lock: of two closers racing (a
    // release and a device change) exactly one gets the clip with its length, and a clip started
    // meanwhile is never taken for the one stopped.
    class HoldBox {
    public:
        struct Closed {
            std::filesystem::path url;
            bool continuation = false;
            // 0 unless the recorder stopped this very clip just now.
            double seconds = 0;
        };

        // Holds `url` when the recorder still records it; false, leaving the box alone, when the clip
        // was closed in between.
        bool open(std::filesystem::path url, bool continuation, const DictationClipRecorder& recorder);
        // Stops the recorder and takes the held clip in one step; none when no clip was held.
        std::optional<Closed> close(DictationClipRecorder& recorder);
        void set(std::filesystem::path url, bool continuation);
        std::optional<std::filesystem::path> current() const;
        std::optional<std::pair<std::filesystem::path, bool>> take();
        // Clears and returns the clip only when it is `expected`.
        std::optional<std::filesystem::path> take(const std::filesystem::path& expected);

    private:
        mutable std::mutex lock_;
        std::optional<std::filesystem::path> url_;
        bool continuation_ = false;
    };
    // The long dictation session.
    class ToggleBox {
    public:
        bool isLatched() const;
        void latch(MonotonicTime now);
        void unlatch();
        void requestStop();
        bool takeStopRequest();
        double latchedSessionSeconds(MonotonicTime now) const;

    private:
        mutable std::mutex lock_;
        bool latched_ = false;
        bool stopRequested_ = false;
        std::optional<MonotonicTime> latchedAt_;
    };
    // The clip files of the current run, for Esc.
    class RunBox {
    public:
        void reset();
        void insert(std::filesystem::path url);
        std::set<std::filesystem::path> take();

    private:
        std::mutex lock_;
        std::set<std::filesystem::path> clips_;
    };
    // A resume pending after an input-device change.
    class ResumeBox {
    public:
        void set(bool chain);
        std::optional<bool> take();

    private:
        std::mutex lock_;
        bool pending_ = false;
        bool chain_ = false;
    };
    class CountBox {
    public:
        void add(int delta);
        int value() const;

    private:
        mutable std::mutex lock_;
        int count_ = 0;
    };
    // The clip being recognised: its ticket and task. A normal finish and the watchdog's expiry race
    // for it; exactly one of them wins.
    class ClipGate {
    public:
        struct Expired {
            bool claimed = false;
            std::optional<TaskHandle<void>> task;
        };

        void begin(Uuid ticket);
        void attach(TaskHandle<void> task, Uuid ticket);
        bool finish(Uuid ticket);
        Expired expire(Uuid ticket);

    private:
        std::mutex lock_;
        std::optional<Uuid> ticket_;
        std::optional<TaskHandle<void>> task_;
    };
    // The microphone policy the audio back end reads from its own threads.
    class PolicyBox {
    public:
        explicit PolicyBox(DictationMicrophonePolicy policy)
            : policy_(policy) {}
        DictationMicrophonePolicy value() const;
        void setValue(DictationMicrophonePolicy policy);

    private:
        mutable std::mutex lock_;
        DictationMicrophonePolicy policy_;
    };

    struct Dependencies {
        Executor& mainQueue;
        SettingsManager& settings;
        DictationPermissionAccess permissions;
        // The key monitor's facilities, and who else taps the keyboard.
        KeyEventTaps& keyTaps;
        SystemPower& power;
        SessionState& session;
        const KeyboardWatchers& keyboardWatchers;
        // The recorder's: its audio system is built on `audio` with the back end read at every engine.
        const DictationAudioPlatform& audio;
        std::function<DictationAudioBackend()> backend;
        ExtAudioFileService& audioFiles;
        DictationClipFolder clipFolder;
        DictationRecorder::Queues recorderQueues;
        // "com.velnor.dictation.control" and "com.velnor.dictation.focus".
        Executor& controlQueue;
        Executor& focusQueue;
        // A background queue of utility priority: the prune of kept clips and the model's prewarm.
        Executor& utilityQueue;
        const DictationSoundPlayer& sounds;
        NotificationPosting& notifications;
        ClientDiagnostics& diagnostics;
        // Loads the recognition model early; throws when it cannot.
        std::function<void()> loadModel;
        // A test host: the kept clips are not pruned.
        bool runningTests = false;
        std::int32_t ownPid = 0;
        // Runs the main loop for the given time, so that main-queue work goes on while shutDown waits;
        // none: the main queue's own (a ManualScheduler advances its time).
        std::function<void(Duration)> runMainLoop;
        // Given in tests; none: built here.
        std::shared_ptr<DictationRecorder> recorder;
        // The focused element for each finished clip's snapshot; none: clips go without one.
        AccessibilityElements* focusElements = nullptr;
        // Given in tests: what key holds start and stop clips in; none: the recorder.
        std::shared_ptr<DictationClipRecorder> clipRecorder;
        // The local recogniser of the clips; none: every clip fails unless `recognizeForTesting` is set.
        TranscriptionProvider* transcriber = nullptr;
        // Puts recognised texts into the focused field; none: `deliverText` must be set.
        std::shared_ptr<DictationTextInserter> inserter;
    };

    using Delivery = DictationTextInserter::Delivery;
    using DeliveryResult = DictationTextInserter::Result;

    static constexpr Duration permissionWaitInterval = std::chrono::seconds(2);
    static constexpr Duration shutdownStep = std::chrono::milliseconds(50);
    static constexpr std::string_view accessibilityLostReason =
        "Пропал доступ «Универсальный доступ» — диктовка выключена, пока он не вернётся";
    static constexpr std::string_view startFailedPrefix = "Не удалось начать запись: ";
    static constexpr std::string_view resumeFailedReason =
        "Микрофон переключился, и запись не продолжилась. Нажмите клавишу диктовки ещё раз";
    // Clips shorter than this are dropped; the start cue waits this long for a tap to end.
    static constexpr double minimumClipSeconds = 0.5;
    static constexpr Duration startCueDelay = std::chrono::milliseconds(150);
    static constexpr Duration keyRecordingTimeout = std::chrono::seconds(30);
    // A clip whose recognition takes longer releases the queue.
    static constexpr Duration clipWatchdog = std::chrono::seconds(120);
    // A long session ends at the first cut after this much latched time.
    static constexpr double longSessionCap = 7200;
    // Empty results of clips at least this long count for the streak; three in a row warn, unless
    // more than the gap lies between two of them.
    static constexpr double emptyStreakMinimumClip = 2.0;
    static constexpr int emptyStreakWarning = 3;
    static constexpr Duration emptyStreakGap = std::chrono::seconds(600);
    // How long the quit waits, after the clips, for deliveries still on the insert queue.
    static constexpr Duration insertDrainLimit = std::chrono::seconds(2);

    // Wires everything and subscribes to the settings; the current `dictationEnabled` arrives on the
    // main queue and arms (or waits) without prompting.
    static std::shared_ptr<DictationController> create(Dependencies dependencies);
    ~DictationController();
    DictationController(const DictationController&) = delete;
    DictationController& operator=(const DictationController&) = delete;

    PublishedView<State> state() { return PublishedView(state_); }
    // The last recognised texts, newest first, at most `historyLimit`.
    PublishedView<std::vector<std::string>> history() { return PublishedView(history_); }
    static constexpr std::size_t historyLimit = 10;

    // Clips are on their way, pending or being recognised.
    bool isProcessingClips() const;
    // Called when the clip queue has emptied.
    std::function<void()> onClipQueueDrained;
    // Takes the place of the recogniser for every clip when set.
    std::function<Task<std::string>(std::filesystem::path)> recognizeForTesting;
    // How a recognised text reaches the focused field: by default the inserter, off the main queue.
    std::function<Task<DeliveryResult>(Delivery)> deliverText;

    // Whether a press of the dictation key reaches the application within `timeout`.
    Task<HotkeyProbeResult> probeHotkey(Duration timeout);
    // Pauses the dictation key's monitor while the settings window records a key.
    void setKeyRecording(bool recording);
    // Starts a long dictation session, or ends the running one (on the control queue).
    void triggerLongDictationCombo();
    // Stops everything, waits up to `waitForClips` seconds for clips still being recognised, then
    // settles a clipboard lease still open.
    void shutDown(double waitForClips);

    // The long-dictation combination's second key for the monitor: -1 for a standalone shortcut.
    static std::int64_t comboKeyCode(const LongDictationShortcut& shortcut);
    // After a rebuild: resume only when a resume is pending and the key is held or a session latched.
    static ReArmAction afterReArm(std::optional<bool> pendingChain, bool ok, bool latched, bool holding);

    DictationHotkeyMonitor& monitor() const { return *monitor_; }
    DictationRecorder& recorder() const { return *recorder_; }
    bool isWaitingForPermissions() const { return static_cast<bool>(permissionWait_); }
    bool didPrewarm() const { return didPrewarm_; }
    // The microphone policy the audio system reads.
    DictationMicrophonePolicy microphonePolicy() const { return policyBox_->value(); }
    // Clips closed but not yet in the recognition queue.
    CountBox& clipsOnTheirWay() { return clipsOnTheirWay_; }
    // Main queue: the clip being recognised, then the pending ones, oldest first, with what came with
    // them.
    std::vector<std::filesystem::path> queuedClips() const;
    std::optional<DictationFocusSnapshot> clipTarget(const std::filesystem::path& url) const;
    bool isChainedClip(const std::filesystem::path& url) const;
    bool isColdClip(const std::filesystem::path& url) const;
    bool isTranscribing() const { return isTranscribing_; }
    const std::optional<DictationLastInsert>& lastInsert() const { return lastInsert_; }
    ClipGate& clipGate() { return *clipGate_; }
    // The clip length a file's audio gives; 0 when it cannot be read.
    static double clipDuration(const std::filesystem::path& url);
    // The text inserter recognised texts are delivered through; none when there is none.
    const std::shared_ptr<DictationTextInserter>& inserter() const { return inserter_; }

private:
    explicit DictationController(Dependencies dependencies);
    void wire();

    void setEnabled(bool enabled, bool userInitiated);
    void arm();
    void disarm();
    // Stops the key monitor's side and flushes the control queue: what the disarm, the loss of
    // Accessibility and the shutdown share.
    void stopKeysAndFlush();
    void waitForPermissions(bool userInitiated);
    void permissionWaitTick();
    void stopWaitingForPermissions();
    void applyHotkey(const DictationHotkey& key);
    void reportHotkeyConflicts();
    void prewarmTranscriberOnce();
    void accessibilityLost();
    void cancelProbe(HotkeyProbeResult result);
    void systemWoke();
    bool isBusy() const;
    void flushControlQueue();
    void runMainLoop(Duration duration);

    // Control-queue work of the key holds, the long session and the clip lifecycle.
    void holdBegan();
    void holdEnded();
    void holdCancelled();
    void discardFromEsc();
    void onControl(void (DictationController::*member)());
    void runHoldBegan();
    void runHoldEnded();
    void runHoldCancelled();
    void runEscDiscard();
    void runLongDictationCombo();
    void runAutoStop();
    void startClip(bool continuation, bool cue, bool requireKeyHeld);
    void startFailed(const std::exception_ptr& error, bool continuation, bool requireKeyHeld);
    // Closes the held clip; true when it went on towards the queue.
    bool finishClip();
    void signalFailure(const std::exception_ptr& error);
    static std::string localizedDescription(const std::exception_ptr& error);
    void deviceChangedMidClip();
    void recorderReArmed(bool ok);
    void clipWriteFailed();
    // Main queue: the recognition queue.
    void enqueue(std::filesystem::path url, bool chainNewline, std::optional<DictationFocusSnapshot> target);
    void processQueue();
    void armQueueWatchdog(Uuid ticket, std::filesystem::path clip);
    void queueWatchdogFired(Uuid ticket, const std::filesystem::path& clip);
    // Claims the ticket for its own task; false when the watchdog released the clip first.
    bool claimTicket(Uuid ticket);
    void finishClip(Uuid ticket);
    // Recognises one clip and hands its text on; holds the controller only between its awaits.
    static Task<void> transcribeAndInsert(std::weak_ptr<DictationController> weak, std::filesystem::path url,
                                          Uuid ticket);
    static Task<std::string> recognize(TranscriptionProvider* transcriber, std::filesystem::path url,
                                       std::optional<std::string> language);
    void recognitionFailed(const std::filesystem::path& url, const std::exception_ptr& error, bool claimed,
                           long seconds);
    // The recognised text's statistics, sound and history; the delivery to make, if any. `late`: the
    // watchdog released the clip before its text arrived.
    std::optional<Delivery> textRecognized(const std::string& text,
                                           const std::optional<DictationFocusSnapshot>& target, bool chained,
                                           double clipSec, bool wasCold, bool late);
    void textDelivered(const std::string& text, const std::optional<DictationFocusSnapshot>& target,
                       const DeliveryResult& result);
    void noteRecognitionResult(bool empty, double clipSec, bool cold);
    void remember(const std::string& text);
    void discardClips(const std::set<std::filesystem::path>& clips,
                      const std::optional<std::filesystem::path>& recording);
    // Prunes the kept clips, sparing those still recording, on their way, pending or recognised.
    void pruneKeptClipsSoon();
    std::set<std::filesystem::path> liveClips() const;
    void setIdleIfArmed();
    void deleteClipSoon(std::filesystem::path url);
    // Posts `work` to the main queue while the controller lives.
    void onMain(std::function<void(DictationController&)> work);

    Dependencies deps_;
    Published<State> state_{State::off};
    std::unique_ptr<DictationHotkeyMonitor> monitor_;
    std::unique_ptr<SystemDictationAudio> audio_;
    std::shared_ptr<DictationRecorder> recorder_;
    std::shared_ptr<DictationClipRecorder> clips_;
    std::shared_ptr<DictationFocusProbe> focusProbe_;
    std::shared_ptr<DictationTextInserter> inserter_;
    HoldBox hold_;
    std::shared_ptr<ToggleBox> toggle_ = std::make_shared<ToggleBox>();
    RunBox dictationRun_;
    ResumeBox resume_;
    PressFailureCue failureCue_;
    CountBox clipsOnTheirWay_;
    std::shared_ptr<PolicyBox> policyBox_;
    // Shared with the watchdog on the utility queue.
    std::shared_ptr<ClipGate> clipGate_ = std::make_shared<ClipGate>();
    // Clips closed and on their way to the queue, for the prune; any thread.
    struct WayBox {
        std::mutex lock;
        std::set<std::filesystem::path> clips;
    };
    std::shared_ptr<WayBox> onTheirWay_ = std::make_shared<WayBox>();
    std::vector<std::filesystem::path> pendingClips_;
    std::map<std::filesystem::path, DictationFocusSnapshot> clipTargets_;
    std::set<std::filesystem::path> chainedClips_;
    std::set<std::filesystem::path> coldClips_;
    std::set<std::filesystem::path> discardedClips_;
    bool isTranscribing_ = false;
    // The clip being recognised and what came with it.
    struct CurrentClip {
        std::filesystem::path url;
        std::optional<DictationFocusSnapshot> target;
        bool chained = false;
        bool cold = false;
    };
    std::optional<CurrentClip> currentClip_;
    std::optional<Uuid> currentClipTicket_;
    // The ticket its own task claimed (the watchdog can no longer release it) but has not finished.
    std::optional<Uuid> claimedTicket_;
    std::optional<TaskHandle<void>> currentClipTask_;
    TimerHandle queueWatchdog_;
    Published<std::vector<std::string>> history_;
    std::optional<DictationLastInsert> lastInsert_;
    int emptyStreak_ = 0;
    std::optional<MonotonicTime> lastEmptyAt_;
    std::vector<Subscription> subscriptions_;
    TimerHandle permissionWait_;
    std::shared_ptr<std::function<void()>> waitSchedule_;
    bool microphoneRequestPending_ = false;
    bool dictationToggleSeen_ = false;
    bool permissionWaitUserInitiated_ = false;
    bool didPrewarm_ = false;
    bool shutDown_ = false;
    // Key test and key recording.
    class ProbeOnce;
    std::shared_ptr<ProbeOnce> activeProbe_;
    std::uint64_t keyRecordingGeneration_ = 0;
    SystemLog log_{"com.velnor.app", "Dictation"};
};

} // namespace velnor

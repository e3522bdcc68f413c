#pragma once

#include "Capture/MicrophoneDevices.hpp"
#include "Platform/Audio/AudioEngine.hpp"
#include "Platform/Audio/AudioStreamDescription.hpp"
#include "Platform/Audio/AudioTimeStamp.hpp"
#include "Support/Clock.hpp"
#include "Support/Executor.hpp"
#include "Support/Published.hpp"
#include "Support/SystemLog.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velnor {

class MicrophoneEngine;
class PcmBuffer;

// Counts restarts after stalls that brought no buffer; says once per start when the microphone must
// be called unresponsive.
struct StallTracker {
    int threshold = 3;
    int emptyRestarts = 0;
    bool reported = false;

    // Whether to report now.
    bool noteRestart(int buffersSinceLastRestart);
    void reset();
};

// Records the microphone for the capture engine: opens the engine's input on the chosen or best
// input device (retrying a failed first opening), hands every buffer on in one format fixed for the
// recording (the delivered format), and keeps the stream alive: a 0.5 s watchdog restarts a stream
// that delivered nothing for 2 s, a configuration change moves it to an available device, and a device
// with another format is converted to the delivered one. It reports a switch, a lost microphone and
// an unresponsive one through the callbacks, on the control queue.
//
// Locks, outermost first: the engine lock (all work on the engine), the state lock, the buffer clock
// (the only lock the tap thread takes). Make it with std::make_shared: timers and observers hold it
// weakly.
class MicrophoneRecorder : public std::enable_shared_from_this<MicrophoneRecorder> {
public:
    // A buffer in the delivered format and its time stamp, on the engine's tap thread.
    using BufferHandler =
        std::function<void(const PcmBuffer& buffer, const std::optional<AudioTimeStamp>& time)>;
    // Blocks the calling thread for a while (the pauses between opening attempts).
    using Sleep = std::function<void(Duration)>;

    static constexpr std::uint32_t kTapBufferSize = 4096;
    static constexpr Duration kWatchdogInterval = std::chrono::milliseconds(500);
    static constexpr double kStallThreshold = 2.0;
    static constexpr double kBufferClockGrace = 3.0;
    static constexpr std::string_view kControlQueueLabel = "com.velnor.app.microphone.control";
    static std::vector<double> defaultRetryDelays() { return {0.4, 0.8, 1.2}; }

    // `controlQueue` (serial) runs the watchdog, configuration handling and restarts; `clock`'s
    // monotonic time is the uptime the stall watch reads; `sleep` defaults to a real sleep.
    MicrophoneRecorder(MicrophoneEngine& engine, MicrophoneDevices devices, std::vector<double> retryDelays,
                       Executor& controlQueue, Clock& clock, Sleep sleep = {});
    // Owns the engine: work still running on the control queue when the recorder's owner lets go of it
    // keeps the engine with the recorder.
    MicrophoneRecorder(std::shared_ptr<MicrophoneEngine> engine, MicrophoneDevices devices,
                       std::vector<double> retryDelays, Executor& controlQueue, Clock& clock,
                       Sleep sleep = {});
    ~MicrophoneRecorder();
    MicrophoneRecorder(const MicrophoneRecorder&) = delete;
    MicrophoneRecorder& operator=(const MicrophoneRecorder&) = delete;

    // Opens the input on the device with UID `deviceID` (none: the best available) and delivers to
    // `onBuffer`. Blocks for the opening and its retries. Throws CaptureEngineError::microphoneUnavailable;
    // then the recorder stays stopped. Does nothing while running.
    void start(const std::optional<std::string>& deviceID, BufferHandler onBuffer);
    // Stops capture; waits for a restart in progress. Harmless when not running.
    void stop();

    // The format of the device in use; right after a start, the delivered format.
    std::optional<AudioStreamDescription> format() const;
    std::optional<std::string> activeDeviceName() const;
    // False after a stop and after a restart that gave up.
    bool isRunning() const;

    void setOnDeviceLost(std::function<void(const std::string& reason)> handler);
    void setOnDeviceSwitched(std::function<void(const std::string& deviceName)> handler);
    void setOnUnresponsive(std::function<void()> handler);

    static bool isStalled(double lastBufferAt, double now, double threshold) {
        return lastBufferAt > 0 && now - lastBufferAt > threshold;
    }

private:
    struct BufferClock;
    class Conversion;

    AudioStreamDescription openInput(std::optional<AudioDeviceID> boundTo, const AudioTapBlock& handler);
    AudioStreamDescription openInputOnce(const AudioTapBlock& handler, double& triedRate);
    void applyInputDevice(AudioDeviceID device);
    AudioTapBlock makeDeliveryChain(BufferHandler onBuffer) const;
    double uptime() const;
    double readLastBuffer() const;
    void armBufferClock(double grace);
    int takeBuffersSinceRestart();
    void startWatchdogLocked();
    void stopWatchdogLocked();
    void scheduleWatchdogTick(std::uint64_t generation);
    void checkForStall();
    void handleConfigurationChange();
    void restartOnAvailableDevice();
    void giveUpRunning();
    void removeConfigObserverLocked();

    std::shared_ptr<MicrophoneEngine> engineOwner_;
    MicrophoneEngine& engine_;
    const MicrophoneDevices devices_;
    const std::vector<double> retryDelays_;
    Executor& controlQueue_;
    Clock& clock_;
    Sleep sleep_;
    SystemLog logger_{"com.velnor.app", "MicrophoneRecorder"};

    std::mutex engineLock_;
    mutable std::mutex lock_;
    bool running_ = false;
    Subscription configChangeObserver_;
    std::function<void(const std::string&)> onDeviceLost_;
    std::function<void(const std::string&)> onDeviceSwitched_;
    std::function<void()> onUnresponsive_;
    std::optional<AudioStreamDescription> format_;
    std::optional<AudioStreamDescription> deliveredFormat_;
    std::shared_ptr<Conversion> converter_;
    std::optional<AudioDeviceID> currentDeviceID_;
    std::optional<std::string> preferredDeviceUID_;
    AudioTapBlock bufferHandler_;
    bool isRestarting_ = false;
    std::shared_ptr<BufferClock> bufferClock_;
    bool watchdogActive_ = false;
    std::uint64_t watchdogGeneration_ = 0;
    TimerHandle watchdog_;
    StallTracker stallTracker_;
};

} // namespace velnor

#pragma once

#include "Dictation/DictationAudioEngine.hpp"
#include "Dictation/DictationMicrophoneSelector.hpp"
#include "Platform/Audio/AudioOutputUnits.hpp"
#include "Platform/Audio/PcmBuffer.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace velnor {

class Clock;
class CoreAudioHardware;
class Error;
class Executor;

// What the hardware-layer engine records through: the output units, the device property listeners, the
// uptime clock, and its two queues.
struct HALInputPlatform {
    AudioOutputUnits& units;
    CoreAudioHardware& coreAudio;
    Clock& clock;
    // "com.velnor.dictation.hal.listener": device property listeners.
    Executor& listenerQueue;
    // "com.velnor.dictation.hal.capture": where captured buffers reach the handler.
    Executor& captureQueue;
};

// Dictation's default engine: the HAL output unit used for input only, bound to the chosen microphone
// itself (it never follows the default input), delivering float32 planar buffers of at most 4096 frames
// in at most 2 channels on the capture queue. A built-in or USB microphone stays initialised between
// clips; Bluetooth and unknown inputs are released at every stop.
class HALInputDictationEngine final : public DictationAudioEngine {
public:
    static constexpr std::uint32_t kMaxFrames = 4096;
    using PolicyReader = std::function<DictationMicrophonePolicy()>;

    // One unit's render side: the pre-allocated scratch it renders into, and the hand-off of a copy of
    // each cycle to the capture queue. Its input callback runs on the unit's real-time I/O thread.
    class RenderContext : public std::enable_shared_from_this<RenderContext> {
    public:
        RenderContext(AudioOutputUnits& units, AudioUnit unit, PcmBuffer scratch, Executor& queue,
                      Clock& clock, DictationInputKind kind);

        void setHandler(BufferHandler handler);
        std::shared_ptr<const BufferHandler> currentHandler() const;
        // A capture begins: the first buffer after it is timed from now.
        void beginCapture();
        // Capture ended: a cycle after this, or one still queued, reaches no handler.
        void endCapture();
        OSStatus render(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time, std::uint32_t frames);
        void logFirstBufferOnce(std::uint64_t arrival);

        static OSStatus renderCallback(void* refCon, AudioUnitRenderActionFlags* flags,
                                       const AudioTimeStamp* time, std::uint32_t bus, std::uint32_t frames,
                                       AudioBufferList* data);

    private:
        AudioOutputUnits& units_;
        AudioUnit unit_;
        PcmBuffer scratch_;
        Executor& queue_;
        Clock& clock_;
        const DictationInputKind kind_;
        // Odd while a capture runs; each begin and end moves it on.
        std::atomic<std::uint64_t> capture_{0};
        mutable std::mutex lock_;
        std::shared_ptr<const BufferHandler> handler_;
        std::uint64_t requestedAt_ = 0;
        bool firstBufferLogged_ = true;
    };

    // `devices` and `platform` outlive the engine.
    HALInputDictationEngine(const DictationAudioDevices& devices, const HALInputPlatform& platform,
                            PolicyReader policy);
    ~HALInputDictationEngine() override;
    HALInputDictationEngine(const HALInputDictationEngine&) = delete;
    HALInputDictationEngine& operator=(const HALInputDictationEngine&) = delete;

    bool isRunning() const override;
    DictationInputSnapshot probeInput() override;
    AudioStreamDescription installTap(BufferHandler handler) override;
    void removeTap() override;
    void prepare() override;
    void start() override;
    void stop() override;
    std::unique_ptr<DictationObservation> observeConfigurationChange(std::function<void()> handler) override;
    std::map<std::string, std::string> selectionNote() const override;

    // The error of a failed step: the status in the OSStatus domain, described "<step> failed (<status>)".
    static Error error(OSStatus status, const std::string& step);

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace velnor

#pragma once

#include "Platform/Audio/AudioDeviceChange.hpp"
#include "Platform/Audio/CaptureDevices.hpp"
#include "Platform/Audio/ListedAudioHardware.hpp"
#include "Support/Published.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velnor {
class Executor;
}

namespace velnor::sim {

// One device of the simulated hardware; id 0: the hardware picks the next free identifier.
using SimulatedAudioDevice = AudioDeviceRecord;

// The computer's audio devices, the default input and output, and the capture-device service with the
// microphone permission. A test stages a situation (plug, unplug, rate change, default change, a device
// whose UID cannot be read, our own aggregate as the default) and everything built on the hardware
// (engines, taps) follows through the change observers. Thread-safe; observers run on the thread that
// made the change, after the change, with no lock held.
class SimulatedAudioHardware final : public ListedAudioHardware, public CaptureDevices {
public:
    using Change = AudioDeviceChange;
    using Observer = std::function<void(Change change, AudioDeviceID device)>;

    SimulatedAudioHardware();
    ~SimulatedAudioHardware() override;

    // A built-in microphone (48 kHz, mono) and speakers (48 kHz, stereo), both defaults; authorized.
    static std::unique_ptr<SimulatedAudioHardware> typicalMac();

    // Devices. A plugged device becomes the default input only when there was none, as on the platform;
    // unplugging the default input moves it to the first remaining device with input (or none).
    AudioDeviceID plug(SimulatedAudioDevice device);
    void unplug(AudioDeviceID device);
    void setNominalRate(AudioDeviceID device, double rate);
    void setInputChannels(AudioDeviceID device, std::uint32_t channels);
    void setAlive(AudioDeviceID device, bool alive);
    void setDefaultInput(AudioDeviceID device);
    void setDefaultOutput(AudioDeviceID device);
    std::optional<SimulatedAudioDevice> device(AudioDeviceID device) const;
    // Makes every property read fail with `status` (0 lets them through again).
    void failPropertyReads(OSStatus status);
    // Makes only the reads of the default input and output fail with `status` (0 lets them through).
    void failDefaultDeviceReads(OSStatus status);

    [[nodiscard]] Subscription observe(Observer observer);

    // Capture devices. The default capture device is the default input's UID unless overridden.
    void overrideDefaultCaptureUID(std::optional<std::string> uid);
    void setAuthorization(CaptureAuthorizationStatus status);
    // The answer the user gives to the next prompts, posted on `answerOn` (asynchronous, as the
    // platform's is). Without a scripted answer a prompt waits for answerPrompt().
    void scriptPromptAnswer(bool granted, Executor& answerOn);
    // Answers the prompts that are open, on the calling thread.
    void answerPrompt(bool granted);
    int promptCount() const;

    // CaptureDevices
    std::optional<std::string> defaultAudioDeviceUID() const override;
    bool hasAudioDevice(std::string_view uniqueID) const override;
    std::vector<CaptureDeviceInfo> audioDevices() const override;
    CaptureAuthorizationStatus authorizationStatus() const override;
    void requestAccess(std::function<void(bool granted)> completion) override;

private:
    struct State;
    void notify(Change change, AudioDeviceID device);
    // Under the state's lock.
    const SimulatedAudioDevice* find(AudioDeviceID device) const;
    // Property reads: the injected failure, '!obj' for no such device, else a copy.
    AudioPropertyResult<AudioDeviceListing> listing() const override;
    AudioPropertyResult<AudioDeviceRecord> listed(AudioDeviceID device) const override;

    std::shared_ptr<State> state_;
};

} // namespace velnor::sim

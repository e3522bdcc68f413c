#pragma once

#include "Platform/Audio/AudioOutputUnits.hpp"
#include "Platform/Audio/AudioStreamDescription.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velnor {

class AudioUnitRecord {
public:
    virtual ~AudioUnitRecord() = default;
};
class AudioComponentRecord {};

// The output units (used for input) as every model of them keeps them: one HAL output component, the
// properties, the initialised and running states, the statuses of the platform's calls and the call of
// the input callback. A model says what a device's input format is, how a started unit's I/O cycles
// come, and what render copies; the rules are the same for all.
//
// A unit handle is the unit's own memory, as the platform's is: a call naming a disposed unit is a
// use after free, which the sanitizers report.
class OutputUnitModel : public AudioOutputUnits {
public:
    // The calls a model may make fail on purpose (see fault).
    enum class Operation {
        findComponent,
        instanceNew,
        setProperty,
        getProperty,
        initialize,
        start,
        render,
    };

    ~OutputUnitModel() override;

    // Observations. Units made and not yet disposed; units that became initialised and uninitialised.
    int liveUnits() const { return live_.load(); }
    int initializations() const { return initializations_.load(); }
    int uninitializations() const { return uninitializations_.load(); }
    // From now on, each call that names a unit is noted ("new", "set 2003 input 1", "initialize", ...).
    void keepJournal();
    std::vector<std::string> journal() const;

    AudioComponent findNextComponent(AudioComponent previous,
                                     const AudioComponentDescription& description) final;
    OSStatus instanceNew(AudioComponent component, AudioUnit& unit) final;
    OSStatus instanceDispose(AudioUnit unit) final;
    OSStatus setProperty(AudioUnit unit, std::uint32_t property, AudioScope scope, std::uint32_t element,
                         const void* data, std::uint32_t size) final;
    OSStatus getProperty(AudioUnit unit, std::uint32_t property, AudioScope scope, std::uint32_t element,
                         void* data, std::uint32_t& size) final;
    OSStatus initialize(AudioUnit unit) final;
    OSStatus uninitialize(AudioUnit unit) final;
    OSStatus start(AudioUnit unit) final;
    OSStatus stop(AudioUnit unit) final;
    OSStatus render(AudioUnit unit, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time,
                    std::uint32_t bus, std::uint32_t frames, AudioBufferList& data) final;

protected:
    // A model's own unit derives from this.
    struct Unit : AudioUnitRecord {
        mutable std::mutex mutex;
        // Under `mutex`.
        std::uint32_t inputEnabled = 0;
        std::uint32_t outputEnabled = 1;
        AudioDeviceID device = kAudioObjectUnknown;
        std::optional<AudioStreamDescription> client;
        std::uint32_t maxFrames = 1156;
        AURenderCallbackStruct callback{};
        bool initialized = false;
        bool running = false;
    };

    OutputUnitModel() = default;

    // The status a call fails with on purpose.
    virtual OSStatus fault(Operation) { return AudioStatus::noErr; }
    // At the start of a stop, before the unit is touched.
    virtual void stopping() {}
    virtual std::unique_ptr<Unit> makeUnit() = 0;
    // The device side of a device's input: its rate and channels (either may be 0), or the status of a
    // device that is gone.
    virtual AudioPropertyResult<AudioStreamDescription> deviceFormat(AudioDeviceID device) const = 0;
    // What the current-device property reads back; by default the bound device.
    virtual AudioDeviceID readBack(Unit& unit) const;
    // Starts the I/O cycles of a unit just marked running, in `client` from `device`; no lock held.
    virtual OSStatus startIO(Unit& unit, AudioDeviceID device, const AudioStreamDescription& client) = 0;
    // Ends them: no cycle runs afterwards, unless this is called from the cycle. No lock held; may be
    // called for a unit that does not run.
    virtual void stopIO(Unit& unit) = 0;
    // Render's copy of the cycle's `frames` frames into `data` (the client format's shape, checked).
    virtual OSStatus fill(Unit& unit, std::uint32_t frames, AudioBufferList& data) = 0;

    // For the models' I/O cycles: calls the input callback of a running unit.
    static OSStatus callInput(Unit& unit, const AudioTimeStamp& time, std::uint32_t frames);

private:
    void note(std::string call);
    void stopUnit(Unit& unit);
    void uninitializeUnit(Unit& unit);

    AudioComponentRecord halOutput_;
    std::atomic<int> live_{0};
    std::atomic<int> initializations_{0};
    std::atomic<int> uninitializations_{0};
    mutable std::mutex journalMutex_;
    bool journaling_ = false;
    std::vector<std::string> journal_;
};

} // namespace velnor

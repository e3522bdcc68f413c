#pragma once

#include "Platform/Audio/AggregateTapDevice.hpp"
#include "Platform/Audio/AudioDeviceChange.hpp"
#include "Platform/Audio/AudioPropertyListeners.hpp"
#include "Platform/Audio/CoreAudioHardware.hpp"
#include "Platform/Audio/TapDeviceProperties.hpp"
#include "Platform/Audio/TapObjects.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velnor {

// The process-tap side of the hardware layer as every model of it keeps it: taps, private aggregate
// devices over one tap, I/O procedures and property listeners, with the platform's statuses. A model
// says how a tap is made and how a started I/O procedure produces its buffers; the rules of the
// handles, the property reads and the listeners' calls on hardware changes are the same for all.
//
// deviceStop returns only when no callback of that procedure runs any more (from the callback itself it
// returns at once). Thread-safe.
class TapHardwareModel : public CoreAudioHardware {
public:
    // The calls a model may make fail on purpose (see fault).
    enum class Operation {
        createProcessTap,
        createAggregateDevice,
        createIOProc,
        deviceStart,
        propertyDataSize,
        objectList,
        streamFormat,
        tapDescription,
        setTapDescription,
        addPropertyListener,
    };

    ~TapHardwareModel() override;
    TapHardwareModel(const TapHardwareModel&) = delete;
    TapHardwareModel& operator=(const TapHardwareModel&) = delete;

    // Observations.
    int liveTaps() const;
    int aggregateDevices() const;
    int runningIOProcs() const;
    // I/O procedures not yet destroyed, started or not.
    int ioProcs() const;
    int propertyListeners() const;
    // Taps made so far.
    int createdTaps() const;

    // Calls the listeners of `selector` on `object`, for a change the model cannot see itself (a device
    // an output unit found dead).
    void propertyChanged(AudioObjectID object, std::uint32_t selector) const;

    OSStatus createProcessTap(const TapDescription& description, AudioObjectID& tap) final;
    OSStatus destroyProcessTap(AudioObjectID tap) final;
    OSStatus createAggregateDevice(const AudioPlistDictionary& description, AudioObjectID& device) final;
    OSStatus destroyAggregateDevice(AudioObjectID device) final;
    OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOBlock block,
                            std::optional<AudioDeviceIOProcID>& proc) final;
    OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID proc) final;
    OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID proc) final;
    OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc) final;
    OSStatus propertyDataSize(AudioObjectID object, const AudioPropertyAddress& address,
                              std::uint32_t& size) final;
    OSStatus objectValue(AudioObjectID object, const AudioPropertyAddress& address,
                         std::optional<std::int32_t> qualifier, AudioObjectID& out) final;
    OSStatus objectList(AudioObjectID object, const AudioPropertyAddress& address, std::size_t capacity,
                        std::vector<AudioObjectID>& out) final;
    OSStatus uint32Value(AudioObjectID object, const AudioPropertyAddress& address, std::uint32_t& out) final;
    OSStatus stringValue(AudioObjectID object, const AudioPropertyAddress& address,
                         std::optional<std::string>& out) final;
    OSStatus float64Value(AudioObjectID object, const AudioPropertyAddress& address, double& out) final;
    OSStatus streamFormat(AudioObjectID stream, const AudioPropertyAddress& address,
                          AudioStreamDescription& out) final;
    OSStatus tapDescription(AudioObjectID tap, std::shared_ptr<const TapDescription>& out) final;
    OSStatus setTapDescription(AudioObjectID tap, const TapDescription& description) final;
    OSStatus addPropertyListener(AudioObjectID object, const AudioPropertyAddress& address, Executor& queue,
                                 std::function<void()> listener, AudioListenerToken& token) final;
    OSStatus removePropertyListener(AudioObjectID object, const AudioPropertyAddress& address,
                                    AudioListenerToken token) final;

protected:
    struct Tap {
        std::shared_ptr<const TapDescription> description;
        AudioStreamDescription format;
        // What the model records it from, in its own terms (a monitor source's name); may be empty.
        std::string source;
        // Frames a second it delivers, whatever rate its format reports.
        double deliveredRate = 0;
        bool alive = true;
    };
    struct Aggregate : AggregateTapDevice {
        AudioPlistDictionary description;
        bool alive = true;
    };
    // A model's own procedure derives from this. `running` is under the registry's mutex.
    struct IOProc {
        virtual ~IOProc() = default;
        std::uint64_t id = 0;
        AudioObjectID device = kAudioObjectUnknown;
        std::shared_ptr<const AudioDeviceIOBlock> block;
        bool running = false;
    };

    // What the model holds. A model's own state derives from it, so work it posts can keep it alive past
    // the model.
    struct Registry {
        Registry(const AudioHardware& hardware, AudioObjectID firstID);
        virtual ~Registry() = default;

        const AudioHardware& hardware;
        TapDeviceProperties properties;
        AudioPropertyListeners listeners;
        mutable std::mutex mutex;
        TapObjects<Tap, Aggregate> objects;
        std::map<std::uint64_t, std::shared_ptr<IOProc>> procs;
        std::uint64_t nextProc = 1;
        int createdTaps = 0;
        // The next createIOProcID succeeds but leaves the handle absent.
        bool absentProcHandle = false;

        // Under `mutex`: the tap an aggregate device records, when both are alive.
        const Tap* liveTap(AudioObjectID device) const;
        // Calls the listeners of the property the change is about.
        void changed(AudioDeviceChange change, AudioObjectID device) const;
    };

    explicit TapHardwareModel(std::shared_ptr<Registry> registry);

    // An observer of the model's hardware that keeps the listeners informed.
    std::function<void(AudioDeviceChange, AudioObjectID)> changeObserver() const;
    // For a model's destructor: every procedure, no longer running and forgotten, to be ended.
    std::vector<std::shared_ptr<IOProc>> takeIOProcs();

    // The status a call fails with on purpose; under the registry's mutex.
    virtual OSStatus fault(Operation) { return AudioStatus::noErr; }
    // How long the call takes before it is made (a hung audio service); called without the lock, on the
    // calling thread, by the creating calls and the description write.
    virtual void stall(Operation) {}
    // A new tap for `description`, or a status; called without the lock.
    virtual OSStatus makeTap(const TapDescription& description, Tap& tap) = 0;
    // What an aggregate description asks for, or none when the model refuses it.
    virtual std::optional<AggregateTapDevice::Described>
    describe(const AudioPlistDictionary& description) const;
    virtual std::shared_ptr<IOProc> makeIOProc() const = 0;
    // Starts a procedure that is not running, recording `tap`; called under `lock`, which it may let go.
    virtual OSStatus startIOProc(std::unique_lock<std::mutex>& lock, const std::shared_ptr<IOProc>& proc,
                                 const Tap& tap) = 0;
    // Ends a procedure just marked not running (for good when `destroyed`): no callback of it runs
    // afterwards, unless this is called from the callback. Called under `lock`, which it may let go.
    virtual void stopIOProc(std::unique_lock<std::mutex>& lock, IOProc& proc, bool destroyed) = 0;
    // 'id2p': a process's audio object; none where processes cannot be told apart. Called without the
    // lock.
    virtual AudioObjectID processObject(std::int32_t pid) const;

private:
    OSStatus injected(Operation operation);
    std::optional<AggregateTapDevice> aggregate(AudioObjectID device) const;
    std::shared_ptr<IOProc> findProc(AudioObjectID device, AudioDeviceIOProcID id) const;

    std::shared_ptr<Registry> registry_;
};

} // namespace velnor

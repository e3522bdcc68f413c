/*
 * Reads the default output device, its UID and its nominal rate as one route, and signals when the
 * default device, its rate or its liveness changes or the audio service restarts. An Observation
 * keeps two sets of listeners: those on the system object, made once in start(), and those on the
 * current default device, replaced after each system signal. Callbacks and replacements run on the
 * queue, while stop() may come from another thread, so both lists and the stopped flag share a
 * mutex. It is released before each hardware call and each signal.
 */
#include "Capture/SystemOutputRoutes.hpp"

#include "Support/Executor.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace velnor {

namespace {
AudioPropertyAddress global(std::uint32_t selector) {
    return {selector, AudioScope::global, 0};
}

// Holds what removePropertyListener() needs to undo one successful addPropertyListener().
struct Registration {
    AudioObjectID object;
    AudioPropertyAddress address;
    AudioListenerToken token;
};
} // namespace

// Listeners and posted tasks hold it weakly, the stop action from observe() strongly, so a
// callback that arrives after its release finds nothing and does nothing. It must be owned by a
// shared_ptr before start(), which takes weak references to itself.
class SystemOutputRoutes::Observation : public std::enable_shared_from_this<Observation> {
public:
    Observation(CoreAudioHardware& hardware, Executor& queue, Signal signal)
        : hardware_(hardware)
        , queue_(queue)
        , signal_(std::move(signal)) {}

    // Succeeds when at least one of the two system listeners was registered; a single failure is
    // tolerated and simply leaves that entry out of the list.
    bool start() {
        std::vector<Registration> made;
        std::weak_ptr<Observation> weak = weak_from_this();
        auto add = [&](std::uint32_t selector, bool force) {
            const AudioPropertyAddress address = global(selector);
            AudioListenerToken token;
            auto listener = [weak, force] {
                if (auto self = weak.lock()) {
                    self->signal_(force);
                    self->queueWatch();
                }
            };
            if (hardware_.addPropertyListener(kAudioObjectSystemObject, address, queue_, listener, token) ==
                AudioStatus::noErr)
                made.push_back({kAudioObjectSystemObject, address, token});
        };
        add(AudioProperty::defaultOutputDevice, false);
        // A restarted service needs a new tap even when the route looks the same.
        add(AudioProperty::serviceRestarted, true);
        const bool any = !made.empty();
        {
            std::lock_guard lock(mutex_);
            systemListeners_ = std::move(made);
        }
        // Posted instead of called, so the device listeners are set up and replaced only by tasks
        // on the queue.
        if (any)
            queueWatch();
        return any;
    }

    void stop() {
        std::vector<Registration> system;
        std::vector<Registration> device;
        {
            // The flag is set and the lists are taken in one step. A concurrent watch has either
            // stored its listeners already, and they are removed here, or it sees the flag later
            // and removes its own.
            std::lock_guard lock(mutex_);
            stopped_ = true;
            system.swap(systemListeners_);
            device.swap(deviceListeners_);
        }
        remove(system);
        remove(device);
    }

private:
    void queueWatch() {
        queue_.post([weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->watchDefaultOutputDevice();
        });
    }

    void remove(const std::vector<Registration>& registrations) {
        for (const auto& r : registrations)
            (void)hardware_.removePropertyListener(r.object, r.address, r.token);
    }

    void watchDefaultOutputDevice() {
        std::vector<Registration> previous;
        {
            std::lock_guard lock(mutex_);
            if (stopped_)
                return;
            // Taken out of the shared list before removal, so that a stop() running meanwhile
            // cannot remove the same registrations again.
            previous.swap(deviceListeners_);
        }
        remove(previous);
        // Without a default device the device list stays empty until the next system signal leads
        // back here.
        const auto device = defaultOutputDevice(hardware_);
        if (!device)
            return;
        std::vector<Registration> made;
        std::weak_ptr<Observation> weak = weak_from_this();
        for (std::uint32_t selector : {AudioProperty::nominalSampleRate, AudioProperty::deviceIsAlive}) {
            const AudioPropertyAddress address = global(selector);
            AudioListenerToken token;
            auto listener = [weak] {
                if (auto self = weak.lock())
                    self->signal_(false);
            };
            if (hardware_.addPropertyListener(*device, address, queue_, listener, token) ==
                AudioStatus::noErr)
                made.push_back({*device, address, token});
        }
        {
            std::lock_guard lock(mutex_);
            // stop() may have run while these listeners were being added. It found no trace of
            // them in the shared list, so storing them now would leave them registered for good.
            if (!stopped_) {
                deviceListeners_ = std::move(made);
                return;
            }
        }
        remove(made);
    }

    CoreAudioHardware& hardware_;
    Executor& queue_;
    Signal signal_;
    std::mutex mutex_;
    bool stopped_ = false;
    std::vector<Registration> systemListeners_;
    std::vector<Registration> deviceListeners_;
};

std::optional<AudioObjectID> SystemOutputRoutes::defaultOutputDevice(CoreAudioHardware& hardware) {
    AudioObjectID device = kAudioObjectUnknown;
    if (hardware.objectValue(kAudioObjectSystemObject, global(AudioProperty::defaultOutputDevice),
                             std::nullopt, device) != AudioStatus::noErr ||
        device == kAudioObjectUnknown)
        return std::nullopt;
    return device;
}

std::optional<std::string> SystemOutputRoutes::uid(CoreAudioHardware& hardware, AudioObjectID device) {
    std::optional<std::string> uid;
    if (hardware.stringValue(device, global(AudioProperty::deviceUID), uid) != AudioStatus::noErr)
        return std::nullopt;
    return uid;
}

std::optional<double> SystemOutputRoutes::nominalSampleRate(CoreAudioHardware& hardware,
                                                            AudioObjectID device) {
    double rate = 0;
    if (hardware.float64Value(device, global(AudioProperty::nominalSampleRate), rate) != AudioStatus::noErr)
        return std::nullopt;
    return rate;
}

// The three values are read one after the other, and the first one missing ends the read, so a
// route is never half filled. A rate of 0 or below counts as missing.
std::optional<OutputRoute> SystemOutputRoutes::currentRoute() {
    const auto device = defaultOutputDevice(hardware_);
    if (!device)
        return std::nullopt;
    auto deviceUID = uid(hardware_, *device);
    if (!deviceUID)
        return std::nullopt;
    const auto rate = nominalSampleRate(hardware_, *device);
    if (!rate || *rate <= 0)
        return std::nullopt;
    return OutputRoute{std::move(*deviceUID), *rate};
}

std::optional<OutputRouteProviding::StopAction> SystemOutputRoutes::observe(Signal signal) {
    auto observation = std::make_shared<Observation>(hardware_, queue_, std::move(signal));
    if (!observation->start())
        return std::nullopt;
    // The action shares ownership of the observation and so keeps the listeners' target alive for
    // as long as the caller keeps the action.
    return StopAction([observation] { observation->stop(); });
}

} // namespace velnor

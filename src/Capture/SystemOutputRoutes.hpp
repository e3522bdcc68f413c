#pragma once

#include "Capture/OutputRoute.hpp"
#include "Platform/Audio/CoreAudioHardware.hpp"

#include <optional>
#include <string>

namespace velnor {

class Executor;

// Output routes read from the hardware layer. Listener callbacks and their re-registration run on the
// route-listener queue ("com.velnor.app.systemaudio.route-listener"), so signals arrive in the order
// the hardware reports them, each before the re-registration it causes.
class SystemOutputRoutes final : public OutputRouteProviding {
public:
    static constexpr const char* kQueueLabel = "com.velnor.app.systemaudio.route-listener";

    SystemOutputRoutes(CoreAudioHardware& hardware, Executor& routeListenerQueue)
        : hardware_(hardware)
        , queue_(routeListenerQueue) {}

    std::optional<OutputRoute> currentRoute() override;
    std::optional<StopAction> observe(Signal signal) override;

    // None when the read fails or yields nothing (0, no text).
    static std::optional<AudioObjectID> defaultOutputDevice(CoreAudioHardware& hardware);
    static std::optional<std::string> uid(CoreAudioHardware& hardware, AudioObjectID device);
    static std::optional<double> nominalSampleRate(CoreAudioHardware& hardware, AudioObjectID device);

private:
    class Observation;

    CoreAudioHardware& hardware_;
    Executor& queue_;
};

} // namespace velnor

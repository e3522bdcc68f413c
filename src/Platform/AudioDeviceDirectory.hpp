#pragma once

#include "Support/Published.hpp"

#include <functional>
#include <string>
#include <vector>

namespace velnor {

// The audio devices present on this computer, by the names the system shows for them (the capture
// devices the platform discovers and the hardware device list). Used to hide device names, which often
// carry the owner's name, from reports. Every member may be called from any thread.
class AudioDeviceDirectory {
public:
    using ConnectionHandler = std::function<void(const std::string& name)>;

    virtual ~AudioDeviceDirectory() = default;

    // The names of the devices present now, in the system's order; may repeat a name that two
    // sources report. A source that fails contributes nothing.
    virtual std::vector<std::string> deviceNames() const = 0;

    // Calls `handler` with the name of every audio input device connected from now on, until the
    // subscription ends. The handler may run on any thread.
    [[nodiscard]] virtual Subscription observeConnections(ConnectionHandler handler) = 0;
};

} // namespace velnor

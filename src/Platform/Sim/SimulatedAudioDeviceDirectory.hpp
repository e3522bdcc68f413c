#pragma once

#include "Platform/AudioDeviceDirectory.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace velnor::sim {

// Audio devices a test sets. connect() adds a device and tells the observers on the caller's thread,
// as the system's connection notice would; failing() plays a device query that fails.
class SimulatedAudioDeviceDirectory final : public AudioDeviceDirectory {
public:
    explicit SimulatedAudioDeviceDirectory(std::vector<std::string> names = {});

    std::vector<std::string> deviceNames() const override;
    Subscription observeConnections(ConnectionHandler handler) override;

    void setDeviceNames(std::vector<std::string> names);
    // Appends the device and notifies every observer with its name.
    void connect(const std::string& name);
    // Removes every device of that name; nobody is notified, as on the platform.
    void disconnect(const std::string& name);
    // While set, deviceNames() answers nothing, as a failed query does.
    void setFailing(bool failing);

    std::size_t observerCount() const;
    // How often deviceNames() was asked.
    std::size_t queryCount() const;

private:
    struct State {
        std::mutex mutex;
        std::vector<std::string> names;
        bool failing = false;
        std::size_t queries = 0;
        std::uint64_t nextObserver = 0;
        std::map<std::uint64_t, std::shared_ptr<ConnectionHandler>> observers;
    };
    std::shared_ptr<State> state_;
};

} // namespace velnor::sim

/*
 * Keeps a list of device names and a set of connection observers, both set and driven by a test.
 * All state sits in a shared State, so a subscription can refer to it weakly and may outlive the
 * directory. Of the calls that change the names, connect() alone notifies observers.
 */
#include "Platform/Sim/SimulatedAudioDeviceDirectory.hpp"

#include <algorithm>
#include <utility>

namespace velnor::sim {

SimulatedAudioDeviceDirectory::SimulatedAudioDeviceDirectory(std::vector<std::string> names)
    : state_(std::make_shared<State>()) {
    state_->names = std::move(names);
}

std::vector<std::string> SimulatedAudioDeviceDirectory::deviceNames() const {
    std::lock_guard lock(state_->mutex);
    // Counted before the failure check, so failed queries show up in queryCount() too.
    ++state_->queries;
    if (state_->failing)
        return {};
    return state_->names;
}

Subscription SimulatedAudioDeviceDirectory::observeConnections(ConnectionHandler handler) {
    std::lock_guard lock(state_->mutex);
    const std::uint64_t id = state_->nextObserver++;
    state_->observers.emplace(id, std::make_shared<ConnectionHandler>(std::move(handler)));
    std::weak_ptr<State> weak = state_;
    // Holds the state weakly: ending a subscription after the directory is gone does nothing. Ids
    // are not reused, so it can never remove a later observer.
    return Subscription([weak, id] {
        if (auto state = weak.lock()) {
            std::lock_guard lock(state->mutex);
            state->observers.erase(id);
        }
    });
}

void SimulatedAudioDeviceDirectory::setDeviceNames(std::vector<std::string> names) {
    std::lock_guard lock(state_->mutex);
    state_->names = std::move(names);
}

void SimulatedAudioDeviceDirectory::connect(const std::string& name) {
    std::vector<std::shared_ptr<ConnectionHandler>> observers;
    {
        std::lock_guard lock(state_->mutex);
        state_->names.push_back(name);
        // Copies shared pointers, so a handler removed during the round stays alive and is still
        // called if its turn is to come.
        for (const auto& [id, handler] : state_->observers)
            observers.push_back(handler);
    }
    // Outside the lock, so an observer may query the directory or stop observing.
    for (const auto& handler : observers)
        (*handler)(name);
}

void SimulatedAudioDeviceDirectory::disconnect(const std::string& name) {
    std::lock_guard lock(state_->mutex);
    std::erase(state_->names, name);
}

void SimulatedAudioDeviceDirectory::setFailing(bool failing) {
    std::lock_guard lock(state_->mutex);
    state_->failing = failing;
}

std::size_t SimulatedAudioDeviceDirectory::observerCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->observers.size();
}

std::size_t SimulatedAudioDeviceDirectory::queryCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->queries;
}

} // namespace velnor::sim

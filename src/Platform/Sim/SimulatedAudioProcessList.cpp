/*
 * Keeps one scripted object per pid and turns the objects into process entries on each query.
 * Unreadable properties are applied only then, so the stored values survive.
 */
#include "Platform/Sim/SimulatedAudioProcessList.hpp"

#include <algorithm>

namespace velnor::sim {

void SimulatedAudioProcessList::set(Object object) {
    std::lock_guard lock(mutex_);
    // Replaces in place, so a known pid keeps its position in the answer.
    auto it = std::ranges::find(objects_, object.pid, &Object::pid);
    if (it == objects_.end())
        objects_.push_back(std::move(object));
    else
        *it = std::move(object);
}

void SimulatedAudioProcessList::setRunningInput(std::int32_t pid, bool running) {
    std::lock_guard lock(mutex_);
    if (auto it = std::ranges::find(objects_, pid, &Object::pid); it != objects_.end())
        it->isRunningInput = running;
}

void SimulatedAudioProcessList::remove(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    std::erase_if(objects_, [pid](const Object& o) { return o.pid == pid; });
}

void SimulatedAudioProcessList::failList(bool fail) {
    std::lock_guard lock(mutex_);
    listFails_ = fail;
}

std::vector<AudioProcessInfo> SimulatedAudioProcessList::processes() {
    std::lock_guard lock(mutex_);
    std::vector<AudioProcessInfo> result;
    if (listFails_)
        return result;
    for (const auto& object : objects_) {
        // Without a pid the whole entry is dropped; the other unreadable properties only blank
        // their own part.
        if (object.pidUnreadable)
            continue;
        std::optional<std::string> bundleID;
        // An unreadable, missing or empty identifier gives the same answer: none.
        if (!object.bundleIDUnreadable && object.bundleID && !object.bundleID->empty())
            bundleID = object.bundleID;
        // Input that cannot be read counts as not running.
        result.push_back({object.pid, std::move(bundleID), !object.inputUnreadable && object.isRunningInput});
    }
    return result;
}

} // namespace velnor::sim

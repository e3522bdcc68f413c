#pragma once

// Simulated audio process objects. Each property of an object can fail to read, and so can the list
// itself; the answers follow the real reader's rules (an object without a readable process identifier
// is left out, an unreadable or empty bundle identifier is none, an unreadable input flag is false).

#include "Platform/AudioProcessListProviding.hpp"

#include <mutex>

namespace velnor::sim {

class SimulatedAudioProcessList final : public AudioProcessListProviding {
public:
    struct Object {
        std::int32_t pid = 0;
        std::optional<std::string> bundleID;
        bool isRunningInput = false;
        bool pidUnreadable = false;
        bool bundleIDUnreadable = false;
        bool inputUnreadable = false;
    };

    // Adds an object at the end of the list, or replaces the one with the same process identifier.
    void set(Object object);
    void setRunningInput(std::int32_t pid, bool running);
    void remove(std::int32_t pid);
    void failList(bool fail);

    std::vector<AudioProcessInfo> processes() override;

private:
    std::mutex mutex_;
    std::vector<Object> objects_;
    bool listFails_ = false;
};

} // namespace velnor::sim

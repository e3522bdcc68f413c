/*
 * Appends each play request to a list under a mutex, so sounds can be requested on one thread
 * while another reads the list.
 */
#pragma once

#include "Platform/Audio/SystemSoundOutput.hpp"
#include "Support/Clock.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace velnor::sim {

// Plays nothing and keeps what was played and when, in the clock's time.
class RecordingSoundOutput final : public SystemSoundOutput {
public:
    struct Played {
        std::string name;
        Date at;
        bool operator==(const Played&) const = default;
    };

    explicit RecordingSoundOutput(Clock& clock)
        : clock_(clock) {}

    void play(std::string_view name) override {
        std::lock_guard lock(mutex_);
        played_.push_back({std::string(name), clock_.now()});
    }
    // Returns a copy, which the caller can go through while more sounds are recorded.
    std::vector<Played> played() const {
        std::lock_guard lock(mutex_);
        return played_;
    }

private:
    // Held by reference, so the clock must outlive this object.
    Clock& clock_;
    mutable std::mutex mutex_;
    std::vector<Played> played_;
};

} // namespace velnor::sim

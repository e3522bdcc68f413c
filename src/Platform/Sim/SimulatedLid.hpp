#pragma once

#include "Platform/LidState.hpp"

#include <atomic>

namespace velnor::sim {

// A lid a test opens and closes, or makes unreadable. Open at first.
class SimulatedLid final : public LidState {
public:
    void set(LidReading reading) { reading_.store(reading); }
    LidReading read() const override { return reading_.load(); }

private:
    std::atomic<LidReading> reading_{LidReading::open};
};

} // namespace velnor::sim

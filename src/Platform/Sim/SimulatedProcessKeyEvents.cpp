/*
 * Each posted event passes two gates: a global failure that rejects it outright, and a per-process
 * refusal that lets it be recorded but keeps its text from landing. Text that passes both is
 * converted from UTF-16 and typed through the simulated accessibility elements.
 */
#include "Platform/Sim/SimulatedProcessKeyEvents.hpp"

#include "Platform/Sim/SimulatedAccessibilityElements.hpp"
#include "Support/IcuText.hpp"

namespace velnor::sim {

SimulatedProcessKeyEvents::SimulatedProcessKeyEvents(SimulatedAccessibilityElements& elements)
    : elements_(elements) {}

bool SimulatedProcessKeyEvents::postUnicode(std::int32_t pid, std::u16string_view units, bool down) {
    bool lands = false;
    {
        std::lock_guard lock(mutex_);
        // A failed event returns before the record is made, so it does not appear in posted().
        if (failing_)
            return false;
        posted_.push_back({pid, std::u16string(units), down});
        // A refusing process still yields true, so the caller cannot tell that the text was
        // dropped.
        lands = down && !refusing_.contains(pid);
    }
    if (lands) {
        const icu::UnicodeString text(units.data(), static_cast<std::int32_t>(units.size()));
        elements_.typeIntoFocus(pid, icutext::fromIcu(text));
    }
    return true;
}

void SimulatedProcessKeyEvents::refuseSyntheticEvents(std::int32_t pid, bool refuse) {
    std::lock_guard lock(mutex_);
    if (refuse)
        refusing_.insert(pid);
    else
        refusing_.erase(pid);
}

void SimulatedProcessKeyEvents::failEvents(bool fail) {
    std::lock_guard lock(mutex_);
    failing_ = fail;
}

std::vector<SimulatedProcessKeyEvents::Posted> SimulatedProcessKeyEvents::posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
}

} // namespace velnor::sim

/*
 * Keeps a list of granted assertions that creation appends to and release erases from, with one
 * mutex guarding the list, the counter and the forced failure.
 */
#include "Platform/Sim/SimulatedPowerAssertions.hpp"

#include <algorithm>

namespace velnor::sim {

std::vector<SimulatedPowerAssertions::Assertion> SimulatedPowerAssertions::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

int SimulatedPowerAssertions::createCalls() const {
    std::lock_guard lock(mutex_);
    return createCalls_;
}

void SimulatedPowerAssertions::failCreates(Status status) {
    std::lock_guard lock(mutex_);
    failure_ = status;
}

PowerAssertions::Created SimulatedPowerAssertions::create(std::string_view type, int level,
                                                          const std::string& name) {
    std::lock_guard lock(mutex_);
    ++createCalls_;
    // The forced failure is checked before the type, so it also hides a bad type. Neither refusal
    // uses up an id.
    if (failure_ != success)
        return {failure_, 0};
    if (type != preventUserIdleSystemSleep)
        return {badArgument, 0};
    // Ids count up from 1, so the 0 in a refused answer matches no held assertion.
    const AssertionID id = nextID_++;
    held_.push_back({id, std::string(type), level, name});
    return {success, id};
}

PowerAssertions::Status SimulatedPowerAssertions::release(AssertionID id) {
    std::lock_guard lock(mutex_);
    const auto found =
        std::find_if(held_.begin(), held_.end(), [id](const Assertion& a) { return a.id == id; });
    // Releasing the same id twice gives success, then badArgument.
    if (found == held_.end())
        return badArgument;
    held_.erase(found);
    return success;
}

} // namespace velnor::sim

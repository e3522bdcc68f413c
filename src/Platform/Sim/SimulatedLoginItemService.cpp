/*
 * Plays the login item's status changes, logging each attempt before a staged failure can stop it.
 */
#include "Platform/Sim/SimulatedLoginItemService.hpp"

#include "Support/Error.hpp"

namespace velnor::sim {

void SimulatedLoginItemService::throwStagedFailure() {
    if (!failure_)
        return;
    // Cleared before the throw so the failure strikes once; moving from the value alone would
    // leave the optional engaged.
    auto failure = std::move(*failure_);
    failure_.reset();
    throw Error(failure.description, failure.domain, failure.code, nullptr, "NSError");
}

void SimulatedLoginItemService::registerItem() {
    calls_.push_back("register");
    throwStagedFailure();
    status_ = registerAsks_ ? LoginItemStatus::requiresApproval : LoginItemStatus::enabled;
}

void SimulatedLoginItemService::unregisterItem() {
    calls_.push_back("unregister");
    throwStagedFailure();
    status_ = LoginItemStatus::off;
}

} // namespace velnor::sim

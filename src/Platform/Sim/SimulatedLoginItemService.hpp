#pragma once

#include "Platform/LoginItemService.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velnor::sim {

// The simulated Mac's login items: a status a test sets, registrations that enable (or, with
// `registerAsks`, wait for the user's approval) and removals that switch off, each failing once with
// an injected error instead when one is staged. Records every call. Main queue only.
class SimulatedLoginItemService final : public LoginItemService {
public:
    struct Failure {
        std::string domain;
        std::int64_t code = 0;
        std::string description;
    };

    explicit SimulatedLoginItemService(LoginItemStatus status = LoginItemStatus::off)
        : status_(status) {}

    LoginItemStatus status() const override { return status_; }
    void registerItem() override;
    void unregisterItem() override;
    void openSystemSettings() override { calls_.push_back("openSystemSettings"); }

    void setStatus(LoginItemStatus status) { status_ = status; }
    // Registering leaves the item waiting for the user's approval.
    void setRegisterAsksApproval(bool asks) { registerAsks_ = asks; }
    // The next register or unregister call throws this error and changes nothing.
    void failNext(Failure failure) { failure_ = std::move(failure); }
    // "register", "unregister", "openSystemSettings", in order.
    const std::vector<std::string>& calls() const { return calls_; }

private:
    void throwStagedFailure();

    LoginItemStatus status_;
    bool registerAsks_ = false;
    std::optional<Failure> failure_;
    std::vector<std::string> calls_;
};

} // namespace velnor::sim

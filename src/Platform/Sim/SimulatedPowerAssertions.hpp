#pragma once

#include "Platform/PowerAssertions.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace velnor::sim {

// The system's register of power assertions: what is held can be read, and creation can be made to
// fail with a status, as a refused assertion does. Thread-safe.
class SimulatedPowerAssertions final : public PowerAssertions {
public:
    struct Assertion {
        AssertionID id = 0;
        std::string type;
        int level = 0;
        std::string name;
        bool operator==(const Assertion&) const = default;
    };

    // Assertions held now, oldest first.
    std::vector<Assertion> held() const;
    // Every create() so far, refused ones included.
    int createCalls() const;
    // Later creates answer `status` (success lets them through again).
    void failCreates(Status status);

    Created create(std::string_view type, int level, const std::string& name) override;
    Status release(AssertionID id) override;

private:
    mutable std::mutex mutex_;
    std::vector<Assertion> held_;
    AssertionID nextID_ = 1;
    int createCalls_ = 0;
    Status failure_ = success;
};

} // namespace velnor::sim

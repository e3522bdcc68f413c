#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velnor {

// The system's power assertions (IOPMAssertionCreateWithName, IOPMAssertionRelease): while one is held
// the machine does not go to sleep for want of user activity. Statuses are the platform's IOReturn
// values: 0 for success. May be called from any thread; a call may wait briefly for the system.
class PowerAssertions {
public:
    using Status = std::int32_t;
    using AssertionID = std::uint32_t;

    // The assertion type that keeps the system from idle sleep (kIOPMAssertPreventUserIdleSystemSleep).
    static constexpr std::string_view preventUserIdleSystemSleep = "PreventUserIdleSystemSleep";
    // kIOPMAssertionLevelOn.
    static constexpr int levelOn = 255;
    static constexpr Status success = 0;
    // kIOReturnError: the system did not take the assertion.
    static constexpr Status generalError = static_cast<Status>(0xE00002BCu);
    // kIOReturnBadArgument: an unknown assertion or type.
    static constexpr Status badArgument = static_cast<Status>(0xE00002C2u);

    struct Created {
        Status status = success;
        AssertionID id = 0; // meaningful only with success
        bool operator==(const Created&) const = default;
    };

    virtual ~PowerAssertions() = default;

    // Takes an assertion of `type` at `level`, named `name` (shown by the system's power tools).
    virtual Created create(std::string_view type, int level, const std::string& name) = 0;
    virtual Status release(AssertionID id) = 0;
};

} // namespace velnor

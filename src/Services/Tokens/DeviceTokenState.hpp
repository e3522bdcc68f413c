#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace velnor {

// What the settings store knows of the stored device token. Never stored itself.
struct DeviceTokenState {
    enum class Kind {
        unavailable, // the token store cannot be read now; `status` says why
        unknown,     // nothing has been read yet
        absent,      // no token is stored
        present,     // a token is stored
    };

    Kind kind = Kind::unknown;
    // unavailable only: a Keychain status, or errno (or 1 or 5) of the token file.
    std::int32_t status = 0;

    static DeviceTokenState unavailable(std::int32_t status) { return {Kind::unavailable, status}; }
    static DeviceTokenState unknown() { return {Kind::unknown, 0}; }
    static DeviceTokenState absent() { return {Kind::absent, 0}; }
    static DeviceTokenState present() { return {Kind::present, 0}; }

    bool operator==(const DeviceTokenState&) const = default;
};

// "unavailable(-25308)", "unknown", "absent", "present".
std::string toString(const DeviceTokenState& state);
void PrintTo(const DeviceTokenState& state, std::ostream* out);

} // namespace velnor

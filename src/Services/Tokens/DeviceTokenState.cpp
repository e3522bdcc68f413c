/*
 * Turns a token state into short text, which GoogleTest picks up through PrintTo; only the
 * unavailable form carries its status.
 */
#include "Services/Tokens/DeviceTokenState.hpp"

#include <ostream>

namespace velnor {

std::string toString(const DeviceTokenState& state) {
    switch (state.kind) {
    case DeviceTokenState::Kind::unavailable:
        return "unavailable(" + std::to_string(state.status) + ")";
    case DeviceTokenState::Kind::unknown:
        return "unknown";
    case DeviceTokenState::Kind::absent:
        return "absent";
    case DeviceTokenState::Kind::present:
        return "present";
    }
    // Reached only when kind holds a value outside the enumerators, such as one cast from an
    // integer.
    return "?";
}

void PrintTo(const DeviceTokenState& state, std::ostream* out) {
    *out << toString(state);
}

} // namespace velnor

/*
 * Turns each reachability value into its enumerator's own spelling, with "?" for a number that
 * matches none of them.
 */
#include "Services/Delivery/ServerReachability.hpp"

namespace velnor {

std::string_view toString(ServerReachability reachability) {
    switch (reachability) {
    case ServerReachability::online:
        return "online";
    case ServerReachability::network:
        return "network";
    case ServerReachability::requiresPairing:
        return "requiresPairing";
    }
    return "?";
}

} // namespace velnor

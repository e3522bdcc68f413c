/*
 * Turns the server's optional answer into a pairing method; an empty optional simply compares
 * unequal to true.
 */
#include "Services/Settings/PairingMethod.hpp"

namespace velnor {

std::string_view toString(PairingMethod method) {
    return method == PairingMethod::max ? "max" : "adminCode";
}

PairingMethod resolvePairingMethod(std::optional<bool> maxFlag) {
    return maxFlag == true ? PairingMethod::max : PairingMethod::adminCode;
}

} // namespace velnor

/*
 * Gives load and presence results a text form that is fit for logs, with PrintTo passing the same
 * text to GoogleTest.
 */
#include "Services/Tokens/DeviceTokenStoring.hpp"

#include <ostream>

namespace velnor {

std::string toString(const KeychainLoadResult& result) {
    switch (result.kind) {
    case KeychainLoadResult::Kind::found:
        // Only the length is printed, never the token: a 40-byte token gives "found(<40 bytes>)".
        return "found(<" + std::to_string(result.token.size()) + " bytes>)";
    case KeychainLoadResult::Kind::unavailable:
        return "unavailable(" + std::to_string(result.status) + ")";
    case KeychainLoadResult::Kind::notFound:
        break;
    }
    // Shared by notFound and a kind outside the enumerators, so each path returns a text.
    return "notFound";
}

std::string toString(const KeychainPresence& presence) {
    switch (presence.kind) {
    case KeychainPresence::Kind::unavailable:
        return "unavailable(" + std::to_string(presence.status) + ")";
    case KeychainPresence::Kind::present:
        return "present";
    case KeychainPresence::Kind::absent:
        break;
    }
    // An out-of-range kind also reads as absent here.
    return "absent";
}

void PrintTo(const KeychainLoadResult& result, std::ostream* out) {
    *out << toString(result);
}

void PrintTo(const KeychainPresence& presence, std::ostream* out) {
    *out << toString(presence);
}

} // namespace velnor

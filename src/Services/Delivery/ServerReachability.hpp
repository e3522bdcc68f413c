#pragma once

#include <string_view>

namespace velnor {

// What the last poll learnt of the organisation's server, in this order.
enum class ServerReachability {
    online,          // the poll reached the server (an answer, or an HTTP status other than 401)
    network,         // it did not: no connection, time-out, an unusable answer, a bare 401; also at start
    requiresPairing, // the server revoked this device, or there is no device token to poll with
};

std::string_view toString(ServerReachability reachability);

} // namespace velnor

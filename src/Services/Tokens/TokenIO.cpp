/*
 * Looks the shared token queue up on each call; makeQueue only builds one, leaving the caller to
 * install it.
 */
#include "Services/Tokens/TokenIO.hpp"

#include "Support/SharedInstance.hpp"

#include <string>

namespace velnor {

SerialQueue& TokenIO::queue() {
    return SharedInstance<SerialQueue, TokenIO>::get();
}

std::unique_ptr<SerialQueue> TokenIO::makeQueue() {
    return std::make_unique<SerialQueue>(std::string(queueLabel), Priority::userInitiated);
}

} // namespace velnor

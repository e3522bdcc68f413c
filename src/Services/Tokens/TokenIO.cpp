#include "Services/Tokens/TokenIO.hpp"

#include <string>

namespace velnor {

SerialQueue& TokenIO::queue() {
    // Never destroyed: a store call may still be queued while the process exits.
    static SerialQueue* const shared = new SerialQueue(std::string(queueLabel), Priority::userInitiated);
    return *shared;
}

} // namespace velnor

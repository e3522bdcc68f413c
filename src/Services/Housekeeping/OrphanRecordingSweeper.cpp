#include "Services/Housekeeping/OrphanRecordingSweeper.hpp"

namespace velnor {

int OrphanRecordingSweeper::sweep(const Request& /*request*/) {
    return 0;
}

} // namespace velnor

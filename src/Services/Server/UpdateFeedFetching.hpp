#pragma once

#include "Services/Server/UpdateFeed.hpp"
#include "Support/Task.hpp"

#include <string>

namespace velnor {

// How the update controller reads the version feed. The server client fulfils it; the controller asks
// for the platform "mac".
class UpdateFeedFetching {
public:
    virtual ~UpdateFeedFetching() = default;

    // Throws the server client's errors, or the decoder's for a feed that does not decode.
    virtual Task<UpdateFeed> fetchVersionFeed(std::string platform) = 0;
};

} // namespace velnor

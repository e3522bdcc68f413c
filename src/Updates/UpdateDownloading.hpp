#pragma once

#include "Support/Task.hpp"
#include "Support/Url.hpp"

#include <filesystem>

namespace velnor {

// How staging fetches an offered archive: into a file of its own, which then belongs to the caller.
class UpdateDownloading {
public:
    virtual ~UpdateDownloading() = default;
    virtual Task<std::filesystem::path> download(Url url) = 0;
};

} // namespace velnor

#pragma once

#include <filesystem>

namespace velnor {

// How staging turns a downloaded archive into an application bundle directly inside `destination`.
// Blocks its thread; answers the bundle's path or throws.
class UpdateArchiveExtracting {
public:
    virtual ~UpdateArchiveExtracting() = default;
    virtual std::filesystem::path extractApp(const std::filesystem::path& archive,
                                             const std::filesystem::path& destination) = 0;
};

} // namespace velnor

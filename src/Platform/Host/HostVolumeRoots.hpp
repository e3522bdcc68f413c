#pragma once

#include "Platform/VolumeRoots.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

// Volumes of the running system, from the mount table (/proc/self/mountinfo, read anew on each call)
// and the block devices in /sys. Never touches a volume itself.
class HostVolumeRoots final : public VolumeRoots {
public:
    // One line of the mount table.
    struct Mount {
        std::filesystem::path mountPoint;
        std::string fileSystemType;
        std::string source;
        std::uint32_t major = 0;
        std::uint32_t minor = 0;
        bool operator==(const Mount&) const = default;
    };

    // `userName` names the per-user mount roots (/media/<user>, /run/media/<user>); the other paths
    // are for tests.
    explicit HostVolumeRoots(std::string userName, std::filesystem::path mountInfo = "/proc/self/mountinfo",
                             std::filesystem::path sysDevBlock = "/sys/dev/block");

    std::optional<Volume> volumeOf(const std::filesystem::path& path) const override;
    VolumeTraits traits(const std::filesystem::path& path) const override;

    // The mount table's lines; malformed lines are skipped, octal escapes in mount points decoded.
    static std::vector<Mount> parseMountInfo(std::string_view text);
    // Memory, kernel and container-internal file systems: never a volume of the user's.
    static bool isPseudoFileSystem(std::string_view type);
    static bool isNetworkFileSystem(std::string_view type);

private:
    std::vector<Mount> mounts() const;

    std::string userName_;
    std::filesystem::path mountInfo_;
    std::filesystem::path sysDevBlock_;
};

} // namespace velnor

#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velnor {

// Flags of the volume that holds a folder; none means unknown.
struct VolumeTraits {
    std::optional<bool> isLocal;
    std::optional<bool> isRemovable;
    std::optional<bool> isEjectable;
    std::optional<bool> isInternal;

    // A network volume, or one that can be taken away; unknown flags never make it so.
    bool isNetworkOrRemovable() const {
        return isLocal == false || isRemovable == true || isEjectable == true || isInternal == false;
    }
    bool operator==(const VolumeTraits&) const = default;
};

// A disk other than the one the system runs from, as seen from a path on it.
struct Volume {
    std::filesystem::path root; // "/Volumes/Backup", "/media/me/USB", "/srv/nas" ...
    std::string name;           // the root's last component, as the user knows the disk
    bool mounted = false;       // mounted right now
    bool operator==(const Volume&) const = default;
};

// Which paths lie on other volumes: the literal "/Volumes/<name>" and, on this system, the mount roots
// ("/media/<user>/<name>", "/run/media/<user>/<name>", "/media/<name>", "/mnt/<name>") and every mount
// point of the mount table except the root file system and pseudo file systems. Thread-safe.
class VolumeRoots {
public:
    virtual ~VolumeRoots() = default;

    // The other volume that the absolute `path` (taken lexically) lies on, or none when it lies on the
    // system's own volume. Answers from the mount table alone and never touches the volume, which may
    // hang. A folder under a mount root whose disk is not mounted is a volume with `mounted` false:
    // anything created there would land on the local disk instead.
    virtual std::optional<Volume> volumeOf(const std::filesystem::path& path) const = 0;

    // Flags of the volume holding the existing `path`; all unknown when they cannot be read. May block
    // on a hung volume.
    virtual VolumeTraits traits(const std::filesystem::path& path) const = 0;
};

} // namespace velnor

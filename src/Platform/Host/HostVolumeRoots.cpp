/*
 * Finds which volume a path lies on and what kind of device backs it, by comparing path components
 * with the mount table. Both queries read the table anew through mounts(), split paths with
 * components() and pick the deepest mount point that is a prefix of the path. volumeOf leaves out
 * the root mount and pseudo file systems and, when no mount fits, falls back on the folders disks
 * are usually mounted in. traits accepts any mount and follows its device number into /sys.
 * Objects hold just the constructor's three values, so calls share no changing state.
 */
#include "Platform/Host/HostVolumeRoots.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <system_error>

namespace velnor {

namespace {

// The path's components after lexical normalisation, without the root.
std::vector<std::string> components(const std::filesystem::path& path) {
    // A trailing slash yields an empty piece and a relative path may keep leading ".." pieces;
    // both are dropped, so "/media/ann/../bob/" gives {"media", "bob"}. "/" gives an empty list.
    std::vector<std::string> out;
    for (const auto& piece : path.lexically_normal()) {
        const std::string text = piece.string();
        if (text.empty() || text == "/" || text == "." || text == "..")
            continue;
        out.push_back(text);
    }
    return out;
}

// Compares whole components, so /mnt/disk is no prefix of /mnt/disk2. An empty prefix fits any
// path, which lets the "/" mount match in traits.
bool hasPrefix(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
    return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

std::filesystem::path joined(const std::vector<std::string>& pieces) {
    std::filesystem::path out = "/";
    for (const auto& piece : pieces)
        out /= piece;
    return out;
}

// Mount points escape blanks, tabs, newlines and backslashes as \ooo.
std::string unescapeOctal(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // For "My\040Disk" the backslash is at 2 and the digits give 0*64 + 4*8 + 0 = 32, a blank;
        // i then skips the digits and the loop steps to 'D'. A backslash without three octal
        // digits after it is copied as it stands.
        if (text[i] == '\\' && i + 3 < text.size()) {
            const auto digits = text.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out.push_back(
                    static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// None means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace

HostVolumeRoots::HostVolumeRoots(std::string userName, std::filesystem::path mountInfo,
                                 std::filesystem::path sysDevBlock)
    : userName_(std::move(userName))
    , mountInfo_(std::move(mountInfo))
    , sysDevBlock_(std::move(sysDevBlock)) {}

std::vector<HostVolumeRoots::Mount> HostVolumeRoots::parseMountInfo(std::string_view text) {
    std::vector<Mount> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        // When the last line has no line feed, end is the text's size, so start passes it and the
        // loop stops.
        start = end + 1;

        std::vector<std::string_view> fields;
        std::size_t pos = 0;
        while (pos < line.size()) {
            const std::size_t next = line.find(' ', pos);
            const std::size_t stop = next == std::string_view::npos ? line.size() : next;
            if (stop > pos)
                fields.push_back(line.substr(pos, stop - pos));
            pos = stop + 1;
        }
        // id parent major:minor root mount-point options [optional...] - type source super-options
        const auto separator = std::find(fields.begin(), fields.end(), std::string_view("-"));
        // The number of optional fields varies, so type and source are found from the "-". It must
        // come after the six fixed fields and be followed by at least two more; the super options
        // may be absent.
        if (fields.size() < 6 || separator == fields.end() || separator - fields.begin() < 6 ||
            fields.end() - separator < 3)
            continue;
        Mount mount;
        const std::string_view device = fields[2];
        const std::size_t colon = device.find(':');
        if (colon == std::string_view::npos)
            continue;
        const auto majorText = device.substr(0, colon);
        const auto minorText = device.substr(colon + 1);
        if (std::from_chars(majorText.data(), majorText.data() + majorText.size(), mount.major).ec !=
                std::errc{} ||
            std::from_chars(minorText.data(), minorText.data() + minorText.size(), mount.minor).ec !=
                std::errc{})
            continue;
        const std::string point = unescapeOctal(fields[4]);
        if (point.empty() || point.front() != '/')
            continue;
        mount.mountPoint = point;
        mount.fileSystemType = std::string(*(separator + 1));
        mount.source = unescapeOctal(*(separator + 2));
        out.push_back(std::move(mount));
    }
    return out;
}

// An exact, case-sensitive match; a type missing from the list counts as a real volume in
// volumeOf.
bool HostVolumeRoots::isPseudoFileSystem(std::string_view type) {
    static constexpr std::string_view pseudo[] = {
        "proc",     "sysfs",      "devtmpfs", "devpts",      "tmpfs",       "ramfs",      "cgroup",
        "cgroup2",  "securityfs", "pstore",   "debugfs",     "tracefs",     "configfs",   "fusectl",
        "mqueue",   "hugetlbfs",  "bpf",      "autofs",      "binfmt_misc", "rpc_pipefs", "nsfs",
        "efivarfs", "squashfs",   "overlay",  "fuse.portal", "selinuxfs",   "nfsd",
    };
    return std::ranges::find(pseudo, type) != std::end(pseudo);
}

bool HostVolumeRoots::isNetworkFileSystem(std::string_view type) {
    static constexpr std::string_view network[] = {
        "nfs",   "nfs4",        "cifs",      "smb3",           "smbfs",
        "afs",   "ceph",        "glusterfs", "fuse.glusterfs", "fuse.sshfs",
        "sshfs", "9p",          "davfs",     "fuse.davfs2",    "ncpfs",
        "coda",  "fuse.rclone", "fuse.s3fs", "lustre",         "fuse.gvfsd-fuse",
        "afpfs",
    };
    return std::ranges::find(network, type) != std::end(network);
}

// An unreadable table counts as empty: volumeOf then relies on folder names and traits returns its
// defaults.
std::vector<HostVolumeRoots::Mount> HostVolumeRoots::mounts() const {
    const auto text = readSmallFile(mountInfo_);
    return text ? parseMountInfo(*text) : std::vector<Mount>{};
}

std::optional<Volume> HostVolumeRoots::volumeOf(const std::filesystem::path& path) const {
    const auto pieces = components(path);

    // A mounted volume: the deepest mount point that holds the path.
    std::optional<std::vector<std::string>> best;
    for (const auto& mount : mounts()) {
        if (isPseudoFileSystem(mount.fileSystemType))
            continue;
        auto point = components(mount.mountPoint);
        // The "/" mount has no components and is passed over, or any path would lie on a volume.
        // With /mnt and /mnt/backup mounted, /mnt/backup/a belongs to the deeper one.
        if (point.empty() || !hasPrefix(pieces, point))
            continue;
        if (!best || point.size() > best->size())
            best = std::move(point);
    }
    if (best)
        return Volume{joined(*best), best->back(), true};

    // A disk that is not mounted: the folders the system mounts disks in.
    std::vector<std::vector<std::string>> roots = {{"Volumes"}};
    // The per-user roots come before plain "media", since the first match wins: for user ann,
    // /media/ann/USB must give the volume USB and not one called ann.
    if (!userName_.empty()) {
        roots.push_back({"run", "media", userName_});
        roots.push_back({"media", userName_});
    }
    roots.push_back({"media"});
    roots.push_back({"mnt"});
    for (const auto& root : roots) {
        // A root folder itself is no volume; the path needs at least one component below it, which
        // becomes the volume's name.
        if (pieces.size() <= root.size() || !hasPrefix(pieces, root))
            continue;
        const std::string& name = pieces[root.size()];
        // /media/ann is too short for the per-user root and reaches this one, where the user's own
        // folder must not pass for a disk.
        if (root.size() == 1 && root[0] == "media" && name == userName_)
            continue;
        std::vector<std::string> volume(pieces.begin(),
                                        pieces.begin() + static_cast<std::ptrdiff_t>(root.size() + 1));
        const std::filesystem::path rootPath = joined(volume);
        bool mounted = false;
        // Below /Volumes, existence counts as mounted. Below the other roots the flag stays false,
        // because the search above found no mount for the path.
        if (root[0] == "Volumes") {
            // Not in the mount table, so the look-up stays on the local disk and cannot hang.
            struct stat info {};
            mounted = ::stat(rootPath.c_str(), &info) == 0;
        }
        return Volume{rootPath, name, mounted};
    }
    return std::nullopt;
}

VolumeTraits HostVolumeRoots::traits(const std::filesystem::path& path) const {
    const auto pieces = components(path);
    std::optional<Mount> best;
    std::size_t bestDepth = 0;
    for (const auto& mount : mounts()) {
        const auto point = components(mount.mountPoint);
        if (!hasPrefix(pieces, point))
            continue;
        // Unlike in volumeOf, a later entry of equal depth wins, as a mount stacked on the same
        // point hides the earlier one.
        if (!best || point.size() >= bestDepth) {
            best = mount;
            bestDepth = point.size();
        }
    }
    VolumeTraits traits;
    if (!best)
        return traits;
    if (isNetworkFileSystem(best->fileSystemType)) {
        traits.isLocal = false;
        return traits;
    }
    traits.isLocal = true;
    if (best->major == 0)
        return traits; // no block device behind it
    std::error_code error;
    // The entry is a link named like "8:17"; resolving it gives the real device folder, whose path
    // also shows the bus it hangs on.
    std::filesystem::path device = std::filesystem::canonical(
        sysDevBlock_ / (std::to_string(best->major) + ":" + std::to_string(best->minor)), error);
    if (error)
        return traits;
    // A partition's folder lies inside its disk's folder, and the "removable" flag belongs to the
    // disk.
    if (std::filesystem::exists(device / "partition", error))
        device = device.parent_path();
    const auto removable = readSmallFile(device / "removable");
    if (removable && !removable->empty())
        traits.isRemovable = removable->front() == '1';
    const bool usb = device.string().find("/usb") != std::string::npos;
    // An external USB disk often reports removable as 0, so the bus counts too: it ends as not
    // removable, but ejectable and not internal. With no readable flag and no USB in the path,
    // both of these stay at their defaults.
    if (traits.isRemovable || usb) {
        const bool takeable = traits.isRemovable.value_or(false) || usb;
        traits.isEjectable = takeable;
        traits.isInternal = !takeable;
    }
    return traits;
}

} // namespace velnor

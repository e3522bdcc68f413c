/*
 * Matches paths to staged volumes component by component, without asking the disk. Roots are
 * normalized when added and paths when queried, so both reach find() in the same spelling.
 * volumeOf() and traits() hold mutex_ while find() picks a volume and the result is copied out;
 * they differ in what they fall back on when nothing matches.
 */
#include "Platform/Sim/FakeVolumeRoots.hpp"

#include <algorithm>

namespace velnor::sim {

namespace {

std::filesystem::path normal(const std::filesystem::path& path) {
    std::filesystem::path out = path.lexically_normal();
    // "/" has no relative path and stays as it is, while "/Volumes/A/" becomes "/Volumes/A".
    if (out.has_relative_path() && !out.has_filename())
        out = out.parent_path(); // no trailing "/"
    return out;
}

// Whole components are compared, so "/Volumes/AB" is not within "/Volumes/A"; a path is within
// itself.
bool isWithin(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p)
        if (p == path.end() || *p != *r)
            return false;
    return true;
}

} // namespace

void FakeVolumeRoots::addVolume(const std::filesystem::path& root, bool mounted, VolumeTraits traits) {
    std::lock_guard lock(mutex_);
    volumes_.push_back({normal(root), mounted, traits});
}

void FakeVolumeRoots::setMounted(const std::filesystem::path& root, bool mounted) {
    std::lock_guard lock(mutex_);
    const auto key = normal(root);
    for (auto& volume : volumes_)
        if (volume.root == key)
            volume.mounted = mounted;
}

void FakeVolumeRoots::setSystemTraits(VolumeTraits traits) {
    std::lock_guard lock(mutex_);
    systemTraits_ = traits;
}

// Needs mutex_ held, and the pointer is good only until volumes_ changes. The deepest root wins,
// so a volume nested in another keeps its own paths; of equal roots the first added wins.
const FakeVolumeRoots::Staged* FakeVolumeRoots::find(const std::filesystem::path& path) const {
    const Staged* best = nullptr;
    std::size_t bestDepth = 0;
    for (const auto& volume : volumes_) {
        const auto depth = static_cast<std::size_t>(std::distance(volume.root.begin(), volume.root.end()));
        if (isWithin(path, volume.root) && (!best || depth > bestDepth)) {
            best = &volume;
            bestDepth = depth;
        }
    }
    return best;
}

std::optional<Volume> FakeVolumeRoots::volumeOf(const std::filesystem::path& path) const {
    const auto p = normal(path);
    std::lock_guard lock(mutex_);
    if (const Staged* staged = find(p))
        return Volume{staged->root, staged->root.filename().string(), staged->mounted};
    auto it = p.begin();
    // "/Volumes/Disk/a.wav" gives root "/Volumes/Disk" and name "Disk"; "/Volumes" alone gives no
    // volume.
    if (it == p.end() || *it != "/" || ++it == p.end() || *it != "Volumes" || ++it == p.end())
        return std::nullopt;
    return Volume{std::filesystem::path("/Volumes") / *it, it->string(), false};
}

VolumeTraits FakeVolumeRoots::traits(const std::filesystem::path& path) const {
    ++traitsCalls_;
    const auto p = normal(path);
    std::lock_guard lock(mutex_);
    if (const Staged* staged = find(p))
        return staged->traits;
    return systemTraits_;
}

} // namespace velnor::sim

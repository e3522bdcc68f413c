#pragma once

#include "Platform/VolumeRoots.hpp"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <vector>

namespace velnor::sim {

// Volumes staged by a test. "/Volumes/<name>" is always a volume (not mounted unless added); any other
// folder becomes one with addVolume, for example a folder under the test's home standing in for an
// external disk. Paths are compared lexically. Thread-safe.
class FakeVolumeRoots final : public VolumeRoots {
public:
    // A volume at `root` (its last component is its name).
    void addVolume(const std::filesystem::path& root, bool mounted = true, VolumeTraits traits = {});
    void setMounted(const std::filesystem::path& root, bool mounted);
    // Flags of paths on no staged volume; all unknown until set.
    void setSystemTraits(VolumeTraits traits);
    std::size_t traitsCalls() const { return traitsCalls_.load(); }

    std::optional<Volume> volumeOf(const std::filesystem::path& path) const override;
    VolumeTraits traits(const std::filesystem::path& path) const override;

private:
    struct Staged {
        std::filesystem::path root;
        bool mounted;
        VolumeTraits traits;
    };
    const Staged* find(const std::filesystem::path& path) const;

    mutable std::mutex mutex_;
    std::vector<Staged> volumes_;
    VolumeTraits systemTraits_;
    mutable std::atomic<std::size_t> traitsCalls_{0};
};

} // namespace velnor::sim

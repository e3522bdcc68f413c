#pragma once

// The simulations of this folder (namespace velnor::sim) are named by what they are:
//   Simulated<Facility>  a working model of a facility this host lacks or a test cannot drive, keeping
//                        state and answering as the platform would, failure statuses included
//                        (SimulatedKeychain, SimulatedAudioDeviceDirectory); the demo runs on these.
//   Fake<Facility>       the host's own facility, or data a test stages, with situations staged on it:
//                        faults per operation, volumes that come and go, calls that hang (FakeFileSystem,
//                        FakeVolumeRoots).
//   Scripted<Facility>   answers and events that a script gives in advance, in order (ScriptedDialogs,
//                        ScriptedPathMonitor, ScriptedRunningInstances).
//   Recording<Facility>  does nothing but record what it is asked, for checking afterwards
//                        (RecordingWorkspace).

#include "Platform/FileSystem.hpp"
#include "Platform/Host/HostFileSystem.hpp"
#include "Support/Files.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace velnor::sim {

enum class FileOperation {
    stat, // also exists(), which is a stat
    lstat,
    list,
    createDirectory,
    read,
    sha256,
    write, // writeAtomically
    remove,
    removeEmptyDirectory,
    syncFile,
    rename,
    moveNoReplace,
    copy,
    space,
    setPermissions,
    setModificationDate,
    isWritable,
    realPath,
    any, // in rules: every operation
};

// The real files under a test's folder, seen through the host file system, with failures staged per
// operation and path prefix: refused permissions, a disk that fills up, moves across volumes, calls
// that hang like a dead mount until released. Errors look exactly like the host's (same domains and
// codes). A prefix matches itself and everything below it; an operation on two paths (rename, move,
// copy) matches when either path does. Thread-safe.
class FakeFileSystem final : public FileSystem {
public:
    FakeFileSystem();
    // Releases every hung call and waits until every call in progress has returned.
    ~FakeFileSystem() override;
    FakeFileSystem(const FakeFileSystem&) = delete;
    FakeFileSystem& operator=(const FakeFileSystem&) = delete;

    // `operation` on paths under `prefix` fails with errnoValue (EACCES, EXDEV, EIO, ENOSPC ...), the
    // next `times` calls, or every call when `times` is negative.
    void fail(FileOperation operation, const std::filesystem::path& prefix, int errnoValue, int times = -1);
    // Writes of file contents under `prefix` (atomic writes, copies into it) may put `bytes` more on
    // disk in all; the write that goes past it stores what fits and then fails with ENOSPC, as a full
    // disk does. space() under the prefix reports what is left as available.
    void limitSpace(const std::filesystem::path& prefix, std::uint64_t bytes);
    // space() under `prefix` answers `space`.
    void setSpace(const std::filesystem::path& prefix, VolumeSpace space);
    // `operation` on paths under `prefix` blocks until releaseHung(), like a call on a dead mount.
    void hang(FileOperation operation, const std::filesystem::path& prefix);
    // Lets every blocked call go on (to the real file system) and stops hanging new ones.
    void releaseHung();
    // Calls blocked right now.
    std::size_t hungCalls() const;
    // Waits until at least `count` calls are blocked. The limit only keeps a broken test from waiting
    // forever; false when it passed first.
    bool waitForHungCalls(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Removes every rule and releases hung calls.
    void clearFaults();
    // Calls of `operation` so far, on any path (`any` counts all).
    std::size_t callCount(FileOperation operation) const;

    bool exists(const std::filesystem::path& path) override;
    FileStatus stat(const std::filesystem::path& path) override;
    FileStatus lstat(const std::filesystem::path& path) override;
    std::vector<DirectoryEntry> list(const std::filesystem::path& folder) override;
    using FileSystem::createDirectory;
    using FileSystem::read;
    using FileSystem::writeAtomically;
    void createDirectory(const std::filesystem::path& path, mode_t mode) override;
    std::string read(const std::filesystem::path& path, std::size_t maxBytes) override;
    std::array<std::uint8_t, 32> sha256(const std::filesystem::path& path) override;
    void writeAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) override;
    void remove(const std::filesystem::path& path) override;
    void removeEmptyDirectory(const std::filesystem::path& path) override;
    void syncFile(const std::filesystem::path& path) override;
    void rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    void moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) override;
    void copy(const std::filesystem::path& from, const std::filesystem::path& to) override;
    VolumeSpace space(const std::filesystem::path& path) override;
    void setPermissions(const std::filesystem::path& path, mode_t mode) override;
    void setModificationDate(const std::filesystem::path& path, Date date) override;
    bool isWritable(const std::filesystem::path& path) override;
    std::filesystem::path realPath(const std::filesystem::path& path) override;

private:
    struct FailRule {
        FileOperation operation;
        std::filesystem::path prefix;
        int errnoValue;
        int remaining;
    };
    struct Budget {
        std::filesystem::path prefix;
        std::uint64_t remaining;
    };
    struct HangRule {
        FileOperation operation;
        std::filesystem::path prefix;
    };
    struct SpaceRule {
        std::filesystem::path prefix;
        VolumeSpace space;
    };

    static constexpr std::size_t operationCount = static_cast<std::size_t>(FileOperation::any) + 1;

    // Marks a call in progress for its lifetime, so that destruction waits for it.
    class CallScope {
    public:
        explicit CallScope(FakeFileSystem* owner)
            : owner_(owner) {}
        CallScope(CallScope&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)) {}
        CallScope(const CallScope&) = delete;
        CallScope& operator=(const CallScope&) = delete;
        CallScope& operator=(CallScope&&) = delete;
        ~CallScope();

    private:
        FakeFileSystem* owner_;
    };

    // Counts the call, waits while a hang rule holds it, and throws a staged failure.
    [[nodiscard]] CallScope enter(FileOperation operation, const std::filesystem::path& path,
                                  const std::filesystem::path& other = {});
    // Writes through the space budgets of `path`.
    WriteFunction budgetedWrite(const std::filesystem::path& path);

    HostFileSystem host_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<FailRule> failRules_;
    std::vector<std::shared_ptr<Budget>> budgets_;
    std::vector<HangRule> hangRules_;
    std::vector<SpaceRule> spaceRules_;
    std::uint64_t hangEpoch_ = 0; // bumped by each release; a call blocked in an older epoch goes on
    std::size_t hung_ = 0;
    std::size_t active_ = 0; // calls in progress
    std::array<std::size_t, operationCount> calls_{};
};

} // namespace velnor::sim

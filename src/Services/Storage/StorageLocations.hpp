#pragma once

#include "Platform/VolumeRoots.hpp"
#include "Support/Clock.hpp"
#include "Support/Task.hpp"
#include "Support/UserDefaults.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class FileSystem;
class SystemFolders;

// A risk of a recordings folder the user picks; shown to the user, never a reason to refuse.
enum class RecordingsFolderWarning { documentsOrDesktop, iCloudDrive, networkOrRemovableVolume };

// The warning in Russian, without the sign the folder-change dialog puts before it.
std::string_view warningText(RecordingsFolderWarning warning);

namespace detail {
class ProbeFlights;
}

// Where the application keeps its files: the data folder (queue files, the device-token file,
// ledgers), the default recordings folder inside it, the legacy folder in Documents that earlier
// versions used, a recordings folder the user picked, and folders a folder change left recordings in;
// with the path helpers every storage operation shares.
//
// A value: copies share the user defaults (where its four keys live), the file system and the volume
// roots, which must outlive every copy, and the probes in flight. No getter touches the file system.
// Members may be called from any thread; those that take a FileSystem or return a Task may block or
// wait on the file system (on a hung volume, as long as it hangs), the others never do.
//
// Paths are folders without a trailing "/". Two forms compare them: the lexical form (dot components
// resolved, no file-system access: the form of stored folder lists) and the canonical form (links
// resolved through the deepest existing ancestor, missing components appended: whether two folders
// are the same or one lies in the other).
class StorageLocations {
public:
    // The folder a new recording goes to.
    struct RecordingTarget {
        // Why the default recordings folder is used in place of the current one.
        struct Fallback {
            std::filesystem::path intended; // the current recordings folder that could not be used
            std::string reason;             // Russian
            bool operator==(const Fallback&) const = default;
        };
        std::filesystem::path directory;
        // Present exactly when `directory` is the default folder used in place of the current one.
        std::optional<Fallback> fallback;
        bool operator==(const RecordingTarget&) const = default;
    };

    static constexpr std::string_view recordingsFolderPathKey = "recordingsFolderPath";
    static constexpr std::string_view legacyRecordingsInUseKey = "storageLegacyRecordingsInUse";
    static constexpr std::string_view legacyMigrationDoneKey = "storageLegacyMigrationDone";
    static constexpr std::string_view leftoverRecordingFoldersKey = "storageLeftoverRecordingFolders";

    // What every caller of the reachability probe passes, and the time limit of a recording target.
    static constexpr Duration reachabilityTimeout = std::chrono::milliseconds(1500);
    static constexpr Duration recordingTargetTimeout = std::chrono::seconds(3);
    // The reason of a target whose check did not answer in time.
    static constexpr std::string_view notRespondingReason = "папка не отвечает";

    // `home` expands "~" in stored paths. `fileSystem` and `volumeRoots` must outlive every copy.
    StorageLocations(std::string folderName, std::filesystem::path supportBase,
                     std::filesystem::path documentsBase, UserDefaults defaults, std::filesystem::path home,
                     FileSystem& fileSystem, VolumeRoots& volumeRoots);

    // The layout of a user: the data folder `folderName` in the Application Support folder (the home
    // folder's "Library/Application Support" when there is none), the legacy folder in Documents. In
    // a test host both bases lie in "velnor-tests-storage" (as "support" and "documents") in a folder
    // of this run (`runComponent`) inside the user's private temporary folder.
    static StorageLocations standardLayout(const SystemFolders& folders, bool runningTests,
                                           std::string_view runComponent, std::string folderName,
                                           UserDefaults defaults, FileSystem& fileSystem,
                                           VolumeRoots& volumeRoots);

    // The process's layout, as the composition root installed it (SharedInstance): the standard layout
    // on the platform's folders, file system and volumes with the standard user defaults (the suite
    // "velnor-tests-storage-shared" in a test host).
    static const StorageLocations& shared();

    // Stored fields.
    const std::string& folderName() const { return folderName_; }
    const std::filesystem::path& supportBase() const { return supportBase_; }
    const std::filesystem::path& documentsBase() const { return documentsBase_; }
    UserDefaults& defaults() const { return defaults_; }
    const std::filesystem::path& home() const { return home_; }
    FileSystem& fileSystem() const { return *fileSystem_; }
    VolumeRoots& volumeRoots() const { return *volumeRoots_; }

    // Layout; nothing here creates or checks a folder.
    std::filesystem::path internalDirectory() const; // the data folder
    std::filesystem::path defaultRecordingsDirectory() const;
    std::filesystem::path legacyDirectory() const;
    std::filesystem::path legacyRecordingsDirectory() const;
    // The folder under "recordingsFolderPath"; none when absent or unusable.
    std::optional<std::filesystem::path> customRecordingsDirectory() const;
    // The custom folder; else the legacy recordings folder while it is in use; else the default one.
    std::filesystem::path recordingsDirectory() const;
    // The custom folder, else the default one; never the legacy folder.
    std::filesystem::path migrationTargetDirectory() const;
    std::filesystem::path queueFileURL(std::string_view name) const;
    std::filesystem::path legacyQueueFileURL(std::string_view name) const;

    // Creates the data folder (and missing parents) owner-only, 0700, and narrows an existing one to
    // 0700; returns it. Throws velnor::Error when it cannot be made.
    std::filesystem::path ensureInternalDirectory() const;

    // Whether anything exists at the data folder.
    bool internalFolderExists() const;
    bool internalFolderExists(FileSystem& fileSystem) const;

    // Stores the folder the user picked; none, or the default folder under any spelling, removes the
    // key. Either way the legacy folder stops being in use.
    void setRecordingsDirectory(const std::optional<std::filesystem::path>& folder) const;
    // The same with the comparison already made (off the main thread): touches no file.
    void setRecordingsDirectory(const std::filesystem::path& folder, bool isDefault) const;
    bool legacyRecordingsInUse() const;
    void setLegacyRecordingsInUse(bool on) const;
    bool legacyMigrationDone() const;
    // Marks the legacy migration done and the legacy folder no longer in use.
    void setLegacyMigrationDone() const;
    // Folders a folder change left recordings in, in stored order; unusable entries skipped.
    std::vector<std::filesystem::path> leftoverFolders() const;
    // Adds the folder's lexical path unless it is listed already.
    void addLeftoverFolder(const std::filesystem::path& folder) const;
    // Removes every entry equal to the folder's lexical path; no entry left removes the key.
    void removeLeftoverFolder(const std::filesystem::path& folder) const;

    // The other folders that may hold recordings: the default folder, the legacy one until it is
    // migrated, the leftovers; never the current folder, never one twice (by lexical form).
    std::vector<std::filesystem::path> extraSweepDirectories() const;

    // Where a recording file is now: `file` when it exists; else the same last four components (the
    // per-day folders and the name), then the name alone, under the current folder and the extra sweep
    // folders, skipping each root on a volume that does not answer within the reachability time-out;
    // `file` unchanged when nothing is found. Waits on the calling task's executor.
    Task<std::filesystem::path> locateRecordingFile(std::filesystem::path file) const;
    Task<std::filesystem::path> locateRecordingFile(std::filesystem::path file, FileSystem& fileSystem) const;

    // Path forms.
    // A stored folder text: trimmed, "~" expanded with `home`; none when empty or relative. The result
    // is lexically standardized.
    static std::optional<std::filesystem::path> directoryURL(std::string_view storedPath,
                                                             const std::filesystem::path& home);
    std::optional<std::filesystem::path> directoryURL(std::string_view storedPath) const;
    // Components without empty pieces and ".", each ".." removing the kept piece before it.
    static std::vector<std::string> lexicalComponents(std::string_view path);
    // "/" followed by the lexical components joined with "/".
    static std::string lexicalPath(const std::filesystem::path& path);
    // The path with links resolved through its deepest existing ancestor and the missing components
    // appended; the lexical path when nothing can be resolved.
    static std::string canonicalPath(const std::filesystem::path& path, FileSystem& fileSystem);
    std::string canonicalPath(const std::filesystem::path& path) const;
    // Equal canonical paths (case-sensitive).
    static bool samePath(const std::filesystem::path& a, const std::filesystem::path& b,
                         FileSystem& fileSystem);
    bool samePath(const std::filesystem::path& a, const std::filesystem::path& b) const;
    // Lexical containment; a path is inside itself, "/a/bc" is not inside "/a/b".
    static bool isInside(std::string_view path, std::string_view parent);
    // "~" for the home folder, "~/..." below it, the path unchanged elsewhere.
    static std::string displayPath(const std::filesystem::path& path, const std::filesystem::path& home);

    // Whether the folder may lie on another volume (under "/Volumes" or on a volume of this system):
    // only such folders are probed.
    bool mayBeOnAnotherVolume(const std::filesystem::path& folder) const;
    // Whether something answers at the folder within `timeout`: true at once for folders that are not
    // on another volume; false on time-out. The probe runs on its own thread, one per path at a time
    // (later callers join it), and keeps running after a time-out. The time-out runs on the calling
    // task's executor.
    Task<bool> isReachable(std::filesystem::path folder, Duration timeout = reachabilityTimeout) const;

    // Why the folder cannot take recordings, in Russian, or none when it can: its disk is not
    // connected (nothing is created then), a file is in the way, it cannot be created, or a test file
    // cannot be written into it. Creates a missing folder and writes and removes a test file. Blocks.
    std::optional<std::string> writeProblem(const std::filesystem::path& folder) const;
    std::optional<std::string> writeProblem(const std::filesystem::path& folder,
                                            FileSystem& fileSystem) const;

    // Warnings about a recordings folder.
    static std::vector<RecordingsFolderWarning> warnings(std::string_view path, std::string_view home,
                                                         const VolumeTraits& volume);
    // Flags of the volume of the folder's nearest existing ancestor.
    VolumeTraits volumeTraits(const std::filesystem::path& folder) const;
    // warnings() of the canonical folder and home with the folder's volume flags. Blocks.
    std::vector<RecordingsFolderWarning> warnings(const std::filesystem::path& folder,
                                                  const std::filesystem::path& home) const;

    // The folder for a new recording, decided at once: the current folder when it is canonically the
    // default one (unchecked) or passes writeProblem(), else the default folder with a fallback naming
    // the problem. Blocks as long as the file system does.
    RecordingTarget resolveRecordingTargetNow() const;
    RecordingTarget resolveRecordingTargetNow(FileSystem& fileSystem) const;
    // The same within `timeout`: when the check has not answered by then, the default folder with the
    // fallback reason "папка не отвечает". Never fails. The check runs on its own thread (one per folder
    // at a time; a late answer is dropped); the time-out runs on the calling task's executor.
    Task<RecordingTarget> resolveRecordingTarget(Duration timeout = recordingTargetTimeout) const;

    // Probes and target checks whose thread is still running (also those whose callers timed out).
    std::size_t probesInFlight() const;
    // Blocks until no probe or check thread runs any more, at most `limit`; false when the limit passed
    // first. For shutdown and tests.
    bool waitUntilNoProbes(Duration limit) const;

private:
    std::string folderName_;
    std::filesystem::path supportBase_;
    std::filesystem::path documentsBase_;
    mutable UserDefaults defaults_;
    std::filesystem::path home_;
    FileSystem* fileSystem_;
    VolumeRoots* volumeRoots_;
    std::shared_ptr<detail::ProbeFlights> probes_;
};

} // namespace velnor

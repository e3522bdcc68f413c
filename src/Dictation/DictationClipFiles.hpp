#pragma once

#include "Support/Clock.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velnor {

class Executor;

// Where dictation's clip files live, what they are called, and the housekeeping of clips kept after a
// failed recognition: older than 3 days, or beyond the newest 300 MiB, they go.
class DictationClipFiles {
public:
    static constexpr std::uint64_t kKeptBytesBudget = 314'572'800;
    static constexpr double kKeptAgeSeconds = 259'200;

    // The clip folder: `caches` + "dictation"; in a test host `supportBase` + "dictation-tests-<pid>" +
    // "dictation", so that runs never share or touch the user's clips.
    static std::filesystem::path folder(const std::filesystem::path& caches,
                                        const std::filesystem::path& supportBase, bool runningTests,
                                        long pid);
    // Makes `folder` and its missing parents, private to the user (clips are voice recordings); a
    // failure is ignored, the next file operation reports it. Returns `folder`.
    static std::filesystem::path make(const std::filesystem::path& folder);

    // "clip-" + a new random UUID + ".wav".
    static std::string newClipName();
    // Only such files are ever pruned: "clip-*" with the extension exactly "wav".
    static bool isClipFileName(const std::string& name);

    // One clip file as the folder listing found it.
    struct Listed {
        std::filesystem::path path;
        std::optional<Date> modified; // none when it could not be read
        std::uint64_t bytes = 0;      // 0 when it could not be read
    };
    struct PrunePlan {
        std::vector<std::filesystem::path> remove; // newest first
        std::uint64_t keptBytes = 0;
    };
    // Newest first (stable), keeps clips at most 3 days old while their sizes add up to the budget; the
    // first one beyond it and every older one go. Live clips (recording or waiting for recognition)
    // are never removed and count against the budget; an unreadable date counts as now.
    static PrunePlan planPrune(std::vector<Listed> clips, Date now,
                               const std::set<std::filesystem::path>& live);

    // Lists `directory`, removes what planPrune says and returns how many removals succeeded; logs
    // `dictationClipsPruned` when any did. A folder that cannot be listed gives 0.
    static std::size_t pruneKeptClips(const std::filesystem::path& directory, Date now,
                                      const std::set<std::filesystem::path>& live = {});

    // Prunes the folder `directory()` names once on `utility` with the date of that moment; nothing in a
    // test host. `live` is asked on that queue.
    static void pruneKeptClipsSoon(Executor& utility, bool runningTests,
                                   std::function<std::filesystem::path()> directory,
                                   std::function<std::set<std::filesystem::path>()> live = {});
};

// The folder clips go to, made on every use.
struct DictationClipFolder {
    std::filesystem::path path;
    std::filesystem::path clipsDirectory() const { return DictationClipFiles::make(path); }
};

} // namespace velnor

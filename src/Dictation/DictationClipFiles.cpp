/*
 * Names and locates dictation's clips and deletes those kept too long or beyond the size budget.
 * Pruning has two steps: pruneKeptClips reads names, dates and sizes from disk, and planPrune
 * decides from that list alone, without touching the file system. The planned files are then
 * removed one by one, and a failure on one does not stop the rest. For background use,
 * pruneKeptClipsSoon asks for the folder, the time and the live set only when its task runs.
 */
#include "Dictation/DictationClipFiles.hpp"

#include "Services/Log/VelLog.hpp"
#include "Support/Executor.hpp"
#include "Support/Files.hpp"
#include "Support/Uuid.hpp"

#include <algorithm>
#include <system_error>

namespace velnor {

std::filesystem::path DictationClipFiles::folder(const std::filesystem::path& caches,
                                                 const std::filesystem::path& supportBase, bool runningTests,
                                                 long pid) {
    if (runningTests)
        return supportBase / ("dictation-tests-" + std::to_string(pid)) / "dictation";
    return caches / "dictation";
}

std::filesystem::path DictationClipFiles::make(const std::filesystem::path& folder) {
    try {
        createOwnerOnlyDirectory(folder);
    } catch (const std::exception&) {
    }
    return folder;
}

std::string DictationClipFiles::newClipName() {
    return "clip-" + Uuid::random().toString() + ".wav";
}

// The comparison is case sensitive: clip-1.wav matches, clip-1.WAV does not and is left alone.
bool DictationClipFiles::isClipFileName(const std::string& name) {
    const std::filesystem::path path(name);
    return name.starts_with("clip-") && path.extension() == ".wav";
}

DictationClipFiles::PrunePlan DictationClipFiles::planPrune(std::vector<Listed> clips, Date now,
                                                            const std::set<std::filesystem::path>& live) {
    // An unreadable date is no evidence of age: such a clip is treated as just written.
    std::stable_sort(clips.begin(), clips.end(), [now](const Listed& a, const Listed& b) {
        return a.modified.value_or(now) > b.modified.value_or(now);
    });
    PrunePlan plan;
    // Once set, this stays set. With 200 MiB kept, a 150 MiB clip goes, and so does an older 1 MiB
    // clip that would still have fitted.
    bool overBudget = false;
    for (const Listed& clip : clips) {
        const std::uint64_t sum = plan.keptBytes + clip.bytes;
        // A live clip is counted without a budget test, so it may itself push the total past the
        // budget; the next clip that is not live then trips the flag.
        if (live.contains(clip.path)) {
            plan.keptBytes = sum;
            continue;
        }
        if (sum > kKeptBytesBudget)
            overBudget = true;
        // A date in the future gives a negative age, which cannot exceed the limit.
        const double age = toSeconds(now - clip.modified.value_or(now));
        if (overBudget || age > kKeptAgeSeconds)
            plan.remove.push_back(clip.path);
        else
            plan.keptBytes = sum;
    }
    return plan;
}

std::size_t DictationClipFiles::pruneKeptClips(const std::filesystem::path& directory, Date now,
                                               const std::set<std::filesystem::path>& live) {
    std::vector<Listed> clips;
    std::error_code error;
    std::filesystem::directory_iterator it(directory, error);
    if (error)
        return 0;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error)
            return 0;
        const std::filesystem::path path = it->path();
        if (!isClipFileName(path.filename().string()))
            continue;
        Listed clip{path, std::nullopt, 0};
        // Date and size have separate error codes, so failing to read one does not discard the
        // other.
        std::error_code dateError;
        const auto written = std::filesystem::last_write_time(path, dateError);
        if (!dateError)
            clip.modified =
                std::chrono::time_point_cast<Date::duration>(std::chrono::file_clock::to_sys(written));
        std::error_code sizeError;
        const auto size = std::filesystem::file_size(path, sizeError);
        if (!sizeError)
            clip.bytes = size;
        clips.push_back(std::move(clip));
    }
    const PrunePlan plan = planPrune(std::move(clips), now, live);
    std::size_t removed = 0;
    for (const auto& path : plan.remove) {
        std::error_code removeError;
        // Removing a file that has already gone returns false without an error, so the count
        // covers only files this call deleted.
        if (std::filesystem::remove(path, removeError) && !removeError)
            ++removed;
    }
    if (removed > 0)
        VelLog::info(VelLog::Category::system, "dictationClipsPruned",
                     {{"removed", std::to_string(removed)}, {"keptBytes", std::to_string(plan.keptBytes)}});
    return removed;
}

void DictationClipFiles::pruneKeptClipsSoon(Executor& utility, bool runningTests,
                                            std::function<std::filesystem::path()> directory,
                                            std::function<std::set<std::filesystem::path>()> live) {
    if (runningTests)
        return;
    // The executor is captured by reference and must outlive the queued task, while the two
    // callbacks are moved into it.
    utility.post([&utility, directory = std::move(directory), live = std::move(live)] {
        pruneKeptClips(directory(), utility.clock().now(), live ? live() : std::set<std::filesystem::path>{});
    });
}

} // namespace velnor

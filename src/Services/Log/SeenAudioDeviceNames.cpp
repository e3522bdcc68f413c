/*
 * Merges device names into a bounded JSON list on disk and reads that list back. No list is
 * cached: record and all both load the file afresh under the lock. record trims its input before
 * locking, then filters it against the stored names, appends what is new and replaces the file.
 */
#include "Services/Log/SeenAudioDeviceNames.hpp"

#include "Support/Files.hpp"
#include "Support/Json.hpp"
#include "Support/SharedInstance.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

namespace velnor {

namespace {

// 200 short names take a few kilobytes; a much larger file is not ours and reads as empty.
constexpr std::size_t kMaxFileBytes = 1024 * 1024;

} // namespace

SeenAudioDeviceNames::SeenAudioDeviceNames(const std::filesystem::path& directory)
    : url_(directory / fileName) {
    try {
        createDirectories(directory, 0700);
    } catch (...) {
    }
}

SeenAudioDeviceNames& SeenAudioDeviceNames::shared() {
    return SharedInstance<SeenAudioDeviceNames>::get();
}

void SeenAudioDeviceNames::record(const std::vector<std::string>& names) {
    std::vector<std::string> trimmedNames;
    trimmedNames.reserve(names.size());
    for (const std::string& name : names) {
        std::string trimmed = text::trimmed(name);
        if (!trimmed.empty())
            trimmedNames.push_back(std::move(trimmed));
    }
    if (trimmedNames.empty())
        return;

    // Held until the file is replaced: if two threads loaded the same list, the later write would
    // drop the names the earlier one added.
    std::lock_guard lock(lock_);
    std::vector<std::string> stored = load();
    const std::unordered_set<std::string> known(stored.begin(), stored.end());
    std::vector<std::string> fresh;
    for (std::string& name : trimmedNames)
        if (!known.contains(name))
            fresh.push_back(std::move(name));
    if (fresh.empty())
        return;
    // std::string compares bytes as unsigned, so UTF-8 sorts in code-point order.
    std::sort(fresh.begin(), fresh.end());
    // unique removes only neighbouring duplicates, so it needs the sort; the filter above does not
    // catch a name repeated within one call.
    fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());

    stored.insert(stored.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    // With 199 stored and 3 fresh names the size is 202, so the first 2 go.
    if (stored.size() > maxNames)
        stored.erase(stored.begin(), stored.end() - static_cast<std::ptrdiff_t>(maxNames));
    try {
        atomicReplace(url_, json::encodeJson(json::encode(stored)));
    } catch (...) {
        // The old file stays; the names are offered again next time.
    }
}

std::vector<std::string> SeenAudioDeviceNames::all() const {
    std::lock_guard lock(lock_);
    return load();
}

// The caller must already hold lock_, which is not recursive and so cannot be taken again here.
std::vector<std::string> SeenAudioDeviceNames::load() const {
    try {
        return json::decode<std::vector<std::string>>(json::parseJson(readFile(url_, kMaxFileBytes)));
    } catch (...) {
        return {};
    }
}

} // namespace velnor

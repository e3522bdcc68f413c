/*
 * Keeps named event counts per local day and application version in one JSON file, so they survive
 * a restart. Each public operation takes the lock and reads the whole file; those that change
 * something write it back whole, and nothing is cached in between. Entries are keyed by day text,
 * with the version behind a bar when there is one. A day is counted into until it is over, then
 * listed as completed, and removed by the caller once dealt with; days that grow too old are
 * pruned.
 */
#include "Diagnostics/DailyCounterStore.hpp"

#include "Diagnostics/DiagnosticsStoreFiles.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

namespace velnor {

namespace files = diagnostics_files;

namespace {

// Adds the zone's offset at that very moment, so daylight saving is respected, then rounds down to
// the day. At an offset of +3600, 23:30 UTC becomes 00:30 and counts for the next day.
std::chrono::sys_days localDay(Date date, const TimeZone& zone) {
    const auto local = date + std::chrono::seconds(zone.secondsFromGmt(date));
    return std::chrono::floor<std::chrono::days>(local);
}

std::string format(std::chrono::sys_days day) {
    const std::chrono::year_month_day ymd(day);
    char text[32];
    // The zero padding makes text order equal date order, which prune() and completedDays() rely
    // on when they compare days as strings.
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return text;
}

} // namespace

DailyCounterStore::DailyCounterStore(const std::filesystem::path& directory, TimeZone zone)
    : url_(directory / fileName)
    , zone_(std::move(zone)) {
    files::createFolder(directory);
}

std::string DailyCounterStore::dayKey(Date date) const {
    return format(localDay(date, zone_));
}

std::string DailyCounterStore::storageKey(const std::string& day, const std::optional<std::string>& version) {
    // An empty version and a missing one share the plain day as key, so their counts are added
    // together.
    if (!version || version->empty())
        return day;
    return day + "|" + *version;
}

std::pair<std::string, std::optional<std::string>> DailyCounterStore::split(const std::string& key) {
    // Only the first bar separates, so a version containing bars itself comes back whole.
    const auto bar = key.find('|');
    if (bar == std::string::npos)
        return {key, std::nullopt};
    return {key.substr(0, bar), key.substr(bar + 1)};
}

DailyCounterStore::Map DailyCounterStore::load() const {
    const auto text = files::read(url_);
    if (!text)
        return {};
    // Parsing without exceptions yields a discarded value for broken text, which is not an object
    // and so reads as an empty store.
    const nlohmann::json object = nlohmann::json::parse(*text, nullptr, false);
    if (!object.is_object())
        return {};
    Map map;
    for (const auto& [key, counts] : object.items()) {
        if (!counts.is_object())
            return {};
        Counters& counters = map[key];
        for (const auto& [name, value] : counts.items()) {
            // One value that is not an integer, or is too large for a signed 64-bit number, makes
            // the whole file read as empty. The range test comes first because the conversion
            // would otherwise wrap to a negative count.
            if (!value.is_number_integer() ||
                (value.is_number_unsigned() &&
                 value.get<std::uint64_t>() >
                     static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
                return {};
            counters[name] = value.get<std::int64_t>();
        }
    }
    return map;
}

void DailyCounterStore::save(const Map& map) const {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, counters] : map) {
        nlohmann::json counts = nlohmann::json::object();
        for (const auto& [name, value] : counters)
            counts[name] = value;
        object[key] = std::move(counts);
    }
    // Invalid UTF-8 in a name or version is written as a replacement character; the default
    // handler would throw.
    files::write(url_, object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void DailyCounterStore::prune(Map& map, Date now) const {
    const std::string oldest = format(localDay(now, zone_) - std::chrono::days(keptDays));
    // The day exactly keptDays ago is still kept; only earlier ones go.
    std::erase_if(map, [&](const auto& member) { return split(member.first).first < oldest; });
}

void DailyCounterStore::increment(const std::string& name, std::int64_t amount, Date now,
                                  const std::optional<std::string>& version) {
    // Held from load to save, so two increments cannot read the same count and lose one. The
    // helpers load(), prune() and save() take no lock themselves.
    std::lock_guard guard(lock_);
    Map map = load();
    // A new day or name starts at zero, so the first increment needs no special case.
    map[storageKey(dayKey(now), version)][name] += amount;
    prune(map, now);
    save(map);
}

std::vector<DailyCounterStore::Day> DailyCounterStore::completedDays(Date now) const {
    std::lock_guard guard(lock_);
    const std::string today = dayKey(now);
    Map map = load();
    // Prunes only the copy in memory; the file itself shrinks at the next increment.
    prune(map, now);
    std::vector<Day> days;
    for (const auto& [key, counters] : map) {
        auto [day, version] = split(key);
        // Today is left out because it can still grow.
        if (day < today)
            days.push_back({std::move(day), std::move(version), counters});
    }
    // Oldest day first, so a caller that takes only the first few sends the oldest. Within a day,
    // counts without a version come first.
    std::stable_sort(days.begin(), days.end(), [](const Day& a, const Day& b) {
        if (a.day != b.day)
            return a.day < b.day;
        return a.version.value_or("") < b.version.value_or("");
    });
    return days;
}

DailyCounterStore::Counters DailyCounterStore::counters(const std::string& day,
                                                        const std::optional<std::string>& version) const {
    std::lock_guard guard(lock_);
    const Map map = load();
    const auto found = map.find(storageKey(day, version));
    // An unknown day gives an empty map, which is how the drain notices that the store was
    // emptied.
    return found == map.end() ? Counters{} : found->second;
}

void DailyCounterStore::remove(const std::string& day, const std::optional<std::string>& version) {
    std::lock_guard guard(lock_);
    Map map = load();
    map.erase(storageKey(day, version));
    save(map);
}

void DailyCounterStore::removeAll() {
    std::lock_guard guard(lock_);
    // Writes an empty object rather than deleting the file.
    save({});
}

} // namespace velnor

/*
 * Limits repeated failure reports with a dictionary of report keys and dates in the user defaults.
 * Each call loads the dictionary afresh, and record() writes it back whole, so nothing is cached
 * between calls.
 */
#include "Updates/UpdateReportLimiter.hpp"

#include <algorithm>
#include <map>
#include <vector>

namespace velnor {

namespace {

// A value that is not a dictionary of dates reads as empty.
std::map<std::string, Date> load(const UserDefaults& defaults) {
    std::map<std::string, Date> entries;
    const auto stored = defaults.dictionaryForKey(std::string(UpdateReportLimiter::key));
    if (!stored)
        return entries;
    for (const auto& [name, value] : *stored) {
        // One value that is not a date discards the whole dictionary, and the next record()
        // overwrites it.
        const auto date = value.dateValue();
        if (!date)
            return {};
        entries[name] = *date;
    }
    return entries;
}

} // namespace

bool UpdateReportLimiter::mayReport(const std::string& reportKey, Date now,
                                    std::optional<double> window) const {
    const auto entries = load(defaults_);
    const auto found = entries.find(reportKey);
    if (found == entries.end())
        return true;
    if (!window)
        return false;
    // The boundary counts as passed: with a window of 3600, a report made at 10:00 allows the next
    // at exactly 11:00.
    return *window <= toSeconds(now - found->second);
}

void UpdateReportLimiter::record(const std::string& reportKey, Date now) {
    auto entries = load(defaults_);
    entries[reportKey] = now;
    if (entries.size() > maxEntries) {
        std::vector<std::pair<std::string, Date>> byAge(entries.begin(), entries.end());
        // Entries with equal dates stay in key order, so the smaller key is dropped first. With 41
        // entries one is erased, which can be the new one if its date is the oldest.
        std::stable_sort(byAge.begin(), byAge.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
        for (std::size_t i = 0; i < byAge.size() - maxEntries; ++i)
            entries.erase(byAge[i].first);
    }
    DefaultsValue::Dictionary stored;
    for (const auto& [name, date] : entries)
        stored.emplace(name, DefaultsValue(date));
    defaults_.set(std::string(key), DefaultsValue(std::move(stored)));
}

// The entry is written before this returns, so a send that fails afterwards still counts as
// reported.
bool UpdateReportLimiter::shouldReport(const std::string& reportKey, Date now, std::optional<double> window) {
    if (!mayReport(reportKey, now, window))
        return false;
    record(reportKey, now);
    return true;
}

} // namespace velnor

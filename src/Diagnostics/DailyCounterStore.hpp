#pragma once

#include "Support/Clock.hpp"
#include "Support/Dates.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velnor {

// Daily usage and error tallies, per local day and application version, in "daily-counters.json":
// {"2025-03-14|1.4.0 (27)": {"dictations": 12}}. Days are local days of the given time zone; the store
// keeps today and the 14 days before it. Each operation re-reads the file under the store's own lock;
// an unreadable file is empty and a failed write is lost silently.
class DailyCounterStore {
public:
    using Counters = std::map<std::string, std::int64_t>;

    struct Day {
        std::string day;
        std::optional<std::string> version;
        Counters counters;
        friend bool operator==(const Day&, const Day&) = default;
    };

    static constexpr std::string_view fileName = "daily-counters.json";
    static constexpr int keptDays = 14;

    // Creates `directory` (a failure is ignored).
    DailyCounterStore(const std::filesystem::path& directory, TimeZone zone);

    const std::filesystem::path& url() const { return url_; }

    void increment(const std::string& name, std::int64_t amount, Date now,
                   const std::optional<std::string>& version);
    // The days before today, by day then version (no version first).
    std::vector<Day> completedDays(Date now) const;
    Counters counters(const std::string& day, const std::optional<std::string>& version) const;
    void remove(const std::string& day, const std::optional<std::string>& version);
    void removeAll();

    // "YYYY-MM-DD" of the local day of `date`.
    std::string dayKey(Date date) const;

private:
    using Map = std::map<std::string, Counters>;

    static std::string storageKey(const std::string& day, const std::optional<std::string>& version);
    static std::pair<std::string, std::optional<std::string>> split(const std::string& key);
    Map load() const;
    void save(const Map& map) const;
    void prune(Map& map, Date now) const;

    std::filesystem::path url_;
    TimeZone zone_;
    mutable std::mutex lock_;
};

} // namespace velnor

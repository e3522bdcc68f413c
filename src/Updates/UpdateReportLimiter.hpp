#pragma once

#include "Support/Clock.hpp"
#include "Support/UserDefaults.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velnor {

// Remembers, under "updates.reported", which update failures went to the server and when, so the same
// one is not reported again. Keeps the 40 newest entries. Main queue only (read-modify-write, no lock).
class UpdateReportLimiter {
public:
    static constexpr std::string_view key = "updates.reported";
    static constexpr std::size_t maxEntries = 40;

    explicit UpdateReportLimiter(UserDefaults defaults)
        : defaults_(std::move(defaults)) {}

    // Whether a report for `reportKey` may go out now: never again without a window, else once the
    // window has passed since the last one. Reads only.
    bool mayReport(const std::string& reportKey, Date now, std::optional<double> window) const;
    // Records a report made now, dropping the oldest entries beyond 40.
    void record(const std::string& reportKey, Date now);
    // mayReport, and when it may, record.
    bool shouldReport(const std::string& reportKey, Date now, std::optional<double> window);

private:
    UserDefaults defaults_;
};

} // namespace velnor

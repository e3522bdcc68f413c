#pragma once

#include "Support/Clock.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace velnor {

// At most one report per key (an error code) a day, remembered in "error-throttle.json" as the moment
// of the last admitted report. A moment later than now (the clock was set back) does not refuse. An
// unreadable file admits; a failed write is lost silently.
class ErrorReportThrottle {
public:
    static constexpr std::string_view fileName = "error-throttle.json";
    static constexpr Duration interval = std::chrono::seconds(86'400);

    // Creates `directory` (a failure is ignored).
    explicit ErrorReportThrottle(const std::filesystem::path& directory);

    const std::filesystem::path& url() const { return url_; }

    // True, and now remembered, unless a report of `key` was admitted less than a day ago.
    bool admit(const std::string& key, Date now);
    void reset();

private:
    std::map<std::string, Date> load() const;
    void save(const std::map<std::string, Date>& stamps) const;

    std::filesystem::path url_;
    mutable std::mutex lock_;
};

} // namespace velnor

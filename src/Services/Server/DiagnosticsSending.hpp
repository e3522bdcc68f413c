#pragma once

#include "Support/Task.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velnor {

// The server's answer to a diagnostics report.
struct DiagnosticsResponse {
    std::string status;        // "status"
    std::int64_t reportId = 0; // "report_id"

    bool operator==(const DiagnosticsResponse&) const = default;
};

// Sends one diagnostics report to the server. The server client fulfils it; crash and error reporting
// and the update machinery hold the client only through this.
class DiagnosticsSending {
public:
    virtual ~DiagnosticsSending() = default;

    // `log` is an excerpt the caller has already gzip-compressed; `appVersion` is the version the
    // report is about (the client's own when none). Throws the server client's errors.
    virtual Task<DiagnosticsResponse> sendDiagnostics(std::string kind, std::string event,
                                                      std::optional<std::string> message,
                                                      std::optional<std::string> context,
                                                      std::optional<std::vector<std::uint8_t>> log,
                                                      std::optional<std::string> appVersion) = 0;
};

// Sends the daily usage counters; answers the status text of the server's answer.
class DailySummarySending {
public:
    virtual ~DailySummarySending() = default;

    virtual Task<std::string> sendDailySummary(std::string day, std::map<std::string, std::int64_t> counters,
                                               std::optional<std::string> appVersion) = 0;
};

} // namespace velnor

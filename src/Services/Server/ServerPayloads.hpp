#pragma once

// Bodies and answers of the server client's upload, report, poll, my-transcripts and support calls.
// Answers decode strictly (unknown keys ignored, null as absent, a missing required key or a wrong type
// fails); bodies encode with the keys given beside each field.

#include "Services/Server/DiagnosticsSending.hpp"
#include "Support/Error.hpp"
#include "Support/Json.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace velnor {

// The answer to an audio upload.
struct AudioUploadResponse {
    std::int64_t transcriptId = 0; // "transcript_id"
    std::string status;            // "status"

    static AudioUploadResponse fromJson(const Json& value);
    friend bool operator==(const AudioUploadResponse&, const AudioUploadResponse&) = default;
};

// DiagnosticsResponse ("status", "report_id") is declared with DiagnosticsSending.
DiagnosticsResponse fromJson(const Json& value, std::type_identity<DiagnosticsResponse>);

// The answer to a daily summary.
struct DailySummaryAnswer {
    std::string status; // "status"

    static DailySummaryAnswer fromJson(const Json& value);
    friend bool operator==(const DailySummaryAnswer&, const DailySummaryAnswer&) = default;
};

// The daily summary's body.
struct DailySummaryBody {
    std::string day;                              // "day"
    std::map<std::string, std::int64_t> counters; // "counters"

    Json toJson() const;
    friend bool operator==(const DailySummaryBody&, const DailySummaryBody&) = default;
};

// The server answered a diagnostics report with 429; `retryAfter` is the wait it asked for, in seconds.
class DiagnosticsRateLimited : public Error {
public:
    explicit DiagnosticsRateLimited(std::optional<double> retryAfter);

    const std::optional<double>& retryAfter() const noexcept { return retryAfter_; }

private:
    std::optional<double> retryAfter_;
};

// One JSON scalar of a poll task's payload.
struct PollTaskValue {
    struct Null {
        friend bool operator==(Null, Null) = default;
    };
    using Value = std::variant<std::int64_t, std::string, bool, double, Null>;

    Value value = Null{};

    // The integer of an int value; none for every other case (an integral double or a numeric text
    // included).
    std::optional<std::int64_t> intValue() const;
    // The text of a string value; none otherwise.
    std::optional<std::string> stringValue() const;

    // null, then integer, Bool, other number, text; an object or array is a dataCorrupted
    // DecodingError "Unsupported PollTask payload value type".
    static PollTaskValue fromJson(const Json& value);
    friend bool operator==(const PollTaskValue&, const PollTaskValue&) = default;
};

struct PollTask {
    std::int64_t id = 0;                                         // "id", required
    std::string type;                                            // "type", required
    std::optional<std::map<std::string, PollTaskValue>> payload; // "payload"

    static PollTask fromJson(const Json& value);
    friend bool operator==(const PollTask&, const PollTask&) = default;
};

struct PollResponse {
    std::vector<PollTask> tasks;    // "tasks", required
    std::int64_t configVersion = 0; // "config_version", required
    bool serverAsrEnabled = false;  // "server_asr_enabled"
    bool diagnosticsEnabled = true; // "diagnostics_enabled"

    static PollResponse fromJson(const Json& value);
    friend bool operator==(const PollResponse&, const PollResponse&) = default;
};

struct MyTranscript {
    std::int64_t id = 0;                         // "id", required
    std::optional<std::string> title;            // "title"
    std::string startedAt;                       // "started_at", required (ISO 8601 text)
    std::string updatedAt;                       // "updated_at", required (ISO 8601 text)
    std::optional<std::int64_t> durationSeconds; // "duration_seconds"

    static MyTranscript fromJson(const Json& value);
    friend bool operator==(const MyTranscript&, const MyTranscript&) = default;
};

struct MyTranscriptsPage {
    std::vector<MyTranscript> items; // "items", required
    bool hasMore = false;            // "has_more"

    static MyTranscriptsPage fromJson(const Json& value);
    friend bool operator==(const MyTranscriptsPage&, const MyTranscriptsPage&) = default;
};

struct SupportTicketRequest {
    std::string message;    // "message"
    std::string appVersion; // "app_version"
    std::string platform;   // "platform"

    Json toJson() const;
    friend bool operator==(const SupportTicketRequest&, const SupportTicketRequest&) = default;
};

struct SupportTicketResponse {
    std::string status; // "status", required

    static SupportTicketResponse fromJson(const Json& value);
    friend bool operator==(const SupportTicketResponse&, const SupportTicketResponse&) = default;
};

} // namespace velnor

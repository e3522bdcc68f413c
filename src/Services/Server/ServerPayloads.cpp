/*
 * Reads the server's JSON answers into plain structs and builds the JSON of some request bodies.
 * The json helpers mark each member as required, optional or defaulted, and a DecodingError raised
 * by one of them leaves the reader at once. The poll answer is the layered case: PollResponse
 * reads each PollTask, whose payload is a map of PollTaskValue. An error from the lower layers
 * travels up to PollResponse, which looks at its coding path to choose between dropping one task
 * and failing the whole answer.
 */
#include "Services/Server/ServerPayloads.hpp"

#include "Services/Log/VelLog.hpp"

#include <nlohmann/json.hpp>

namespace velnor {

AudioUploadResponse AudioUploadResponse::fromJson(const Json& value) {
    AudioUploadResponse response;
    response.transcriptId = json::required<std::int64_t>(value, "transcript_id");
    response.status = json::required<std::string>(value, "status");
    return response;
}

// A free function, unlike the static members around it. The type_identity parameter carries no
// data; it names the wanted type, since C++ cannot choose an overload by its return type.
DiagnosticsResponse fromJson(const Json& value, std::type_identity<DiagnosticsResponse>) {
    DiagnosticsResponse response;
    response.status = json::required<std::string>(value, "status");
    response.reportId = json::required<std::int64_t>(value, "report_id");
    return response;
}

DailySummaryAnswer DailySummaryAnswer::fromJson(const Json& value) {
    return DailySummaryAnswer{json::required<std::string>(value, "status")};
}

Json DailySummaryBody::toJson() const {
    Json object = Json::object();
    object["day"] = day;
    object["counters"] = json::encode(counters);
    return object;
}

// sendDiagnostics throws this on a 429. The wait is empty when Retry-After was missing or not in
// the plain number form that retryAfterSeconds accepts.
DiagnosticsRateLimited::DiagnosticsRateLimited(std::optional<double> retryAfter)
    : Error("Сервер временно не принимает отчёты", "Velnor.ServerClient.DiagnosticsRateLimited", 1, nullptr,
            "DiagnosticsRateLimited")
    , retryAfter_(retryAfter) {}

// Gives none for every other alternative, with no conversion: a payload value of 5.5 is held as a
// double and has no int value.
std::optional<std::int64_t> PollTaskValue::intValue() const {
    if (const auto* number = std::get_if<std::int64_t>(&value))
        return *number;
    return std::nullopt;
}

// Numbers are not turned into text: the string "7" is returned, the number 7 gives none.
std::optional<std::string> PollTaskValue::stringValue() const {
    if (const auto* text = std::get_if<std::string>(&value))
        return *text;
    return std::nullopt;
}

PollTaskValue PollTaskValue::fromJson(const Json& value) {
    if (value.is_null())
        return PollTaskValue{Null{}};
    if (value.is_number()) {
        // An integral number is an int even when written "5.0", as the platform's decoder reads it.
        try {
            return PollTaskValue{json::decode<std::int64_t>(value)};
        } catch (const DecodingError&) {
            // Reached when the number does not fit an int64 exactly, as with 5.5. If the double
            // read fails too, its error goes to the caller.
            return PollTaskValue{json::decode<double>(value)};
        }
    }
    if (value.is_boolean())
        return PollTaskValue{value.get<bool>()};
    if (value.is_string())
        return PollTaskValue{value.get<std::string>()};
    // Arrays and objects end here. Inside a poll task this makes the payload unreadable, so
    // PollResponse drops that task.
    throw DecodingError::corrupted("Unsupported PollTask payload value type");
}

PollTask PollTask::fromJson(const Json& value) {
    PollTask task;
    // The id and type are read before the payload, so a task with both a bad id and a bad payload
    // reports the id, and PollResponse fails the answer instead of dropping the task.
    task.id = json::required<std::int64_t>(value, "id");
    task.type = json::required<std::string>(value, "type");
    task.payload = json::optional<std::map<std::string, PollTaskValue>>(value, "payload");
    return task;
}

namespace {

// Text of a task's member for the log, when it has one of the expected kind.
std::string describeMember(const Json& task, std::string_view key) {
    if (!task.is_object())
        return "?";
    const auto member = task.find(key);
    if (member == task.end())
        return "?";
    if (member->is_string())
        return member->get<std::string>();
    // A number written with a fraction, such as 5.0, is not an integer to this test and is logged
    // as "?".
    if (member->is_number_integer())
        return member->dump();
    return "?";
}

} // namespace

PollResponse PollResponse::fromJson(const Json& value) {
    PollResponse response;
    // The tasks one by one: a task whose payload the client cannot read is dropped with a warning, so
    // the switches and the other tasks still arrive. A task without its id or type fails the answer.
    const auto& tasks = json::required(value, "tasks", [](const Json& list) -> const Json& {
        if (!list.is_array())
            json::decode<std::vector<Json>>(list); // the decoder's typeMismatch
        // The lambda spells out its reference return type because a deduced one would return a
        // copy of the list.
        return list;
    });
    for (std::size_t index = 0; index < tasks.size(); ++index) {
        const Json& element = tasks[index];
        try {
            response.tasks.push_back(PollTask::fromJson(element));
        } catch (const DecodingError& error) {
            // The path is relative to the task here, so its first step tells which member failed,
            // however deep inside the payload the error arose. An empty path counts as a failure
            // of the task itself.
            const bool payloadFailed = !error.codingPath().empty() && error.codingPath().front() == "payload";
            // The steps are added from the inside out: a bad id in the third task ends with a path
            // through tasks, [2] and id.
            if (!payloadFailed)
                throw error.nestedIn("[" + std::to_string(index) + "]").nestedIn("tasks");
            VelLog::warn(VelLog::Category::poll, "pollTaskDropped",
                         {{"taskId", describeMember(element, "id")},
                          {"type", describeMember(element, "type")},
                          {"path", error.pathText()},
                          {"error", error.detail()}});
        }
    }
    // Read after the tasks, so warnings about dropped tasks may already be logged when a missing
    // version fails the answer.
    response.configVersion = json::required<std::int64_t>(value, "config_version");
    // The two switches default in opposite ways when the server leaves them out: recognition on
    // the server is off, diagnostics are on.
    response.serverAsrEnabled = json::defaulted<bool>(value, "server_asr_enabled", false);
    response.diagnosticsEnabled = json::defaulted<bool>(value, "diagnostics_enabled", true);
    return response;
}

MyTranscript MyTranscript::fromJson(const Json& value) {
    MyTranscript transcript;
    transcript.id = json::required<std::int64_t>(value, "id");
    transcript.title = json::optional<std::string>(value, "title");
    // Both times stay as the server's text; no date is parsed here, so a malformed one does not
    // fail the page.
    transcript.startedAt = json::required<std::string>(value, "started_at");
    transcript.updatedAt = json::required<std::string>(value, "updated_at");
    transcript.durationSeconds = json::optional<std::int64_t>(value, "duration_seconds");
    return transcript;
}

MyTranscriptsPage MyTranscriptsPage::fromJson(const Json& value) {
    MyTranscriptsPage page;
    // Nothing here catches a bad item, so one unreadable transcript fails the whole page, unlike a
    // poll task with a bad payload.
    page.items = json::required<std::vector<MyTranscript>>(value, "items");
    page.hasMore = json::defaulted<bool>(value, "has_more", false);
    return page;
}

Json SupportTicketRequest::toJson() const {
    Json object = Json::object();
    // encodeInOrder looks these three keys up by name with at(), which throws on a missing key, so
    // a key renamed or added here must be changed there too.
    object["message"] = message;
    object["app_version"] = appVersion;
    object["platform"] = platform;
    return object;
}

SupportTicketResponse SupportTicketResponse::fromJson(const Json& value) {
    // sendSupportTicket discards the value but relies on this read throwing when the status is
    // missing.
    return SupportTicketResponse{json::required<std::string>(value, "status")};
}

} // namespace velnor

/*
 * Converts a meeting to JSON and back under the same six keys, leaving the form of the nested
 * values to the shared JSON helpers.
 */
#include "Models/Meeting.hpp"

#include <nlohmann/json.hpp>

namespace velnor {

Json Meeting::toJson() const {
    Json object = Json::object();
    object["id"] = json::encode(id);
    object["date"] = json::encode(date);
    object["duration"] = duration;
    json::putOptional(object, "audioURL", audioURL);
    json::putOptional(object, "transcript", transcript);
    json::putOptional(object, "slug", slug);
    return object;
}

// The local object is returned only after every required key has decoded; a throw on the way
// discards it, so no half-filled meeting gets out.
Meeting Meeting::fromJson(const Json& value) {
    Meeting meeting;
    meeting.id = json::required<Uuid>(value, "id");
    meeting.date = json::required<Date>(value, "date");
    meeting.duration = json::required<double>(value, "duration");
    meeting.audioURL = json::optional<FileURL>(value, "audioURL");
    meeting.transcript = json::optional<Transcript>(value, "transcript");
    meeting.slug = json::optional<std::string>(value, "slug");
    return meeting;
}

} // namespace velnor

#include "Services/MyTranscripts/MyTranscriptRecord.hpp"

#include <nlohmann/json.hpp>

namespace velnor {

std::string_view toString(MyTranscriptRecord::State state) {
    return state == MyTranscriptRecord::State::downloaded ? "downloaded" : "deletedByUser";
}

std::optional<MyTranscriptRecord::State> myTranscriptStateFromString(std::string_view text) {
    if (text == "downloaded")
        return MyTranscriptRecord::State::downloaded;
    if (text == "deletedByUser")
        return MyTranscriptRecord::State::deletedByUser;
    return std::nullopt;
}

MyTranscriptRecord MyTranscriptRecord::fromJson(const Json& value) {
    MyTranscriptRecord record;
    record.id = json::required<std::int64_t>(value, "id");
    record.fileName = json::required<std::string>(value, "fileName");
    record.folderPath = json::required<std::string>(value, "folderPath");
    record.title = json::required<std::string>(value, "title");
    record.startedAt = json::required<Date>(value, "startedAt");
    record.updatedAt = json::required<Date>(value, "updatedAt");
    record.downloadedAt = json::required<Date>(value, "downloadedAt");
    record.state = json::required(value, "state", json::parsedString(myTranscriptStateFromString, "State"));
    return record;
}

Json MyTranscriptRecord::toJson() const {
    Json object = Json::object();
    object["id"] = json::encode(id);
    object["fileName"] = json::encode(fileName);
    object["folderPath"] = json::encode(folderPath);
    object["title"] = json::encode(title);
    object["startedAt"] = json::encode(startedAt);
    object["updatedAt"] = json::encode(updatedAt);
    object["downloadedAt"] = json::encode(downloadedAt);
    object["state"] = json::encode(std::string(toString(state)));
    return object;
}

} // namespace velnor

/*
 * Turns a ledger record into JSON and back: fromJson reads a tree, while toJson and writeJson
 * produce the same object as a tree or directly as text. The state passes through toString and
 * myTranscriptStateFromString, which must stay inverse to each other. A new field needs a line in
 * all three conversions, or the two outputs part ways.
 */
#include "Services/MyTranscripts/MyTranscriptRecord.hpp"

#include "Services/Storage/JsonTextWriter.hpp"

#include <nlohmann/json.hpp>

namespace velnor {

std::string_view toString(MyTranscriptRecord::State state) {
    // Anything but downloaded comes out as deletedByUser, so a third state would need its own text
    // here.
    return state == MyTranscriptRecord::State::downloaded ? "downloaded" : "deletedByUser";
}

// An exact, case-sensitive match; "Downloaded" gives nullopt, so an unknown state is not silently
// taken for one of the two.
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

void MyTranscriptRecord::writeJson(JsonTextWriter& writer) const {
    // In toJson's key order, so both give the same bytes.
    writer.beginObject();
    // Keys stand in alphabetical order, unlike the assignments in toJson; a new key belongs at its
    // sorted place.
    writer.key("downloadedAt");
    writer.date(downloadedAt);
    writer.key("fileName");
    writer.string(fileName);
    writer.key("folderPath");
    writer.string(folderPath);
    writer.key("id");
    writer.integer(id);
    writer.key("startedAt");
    writer.date(startedAt);
    writer.key("state");
    writer.string(toString(state));
    writer.key("title");
    writer.string(title);
    writer.key("updatedAt");
    writer.date(updatedAt);
    writer.endObject();
}

} // namespace velnor

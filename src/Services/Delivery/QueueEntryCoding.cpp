/*
 * Reads and writes the parts that queue entries have in common, on JSON elements the caller owns.
 * Reading is lenient about absent values and strict about wrong types, and it moves large values
 * out of the element instead of copying them. Keys not recognised are set aside on reading and
 * handed back to the writer, so they survive a round trip.
 */
#include "Services/Delivery/QueueEntryCoding.hpp"

#include "Services/Storage/JsonTextWriter.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace velnor::queueentry {

const Date distantPast = json::dateFromReferenceSeconds(-6342969600.0); // 1800-01-01T00:00:00Z

// The check accepts any value that is present and not null, so the lookup after it can't miss. The
// reference is mutable so that the caller can move from it.
Json& requiredMember(Json& object, std::string_view key) {
    // The same errors, with the same paths, as every other required key.
    json::required(object, key, [](const Json&) { return true; });
    return object.find(key).value();
}

Date date(const Json& object, std::string_view key, Date fallback) {
    const std::optional<Date> value = json::optional<Date>(object, key);
    if (!value)
        return fallback;
    // Only a stored date is raised to the lower bound; the fallback is returned as given.
    return std::max(*value, distantPast);
}

std::shared_ptr<const Json> takeUnknownKeys(Json& object, std::initializer_list<std::string_view> known) {
    // The known keys must not repeat: with "a" listed twice, an object holding "a" and "b" would
    // count 2 of 2 and "b" would be lost.
    std::size_t present = 0;
    for (const std::string_view key : known)
        present += object.contains(key) ? 1 : 0;
    if (object.size() == present)
        return nullptr;
    auto unknown = std::make_shared<Json>(Json::object());
    // Unknown values are moved out while their keys stay behind; known members are untouched and
    // can still be read afterwards.
    for (auto it = object.begin(); it != object.end(); ++it)
        if (std::find(known.begin(), known.end(), std::string_view(it.key())) == known.end())
            (*unknown)[it.key()] = std::move(it.value());
    return unknown;
}

void writeUnknownKeys(JsonTextWriter& writer, const std::shared_ptr<const Json>& unknownKeys) {
    if (unknownKeys)
        writer.parsedMembers(*unknownKeys);
}

bool sameUnknownKeys(const std::shared_ptr<const Json>& a, const std::shared_ptr<const Json>& b) {
    const auto empty = [](const std::shared_ptr<const Json>& keys) { return !keys || keys->empty(); };
    if (empty(a) || empty(b))
        return empty(a) && empty(b);
    return *a == *b;
}

Schedule readSchedule(const Json& object, Date readAt) {
    return {.enqueuedAt = date(object, "enqueuedAt", readAt),
            .retryCount = json::defaulted<std::int64_t>(object, "retryCount", 0),
            .nextAttemptAt = date(object, "nextAttemptAt", distantPast)};
}

void writeSchedule(JsonTextWriter& writer, const Schedule& schedule) {
    writer.key("enqueuedAt");
    writer.date(schedule.enqueuedAt);
    writer.key("retryCount");
    writer.integer(schedule.retryCount);
    writer.key("nextAttemptAt");
    writer.date(schedule.nextAttemptAt);
}

} // namespace velnor::queueentry

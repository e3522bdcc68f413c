#pragma once

// What the delivery queues' entry types share in reading and writing their elements: required members
// taken over without a copy, dates that default to the moment of reading or to the distant past, and
// the keys a newer version added, kept to be written back.

#include "Support/Clock.hpp"
#include "Support/Json.hpp"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>

namespace velnor {

class JsonTextWriter;

namespace queueentry {

// When a missing "nextAttemptAt" puts an entry: long before any real attempt, so it is due at once.
// (The earliest year the platform's distant past could be read into without overflowing our dates.)
extern const Date distantPast;

// The member `key` of an element the caller owns, to decode by moving from it. Throws DecodingError as
// json::required does: keyNotFound when absent, valueNotFound when null, typeMismatch when `object` is
// not an object.
Json& requiredMember(Json& object, std::string_view key);

// The date at `key`, or `fallback` when absent or null; a date earlier than distantPast reads as
// distantPast. Throws DecodingError for a value that is not a number.
Date date(const Json& object, std::string_view key, Date fallback);

// The members of `object` whose key is not in `known`, moved out of it; null when there are none.
std::shared_ptr<const Json> takeUnknownKeys(Json& object, std::initializer_list<std::string_view> known);

// Writes the kept unknown keys, when there are any, as members of the object being written.
void writeUnknownKeys(JsonTextWriter& writer, const std::shared_ptr<const Json>& unknownKeys);
// Kept unknown keys compare equal when both hold the same members (none and an empty object alike).
bool sameUnknownKeys(const std::shared_ptr<const Json>& a, const std::shared_ptr<const Json>& b);

// The waiting fields of both pending entries.
struct Schedule {
    Date enqueuedAt{};
    std::int64_t retryCount = 0;
    Date nextAttemptAt{};
};
// "enqueuedAt" (missing: `readAt`), "retryCount" (missing: 0) and "nextAttemptAt" (missing: the
// distant past, so the entry is due at once). Throws DecodingError for a value of the wrong type.
Schedule readSchedule(const Json& object, Date readAt);
// Writes the three, always.
void writeSchedule(JsonTextWriter& writer, const Schedule& schedule);

} // namespace queueentry
} // namespace velnor

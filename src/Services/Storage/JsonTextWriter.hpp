#pragma once

// Compact JSON text written straight into one buffer, for queue files: entries write their fixed keys
// themselves instead of building a tree per element first. The text is the same as json::encodeJson
// gives for the same value: "/" written as "\/", control characters as \uXXXX, non-ASCII raw with
// ill-formed UTF-8 replaced by U+FFFD, doubles in their shortest form (non-finite ones as null).
// Plain runs of a string are appended whole, not a character at a time.

#include "Support/Clock.hpp"
#include "Support/Json.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class JsonTextWriter {
public:
    explicit JsonTextWriter(std::string& out)
        : out_(out) {}

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    // Within an object: the member's key; the next write is its value.
    void key(std::string_view name);

    void string(std::string_view text);
    void integer(std::int64_t value);
    void number(double value);
    // Seconds since 2001 as a number.
    void date(Date value);
    void value(const Json& value);
    // A value parsed from JSON text, whose strings are well-formed UTF-8 already (the parser refuses
    // anything else), so they are written without checking them again.
    void parsedValue(const Json& value) { write(value, true); }
    // Every member of a parsed object as members of the object being written.
    void parsedMembers(const Json& object);

private:
    // Before a value or a key: the comma when something came before it at this level.
    void separate();
    void quoted(std::string_view text, bool wellFormed);
    void write(const Json& value, bool wellFormed);
    void writeMembers(const Json& object, bool wellFormed);

    std::string& out_;
    // One flag per open object or array: something has been written in it.
    std::vector<bool> filled_;
    // The value that follows a key needs no comma.
    bool afterKey_ = false;
};

} // namespace velnor

/*
 * Appends compact JSON to the caller's buffer as the calls come in, without building a tree. Each
 * write first passes through separate(), which decides on the comma from one flag per open
 * container and from whether a key was just written. Strings go through quoted(), which copies
 * plain runs whole and checks UTF-8 only when it met non-ASCII bytes. Whole Json values are walked
 * recursively by write() with the same primitives. The calls must nest properly, since nesting is
 * not checked.
 */
#include "Services/Storage/JsonTextWriter.hpp"

#include "Support/Text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace velnor {

namespace {

// What a byte needs inside a JSON string: nothing, an escape (control characters, the quote, the
// backslash and "/", which the platform's encoder escapes too), or, for the bytes of non-ASCII
// characters, a well-formed sequence.
enum ByteClass : unsigned char { plain, escape, nonAscii };

// Built at compile time so that quoted() classifies a byte with one lookup. Bytes not set here
// stay plain, 0x7F among them.
constexpr std::array<ByteClass, 256> byteClasses = [] {
    std::array<ByteClass, 256> table{};
    for (int c = 0; c < 0x20; ++c)
        table[c] = escape;
    table['"'] = table['\\'] = table['/'] = escape;
    for (int c = 0x80; c < 0x100; ++c)
        table[c] = nonAscii;
    return table;
}();

void appendEscape(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    switch (c) {
    case '"':
        out += "\\\"";
        return;
    case '\\':
        out += "\\\\";
        return;
    case '/':
        out += "\\/";
        return;
    case '\b':
        out += "\\b";
        return;
    case '\f':
        out += "\\f";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\t':
        out += "\\t";
        return;
    default: {
        const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(escaped, sizeof escaped);
    }
    }
}

} // namespace

// For {"a":1,"b":2}, the key "a" finds the flag false and sets it, the value 1 only clears
// afterKey_, and the key "b" finds the flag true and writes the comma. At the top level there is
// no flag and so no comma.
void JsonTextWriter::separate() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!filled_.empty()) {
        if (filled_.back())
            out_ += ',';
        filled_.back() = true;
    }
}

void JsonTextWriter::beginObject() {
    separate();
    out_ += '{';
    filled_.push_back(false);
}

// The parent's flag was already set when this object began, so closing it only drops its own flag.
// There must be an open container, as pop_back on an empty vector is undefined.
void JsonTextWriter::endObject() {
    filled_.pop_back();
    out_ += '}';
}

void JsonTextWriter::beginArray() {
    separate();
    out_ += '[';
    filled_.push_back(false);
}

void JsonTextWriter::endArray() {
    filled_.pop_back();
    out_ += ']';
}

void JsonTextWriter::key(std::string_view name) {
    separate();
    quoted(name, false);
    out_ += ':';
    afterKey_ = true;
}

void JsonTextWriter::string(std::string_view text) {
    separate();
    quoted(text, false);
}

// The text must not point into out_, which may reallocate while it is being appended to.
void JsonTextWriter::quoted(std::string_view text, bool wellFormed) {
    const std::size_t start = out_.size();
    bool ascii = true;
    out_ += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const ByteClass kind = byteClasses[c];
        if (kind == plain)
            continue;
        if (kind == nonAscii) {
            ascii = false;
            continue;
        }
        // Flushes the plain bytes since the last escape. For a/b, the "/" at index 1 flushes "a",
        // run becomes 2, and the append after the loop adds "b".
        out_.append(text.data() + run, i - run);
        appendEscape(out_, c);
        run = i + 1;
    }
    out_.append(text.data() + run, text.size() - run);
    out_ += '"';
    if (!ascii && !wellFormed && !text::isValidUtf8(text)) {
        // Rare: write it again with each ill-formed sequence replaced by U+FFFD.
        out_.resize(start);
        // Passing true skips the check on the second pass, so this recurses once at most.
        quoted(text::sanitizeUtf8(text), true);
    }
}

void JsonTextWriter::integer(std::int64_t value) {
    separate();
    // The longest value, the minimum of int64, takes 20 characters.
    std::array<char, 24> buffer{};
    const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value).ptr;
    out_.append(buffer.data(), end);
}

void JsonTextWriter::number(double value) {
    separate();
    // JSON has no spelling for infinity or NaN.
    if (!std::isfinite(value)) {
        out_ += "null";
        return;
    }
    std::array<char, 32> buffer{};
    const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value).ptr;
    out_.append(buffer.data(), end);
}

void JsonTextWriter::date(Date value) {
    number(json::secondsSinceReferenceDate(value));
}

void JsonTextWriter::parsedMembers(const Json& object) {
    writeMembers(object, true);
}

// Writes no braces, so the caller must have an object open. It sets afterKey_ itself instead of
// calling key(), which would check well-formed names again.
void JsonTextWriter::writeMembers(const Json& object, bool wellFormed) {
    for (const auto& [name, member] : object.items()) {
        separate();
        quoted(name, wellFormed);
        out_ += ':';
        afterKey_ = true;
        write(member, wellFormed);
    }
}

void JsonTextWriter::value(const Json& value) {
    write(value, false);
}

// Cases that hand over to integer(), number() or beginArray() must not call separate() first:
// after a key, a second call would put a comma before the value.
void JsonTextWriter::write(const Json& value, bool wellFormed) {
    switch (value.type()) {
    case Json::value_t::boolean:
        separate();
        out_ += value.get<bool>() ? "true" : "false";
        return;
    case Json::value_t::number_integer:
        integer(value.get<std::int64_t>());
        return;
    // Kept apart from integer() because values above the int64 maximum would not survive the
    // conversion.
    case Json::value_t::number_unsigned: {
        separate();
        std::array<char, 24> buffer{};
        const auto end =
            std::to_chars(buffer.data(), buffer.data() + buffer.size(), value.get<std::uint64_t>()).ptr;
        out_.append(buffer.data(), end);
        return;
    }
    case Json::value_t::number_float:
        number(value.get<double>());
        return;
    case Json::value_t::string:
        separate();
        quoted(value.get_ref<const std::string&>(), wellFormed);
        return;
    case Json::value_t::array:
        beginArray();
        for (const Json& element : value)
            write(element, wellFormed);
        endArray();
        return;
    case Json::value_t::object:
        beginObject();
        writeMembers(value, wellFormed);
        endObject();
        return;
    case Json::value_t::binary:
        // Binary values are never parsed from text; the shared encoder knows their Base64 form.
        separate();
        out_ += json::encodeJson(value);
        return;
    case Json::value_t::null:
    case Json::value_t::discarded:
        separate();
        out_ += "null";
        return;
    }
}

} // namespace velnor

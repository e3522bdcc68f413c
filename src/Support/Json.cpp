/*
 * Turns Json values into text and back, and reads typed C++ values strictly out of them. Encoding
 * walks the value tree recursively and appends to one output string. Parsing first measures the
 * nesting of the raw text, then hands it to nlohmann::json. The readers in detail test the stored
 * type before extracting, and report a mismatch with a DecodingError whose path is still empty.
 * The templates in the header catch that error on its way out and put a key or index in front at
 * each level, so the path is complete only at the top.
 */
#include "Support/Json.hpp"

#include "Support/Crypto.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <system_error>

namespace velnor {

namespace {

// A component that starts with a bracket is glued on without a dot, so {"[0]", "a", "[2]"} gives
// "[0].a[2]". The first component never gets a separator.
std::string joinPath(const std::vector<std::string>& path) {
    std::string text;
    for (const std::string& component : path) {
        if (!text.empty() && !component.starts_with('['))
            text += '.';
        text += component;
    }
    return text;
}

// Builds the full message from the path and the bare detail. For a top-level value the path is
// empty and its quoted part is left out, so the text has no empty quotes.
std::string describe(const std::vector<std::string>& path, const std::string& detail) {
    std::string text = "Не удалось прочитать данные";
    if (!path.empty())
        text += " («" + joinPath(path) + "»)";
    text += ": ";
    text += detail;
    return text;
}

// Absence, whether a missing key or a null, shares one code; a wrong type and bad content share
// the other. A caller that has to tell the kinds apart must look at kind(), not at the code.
std::int64_t codeFor(DecodingError::Kind kind) {
    switch (kind) {
    case DecodingError::Kind::keyNotFound:
    case DecodingError::Kind::valueNotFound:
        return DecodingError::valueNotFoundCode;
    case DecodingError::Kind::typeMismatch:
    case DecodingError::Kind::dataCorrupted:
        break;
    }
    return DecodingError::corruptCode;
}

// The three number storages share one name, because whether a number is held as signed, unsigned
// or float is a storage detail that the JSON text does not show.
std::string_view jsonTypeName(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return "Bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return "number";
    case Json::value_t::string:
        return "String";
    case Json::value_t::array:
        return "Array";
    case Json::value_t::object:
        return "Dictionary";
    case Json::value_t::binary:
        return "binary";
    case Json::value_t::discarded:
        break;
    }
    return "nothing";
}

// The path is left empty because a reader sees only the value, not where it sits; callers add the
// position through nestedIn.
[[noreturn]] void throwTypeMismatch(std::string_view expected, const Json& found) {
    throw DecodingError(DecodingError::Kind::typeMismatch, {},
                        "ожидался " + std::string(expected) + ", а найден " +
                            std::string(jsonTypeName(found)));
}

// Also used for fractional numbers read as integers: 1.5 read as an Int is dataCorrupted, not
// typeMismatch, since the value is a number after all. It is called with numbers only, which
// dump() can always print.
[[noreturn]] void throwDoesNotFit(const Json& value, std::string_view typeName) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, {},
                        "число " + value.dump() + " не помещается в " + std::string(typeName));
}

// ---- Encoding ----

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is not one. On 0,
// `invalidLength` is the length of the maximal ill-formed prefix to replace by one U+FFFD.
std::size_t utf8SequenceLength(std::string_view s, std::size_t& invalidLength) {
    // `s` must not be empty, as byte 0 is read at once. The cast to unsigned keeps bytes from 0x80
    // up from comparing as negative where char is signed.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    // Bounds for the second byte only; later bytes always use 80..BF. The special leads narrow
    // them: E0 and F0 exclude overlong forms, ED excludes the surrogates U+D800..U+DFFF, and F4
    // excludes code points above U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        // The lead is a stray continuation byte, C0 or C1 (which could only start overlong forms),
        // or F5 and above. Just this one byte is replaced.
        invalidLength = 1;
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const bool inRange =
            i < s.size() && byte(i) >= (i == 1 ? low : 0x80) && byte(i) <= (i == 1 ? high : 0xBF);
        if (!inRange) {
            // The bytes before `i` were a valid beginning and are replaced together, while byte
            // `i` is examined again as a possible new start. For E2 82 41 the check fails at i =
            // 2, so E2 82 becomes one U+FFFD and the 'A' survives.
            invalidLength = i;
            return 0;
        }
    }
    return length;
}

// Appends `text` as a JSON string literal with its quotes. ASCII is handled byte by byte and the
// rest one sequence at a time, so valid UTF-8 passes through unchanged.
void appendQuoted(std::string& out, std::string_view text, bool escapeSlashes) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '/':
                out += escapeSlashes ? "\\/" : "/";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
            }
            ++i;
            continue;
        }
        // Both branches below move forward by at least one byte, as utf8SequenceLength returns
        // either a length of 2 to 4 or an invalidLength of at least 1. The loop depends on that to
        // end.
        std::size_t invalidLength = 0;
        const std::size_t length = utf8SequenceLength(text.substr(i), invalidLength);
        if (length == 0) {
            out += replacementCharacter;
            i += invalidLength;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    out += '"';
}

// JSON has no notation for NaN or infinity, hence null. Without a precision argument std::to_chars
// gives the shortest text that reads back exactly, at most 24 characters for a double. A whole
// value loses its fraction: 2.0 is written as 2 and parses back as an integer, which readDouble
// accepts.
void appendDouble(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    std::array<char, 32> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), result.ptr);
}

// The longest 64-bit values take 20 characters, so the conversion cannot run out of room and its
// error code is not examined.
template <class Integer> void appendInteger(std::string& out, Integer value) {
    std::array<char, 24> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), result.ptr);
}

// Serialises one value tree into a string owned by the caller. It keeps a reference to that
// string, which must outlive the writer, and only appends to it.
class Writer {
public:
    Writer(std::string& out, json::EncodeOptions options)
        : out_(out)
        , options_(options) {}

    // `depth` is the nesting level of `value` itself and affects only the indentation. The method
    // calls itself through writeArray and writeObject, so stack use grows with the nesting of the
    // value; the depth limit of parseJson does not apply to values built in memory.
    void write(const Json& value, int depth) {
        switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            out_ += "null";
            break;
        case Json::value_t::boolean:
            out_ += value.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::number_integer:
            appendInteger(out_, value.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned:
            appendInteger(out_, value.get<std::uint64_t>());
            break;
        case Json::value_t::number_float:
            appendDouble(out_, value.get<double>());
            break;
        case Json::value_t::string:
            appendQuoted(out_, value.get_ref<const std::string&>(), options_.escapeSlashes);
            break;
        case Json::value_t::binary: {
            // JSON has no binary type, so the bytes go out as Base64 text. The Base64 alphabet
            // contains "/", so the slash option matters here too.
            const auto& bytes = value.get_binary();
            appendQuoted(out_,
                         crypto::base64Encode(std::span<const std::uint8_t>(bytes.data(), bytes.size())),
                         options_.escapeSlashes);
            break;
        }
        case Json::value_t::array:
            writeArray(value, depth);
            break;
        case Json::value_t::object:
            writeObject(value, depth);
            break;
        }
    }

private:
    void newline(int depth) {
        if (!options_.prettyPrinted)
            return;
        out_ += '\n';
        out_.append(static_cast<std::size_t>(depth) * 2, ' ');
    }

    // Elements are placed one level deeper than the brackets. An empty array leaves `first` true
    // and stays "[]" even when pretty-printed, while [1] becomes a bracket, a line indented by two
    // spaces, and a closing bracket on its own line.
    void writeArray(const Json& value, int depth) {
        out_ += '[';
        bool first = true;
        for (const Json& element : value) {
            if (!first)
                out_ += ',';
            first = false;
            newline(depth + 1);
            write(element, depth + 1);
        }
        if (!first)
            newline(depth);
        out_ += ']';
    }

    // Keys go through the same quoting as string values, so invalid UTF-8 in a key is replaced as
    // well.
    void writeObject(const Json& value, int depth) {
        out_ += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first)
                out_ += ',';
            first = false;
            newline(depth + 1);
            appendQuoted(out_, key, options_.escapeSlashes);
            out_ += options_.prettyPrinted ? " : " : ":";
            write(member, depth + 1);
        }
        if (!first)
            newline(depth);
        out_ += '}';
    }

    std::string& out_;
    json::EncodeOptions options_;
};

// Deepest nesting of arrays and objects in JSON text, stopping early once `limit` is passed. Text
// that is not JSON is left for the parser to reject.
std::size_t nestingDepth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        // Brackets inside a string are text, not nesting. `escaped` covers exactly one character
        // after a backslash, so in "a\"[" the escaped quote does not end the string and the
        // bracket is not counted.
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // For [[1],{"a":[2]}] the depth goes 1, 2, 1, 2, 3 and the result is 3. Once the limit
            // is passed the result is limit + 1, which is enough for the caller's comparison.
            deepest = std::max(deepest, ++depth);
            if (deepest > limit)
                break;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

constexpr std::int64_t nanosecondsPerSecond = 1'000'000'000;

} // namespace

// The base class is initialised before the members, so describe() reads the path and the detail
// while they are still intact; only afterwards are they moved into place.
DecodingError::DecodingError(Kind kind, std::vector<std::string> codingPath, std::string detail,
                             std::exception_ptr underlying)
    : Error(describe(codingPath, detail), std::string(ErrorDomain::cocoa), codeFor(kind),
            std::move(underlying), "DecodingError")
    , kind_(kind)
    , codingPath_(std::move(codingPath))
    , detail_(std::move(detail)) {}

DecodingError DecodingError::corrupted(std::string detail, std::exception_ptr underlying) {
    return DecodingError(Kind::dataCorrupted, {}, std::move(detail), std::move(underlying));
}

std::string DecodingError::pathText() const {
    return joinPath(codingPath_);
}

// Returns a new error and leaves this one unchanged. The message is rebuilt from the bare detail,
// so prefixes do not pile up: a path of "name" wrapped with "[3]" and then "items" reads
// items[3].name. Kind and underlying error are carried over.
DecodingError DecodingError::nestedIn(std::string_view component) const {
    std::vector<std::string> path;
    path.reserve(codingPath_.size() + 1);
    path.emplace_back(component);
    path.insert(path.end(), codingPath_.begin(), codingPath_.end());
    return DecodingError(kind_, std::move(path), detail_, underlying());
}

namespace json {

std::string encodeJson(const Json& value, EncodeOptions options) {
    std::string out;
    Writer(out, options).write(value, 0);
    return out;
}

// Nesting of exactly maxDepth is accepted. The check runs before the parser, so text that is too
// deep is rejected without building a value.
Json parseJson(std::string_view text, std::size_t maxDepth) {
    if (nestingDepth(text, maxDepth) > maxDepth)
        throw DecodingError::corrupted("это не JSON: вложенность глубже " + std::to_string(maxDepth) +
                                       " уровней");
    try {
        // Json::exception covers more than syntax errors: a number too large for a double, such as
        // 1e999, is thrown as a different subclass and is also reported as dataCorrupted. The
        // library's exception is kept as the underlying error.
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        throw DecodingError::corrupted("это не JSON: " + std::string(e.what()), std::current_exception());
    }
}

// Near 8e8 seconds neighbouring doubles lie about 1.2e-7 apart, so a date does not keep its exact
// nanoseconds through a round trip.
double secondsSinceReferenceDate(Date date) {
    const auto sinceEpoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()).count();
    // Whole seconds and the fraction separately, so the fraction keeps all the precision a double has;
    // the offset is taken from whole seconds so that the earliest dates do not overflow.
    const std::int64_t whole = sinceEpoch / nanosecondsPerSecond - referenceDateOffsetSeconds;
    // Division and remainder both truncate toward zero, so the parts agree in sign before the
    // offset. At 1.5 s before 1970 the quotient is -1 and the remainder -500000000, which gives
    // -978307201 - 0.5 = -978307201.5.
    const std::int64_t fraction = sinceEpoch % nanosecondsPerSecond;
    return static_cast<double>(whole) + static_cast<double>(fraction) / 1e9;
}

Date dateFromReferenceSeconds(double seconds) {
    if (!std::isfinite(seconds))
        seconds = 0;
    // Nanoseconds since the reference date first, so the offset is added exactly, as an integer.
    const double sinceReference = std::round(seconds * 1e9);
    constexpr double limit = 9223372036854775808.0; // 2^63
    constexpr std::int64_t offset = referenceDateOffsetSeconds * nanosecondsPerSecond;
    std::int64_t sinceEpoch = 0;
    // The range must be tested before the cast, because converting a double outside the int64
    // range is undefined. -2^63 itself is representable and passes; +2^63 is not, hence the >=
    // below.
    if (sinceReference < -limit)
        return Date::min();
    // The offset is positive, so the addition can overflow only upward, and the answer is then the
    // latest date. For -978307200 seconds the sum is exactly 0, the Unix epoch.
    if (sinceReference >= limit ||
        __builtin_add_overflow(static_cast<std::int64_t>(sinceReference), offset, &sinceEpoch))
        return Date::max();
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(sinceEpoch)));
}

Json dateToJson(Date date) {
    return Json(secondsSinceReferenceDate(date));
}

Date dateFromJson(const Json& value) {
    if (!value.is_number())
        throwTypeMismatch("Date", value);
    const double seconds = value.get<double>();
    // Rejected here because dateFromReferenceSeconds would quietly turn it into the reference
    // date.
    if (!std::isfinite(seconds))
        throw DecodingError::corrupted("дата не является конечным числом");
    return dateFromReferenceSeconds(seconds);
}

Json floatToJson(float value) {
    if (!std::isfinite(value))
        return Json(static_cast<double>(value));
    std::array<char, 32> buffer{};
    const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    double shortest = 0;
    std::from_chars(buffer.data(), written.ptr, shortest);
    return Json(shortest);
}

Json dataToJson(std::span<const std::uint8_t> bytes) {
    return Json(crypto::base64Encode(bytes));
}

std::vector<std::uint8_t> dataFromJson(const Json& value) {
    if (!value.is_string())
        throwTypeMismatch("Data", value);
    std::optional<std::vector<std::uint8_t>> bytes =
        crypto::base64Decode(value.get_ref<const std::string&>());
    if (!bytes)
        throw DecodingError::corrupted("строка не в формате Base64");
    return std::move(*bytes);
}

namespace detail {

bool isNull(const Json& value) {
    return value.is_null();
}

bool readBool(const Json& value) {
    if (!value.is_boolean())
        throwTypeMismatch("Bool", value);
    return value.get<bool>();
}

// Accepts a number in whichever storage it has. The parser holds non-negative integers as unsigned
// and negative ones as signed, while makeInteger stores signed values throughout, so both must be
// handled.
std::int64_t readInteger(const Json& value, std::int64_t min, std::int64_t max, std::string_view typeName) {
    // is_number_integer() is also true for unsigned storage. Without the second test a value above
    // 2^63 - 1 would be read as a negative number.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        const auto v = value.get<std::int64_t>();
        if (v < min || v > max)
            throwDoesNotFit(value, typeName);
        return v;
    }
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        // A negative `max` is tested first, since its cast to unsigned would become a huge limit
        // and let values through.
        if (max < 0 || v > static_cast<std::uint64_t>(max))
            throwDoesNotFit(value, typeName);
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_float()) {
        // An integral number written with a fraction or exponent ("2.0", "1e3") still counts.
        const double v = value.get<double>();
        // The int64 maximum rounds up to 2^63 as a double, so the comparison with `max` alone
        // would let 2^63 reach the cast. The >= test stops it; negating the minimum gives 2^63
        // exactly.
        if (!std::isfinite(v) || std::trunc(v) != v || v < static_cast<double>(min) ||
            v >= -static_cast<double>(std::numeric_limits<std::int64_t>::min()) ||
            v > static_cast<double>(max))
            throwDoesNotFit(value, typeName);
        return static_cast<std::int64_t>(v);
    }
    throwTypeMismatch(typeName, value);
}

// Unsigned storage is tested first because is_number_integer() would match it too. That leaves
// only signed values for the second branch, where a negative one does not fit.
std::uint64_t readUnsigned(const Json& value, std::uint64_t max, std::string_view typeName) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > max)
            throwDoesNotFit(value, typeName);
        return v;
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < 0 || static_cast<std::uint64_t>(v) > max)
            throwDoesNotFit(value, typeName);
        return static_cast<std::uint64_t>(v);
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // 2^64 exactly: the first double beyond the range.
        if (!std::isfinite(v) || std::trunc(v) != v || v < 0 || v >= 18446744073709551616.0 ||
            static_cast<std::uint64_t>(v) > max)
            throwDoesNotFit(value, typeName);
        return static_cast<std::uint64_t>(v);
    }
    throwTypeMismatch(typeName, value);
}

// Integers are accepted too, but beyond 2^53 they may be rounded: 9007199254740993 reads as
// 9007199254740992.
double readDouble(const Json& value) {
    if (!value.is_number())
        throwTypeMismatch("Double", value);
    return value.get<double>();
}

// A finite number beyond the float range, such as 1e39, is an error instead of becoming infinity.
// Excess precision is simply rounded off, and non-finite values pass through.
float readFloat(const Json& value) {
    if (!value.is_number())
        throwTypeMismatch("Float", value);
    const double v = value.get<double>();
    if (std::isfinite(v) && std::abs(v) > static_cast<double>(std::numeric_limits<float>::max()))
        throwDoesNotFit(value, "Float");
    return static_cast<float>(v);
}

std::string readString(const Json& value) {
    if (!value.is_string())
        throwTypeMismatch("String", value);
    return value.get<std::string>();
}

// Doubles as the type check for array decoding: callers ask for the size first and then use
// arrayElement with indexes below it.
std::size_t arraySize(const Json& value) {
    if (!value.is_array())
        throwTypeMismatch("Array", value);
    return value.size();
}

// Indexing a const Json does no bounds check, so `value` must be an array and `index` below its
// size. The reference points into `value` and lives no longer than it.
const Json& arrayElement(const Json& value, std::size_t index) {
    return value[index];
}

std::vector<std::string> objectKeys(const Json& value) {
    if (!value.is_object())
        throwTypeMismatch("Dictionary", value);
    std::vector<std::string> keys;
    keys.reserve(value.size());
    for (const auto& [key, member] : value.items())
        keys.push_back(key);
    return keys;
}

// The pointer refers to the member inside `object` and is valid only while that value lives and
// the member stays in it. A member holding null is found and returned; treating it as absent is up
// to the caller.
const Json* findMember(const Json& object, std::string_view key) {
    if (!object.is_object())
        throwTypeMismatch("Dictionary", object);
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The key is already in the path here, unlike in throwValueNotFound, so callers must not wrap this
// error with the same key again.
void throwKeyNotFound(std::string_view key) {
    throw DecodingError(DecodingError::Kind::keyNotFound, {std::string(key)},
                        "нет ключа «" + std::string(key) + "»");
}

// Thrown with an empty path; `required` adds the key with nestedIn.
void throwValueNotFound(std::string_view expected) {
    throw DecodingError(DecodingError::Kind::valueNotFound, {},
                        "ожидался " + std::string(expected) + ", а найден null");
}

void throwParseRejected(std::string_view text, std::string_view typeName) {
    constexpr std::size_t shown = 64;
    std::string quoted(text.substr(0, shown));
    if (text.size() > shown)
        quoted += "…";
    throw DecodingError::corrupted("строка «" + quoted + "» не является значением " + std::string(typeName));
}

// The brackets make joinPath attach the index without a dot.
std::string indexComponent(std::size_t index) {
    return "[" + std::to_string(index) + "]";
}

// These builders are defined here because they need the complete Json type, while the header's
// templates see only its forward declaration.
Json makeNull() {
    return Json(nullptr);
}
Json makeBool(bool value) {
    return Json(value);
}
Json makeInteger(std::int64_t value) {
    return Json(value);
}
// Keeps unsigned storage, so values above 2^63 - 1 are written correctly instead of turning
// negative.
Json makeUnsigned(std::uint64_t value) {
    return Json(value);
}
Json makeDouble(double value) {
    return Json(value);
}
Json makeString(std::string_view value) {
    return Json(std::string(value));
}
// Starts as an empty array, not null, so an empty vector encodes as []. makeObject does the same
// for an empty map.
Json makeArray() {
    return Json::array();
}
Json makeObject() {
    return Json::object();
}
void append(Json& array, Json&& element) {
    array.push_back(std::move(element));
}
// Replaces the value if the key already exists, so the last one set wins.
void setMember(Json& object, std::string_view key, Json&& value) {
    object[std::string(key)] = std::move(value);
}

} // namespace detail
} // namespace json
} // namespace velnor

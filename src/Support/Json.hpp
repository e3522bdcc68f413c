#pragma once

// JSON conventions over nlohmann::json, after the platform's default coders.
//
// Decoding is strict about types: a Bool is never read from a number, an integer never from a Bool or a
// fractional number, a string never from a number. Unknown keys are ignored and null counts as absent.
// Every failure is a DecodingError that names the path of the value that failed.
//
// Encoding (encodeJson) is compact, writes "/" as "\/", writes non-ASCII text raw and replaces invalid
// UTF-8 with U+FFFD, and never fails: non-finite numbers come out as null. Object keys come out sorted
// (nlohmann::json keeps its members in a sorted map). Doubles are written in their shortest form that
// reads back to the same value; 32-bit floats go through floatToJson so that 0.3f is written as 0.3.
//
// This header needs only the forward declarations of nlohmann::json; code that builds or inspects values
// includes <nlohmann/json.hpp> itself.
//
// Hooks for own types, looked up in this order:
//   decode: `static T T::fromJson(const Json&)`, then `T fromJson(const Json&, std::type_identity<T>)`
//           found by argument-dependent lookup, then `static std::optional<T> T::parse(std::string_view)`
//           (read from a JSON string; none is a dataCorrupted error).
//   encode: `Json T::toJson() const`, then `Json toJson(const T&)` by argument-dependent lookup, then
//           `std::string T::toString() const` (written as a JSON string).

#include "Support/Clock.hpp"
#include "Support/Error.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace velnor {

using Json = nlohmann::json;

// A JSON value that does not have the shape the reader asked for. Domain NSCocoaErrorDomain; code 4865
// for a missing key or a null where a value was required, 4864 for the rest, as the platform reports its
// decoding errors.
class DecodingError : public Error {
public:
    enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

    static constexpr std::int64_t corruptCode = 4864;
    static constexpr std::int64_t valueNotFoundCode = 4865;

    // `codingPath` lists the keys and "[index]" components from the top down to the failing value;
    // `detail` says what was wrong with it.
    DecodingError(Kind kind, std::vector<std::string> codingPath, std::string detail,
                  std::exception_ptr underlying = nullptr);

    // A dataCorrupted error at the current value, for decode hooks that reject what they read.
    static DecodingError corrupted(std::string detail, std::exception_ptr underlying = nullptr);

    Kind kind() const noexcept { return kind_; }
    const std::vector<std::string>& codingPath() const noexcept { return codingPath_; }
    // "items[3].name"; empty for the top-level value.
    std::string pathText() const;
    const std::string& detail() const noexcept { return detail_; }

    // The same error seen one level up: `component` (a key, or "[index]") goes in front of the path.
    DecodingError nestedIn(std::string_view component) const;

private:
    Kind kind_;
    std::vector<std::string> codingPath_;
    std::string detail_;
};

namespace json {

struct EncodeOptions {
    // The platform's pretty printing: two-space indent and " : " between key and value.
    bool prettyPrinted = false;
    // "/" written as "\/", the platform's default.
    bool escapeSlashes = true;
};

// Serialises `value`. Never fails on content: invalid UTF-8 becomes U+FFFD, non-finite numbers null.
std::string encodeJson(const Json& value, EncodeOptions options = {});

// Parses UTF-8 JSON text (a top-level fragment such as "3" is accepted). Throws DecodingError
// (dataCorrupted) for text that is not JSON, naming the byte where it stops, and for nesting deeper than
// maxDepth arrays and objects.
inline constexpr std::size_t defaultMaxDepth = 512;
Json parseJson(std::string_view text, std::size_t maxDepth = defaultMaxDepth);

// The platform's Date coding: seconds (with fraction) since 2001-01-01 00:00:00 UTC as a JSON number.
inline constexpr std::int64_t referenceDateOffsetSeconds = 978307200; // 2001-01-01 in Unix time
double secondsSinceReferenceDate(Date date);
// Values beyond what Date can hold are clamped to its range; non-finite values give the reference date.
Date dateFromReferenceSeconds(double seconds);
Json dateToJson(Date date);
// Throws DecodingError: typeMismatch for anything but a number, dataCorrupted for a non-finite one.
Date dateFromJson(const Json& value);

// A 32-bit float as the number of its shortest decimal form (0.3f gives 0.3, not 0.30000001192092896).
Json floatToJson(float value);

// Binary data as standard Base64 text with padding, the platform's Data coding.
Json dataToJson(std::span<const std::uint8_t> bytes);
// Throws DecodingError: typeMismatch for anything but a string, dataCorrupted for text that is not
// strict Base64.
std::vector<std::uint8_t> dataFromJson(const Json& value);

// Implementation details of the templates below; not for direct use.
namespace detail {

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsStringMap : std::false_type {};
template <class T, class C, class A> struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class> inline constexpr bool dependentFalse = false;

template <class T>
concept HasStaticFromJson = requires(const Json& j) {
    { T::fromJson(j) } -> std::convertible_to<T>;
};
template <class T>
concept HasAdlFromJson = requires(const Json& j) {
    { fromJson(j, std::type_identity<T>{}) } -> std::convertible_to<T>;
};
template <class T>
concept HasStaticParse = requires(std::string_view s) {
    { T::parse(s) } -> std::convertible_to<std::optional<T>>;
};
template <class T>
concept HasMemberToJson = requires(const T& v) {
    v.toJson();
};
template <class T>
concept HasAdlToJson = requires(const T& v) {
    toJson(v);
};
template <class T>
concept HasMemberToString = requires(const T& v) {
    { v.toString() } -> std::convertible_to<std::string>;
};

// Reading.
bool isNull(const Json& value);
bool readBool(const Json& value);
std::int64_t readInteger(const Json& value, std::int64_t min, std::int64_t max, std::string_view typeName);
std::uint64_t readUnsigned(const Json& value, std::uint64_t max, std::string_view typeName);
double readDouble(const Json& value);
float readFloat(const Json& value);
std::string readString(const Json& value);
// Throws typeMismatch when `value` is not an array.
std::size_t arraySize(const Json& value);
const Json& arrayElement(const Json& value, std::size_t index);
// Throws typeMismatch when `value` is not an object.
std::vector<std::string> objectKeys(const Json& value);
// The member, or null when absent. Throws typeMismatch when `object` is not an object.
const Json* findMember(const Json& object, std::string_view key);
[[noreturn]] void throwKeyNotFound(std::string_view key);
[[noreturn]] void throwValueNotFound(std::string_view expected);
[[noreturn]] void throwParseRejected(std::string_view text, std::string_view typeName);
std::string indexComponent(std::size_t index);

// Building.
Json makeNull();
Json makeBool(bool value);
Json makeInteger(std::int64_t value);
Json makeUnsigned(std::uint64_t value);
Json makeDouble(double value);
Json makeString(std::string_view value);
Json makeArray();
Json makeObject();
void append(Json& array, Json&& element);
void setMember(Json& object, std::string_view key, Json&& value);

template <class T> constexpr std::string_view typeName() {
    if constexpr (std::is_same_v<T, bool>)
        return "Bool";
    else if constexpr (std::is_integral_v<T>)
        return "Int";
    else if constexpr (std::is_floating_point_v<T>)
        return "Double";
    else if constexpr (std::is_same_v<T, std::string>)
        return "String";
    else if constexpr (std::is_same_v<T, Date>)
        return "Date";
    else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>)
        return "Data";
    else if constexpr (IsVector<T>::value)
        return "Array";
    else if constexpr (IsStringMap<T>::value)
        return "Dictionary";
    else
        return "value";
}

// Calls a builder in a form that depends on T: clang checks calls that do not depend on the template's
// parameters where the template is defined, and Json is incomplete there.
template <class T, class Make, class... Args> auto makeFor(Make make, Args&&... args) {
    return make(std::forward<Args>(args)...);
}

} // namespace detail

// Decodes a whole value strictly as T (see the hooks above for own types). std::vector<std::uint8_t> is
// binary data (Base64); other vectors are arrays; std::map<std::string, T> is an object.
template <class T> T decode(const Json& value) {
    if constexpr (std::is_same_v<T, Json>) {
        return value;
    } else if constexpr (std::is_same_v<T, bool>) {
        return detail::readBool(value);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && sizeof(T) == 8) {
        return static_cast<T>(detail::readUnsigned(value, std::numeric_limits<T>::max(), "UInt64"));
    } else if constexpr (std::is_integral_v<T>) {
        return static_cast<T>(detail::readInteger(
            value, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
            static_cast<std::int64_t>(std::numeric_limits<T>::max()), std::is_signed_v<T> ? "Int" : "UInt"));
    } else if constexpr (std::is_same_v<T, double>) {
        return detail::readDouble(value);
    } else if constexpr (std::is_same_v<T, float>) {
        return detail::readFloat(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return detail::readString(value);
    } else if constexpr (std::is_same_v<T, Date>) {
        return dateFromJson(value);
    } else if constexpr (detail::IsOptional<T>::value) {
        if (detail::isNull(value))
            return T{};
        return T{decode<typename T::value_type>(value)};
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        return dataFromJson(value);
    } else if constexpr (detail::IsVector<T>::value) {
        const std::size_t count = detail::arraySize(value);
        T result;
        result.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            try {
                result.push_back(decode<typename T::value_type>(detail::arrayElement(value, i)));
            } catch (const DecodingError& e) {
                throw e.nestedIn(detail::indexComponent(i));
            }
        }
        return result;
    } else if constexpr (detail::IsStringMap<T>::value) {
        T result;
        for (const std::string& key : detail::objectKeys(value)) {
            try {
                result.emplace(key, decode<typename T::mapped_type>(*detail::findMember(value, key)));
            } catch (const DecodingError& e) {
                throw e.nestedIn(key);
            }
        }
        return result;
    } else if constexpr (detail::HasStaticFromJson<T>) {
        return T::fromJson(value);
    } else if constexpr (detail::HasAdlFromJson<T>) {
        return fromJson(value, std::type_identity<T>{});
    } else if constexpr (detail::HasStaticParse<T>) {
        std::string text = detail::readString(value);
        std::optional<T> parsed = T::parse(text);
        if (!parsed)
            detail::throwParseRejected(text, "value");
        return std::move(*parsed);
    } else {
        static_assert(detail::dependentFalse<T>, "no JSON decoding for this type");
    }
}

// Encodes a value (see the hooks above for own types); an empty optional gives null.
template <class T> auto encode(const T& value) {
    if constexpr (std::is_same_v<T, Json>) {
        return value;
    } else if constexpr (std::is_same_v<T, bool>) {
        return detail::makeBool(value);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && sizeof(T) == 8) {
        return detail::makeUnsigned(value);
    } else if constexpr (std::is_integral_v<T>) {
        return detail::makeFor<T>(detail::makeInteger, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_same_v<T, float>) {
        return floatToJson(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        return detail::makeFor<T>(detail::makeDouble, static_cast<double>(value));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return detail::makeFor<T>(detail::makeString, std::string_view(value));
    } else if constexpr (std::is_same_v<T, Date>) {
        return dateToJson(value);
    } else if constexpr (detail::IsOptional<T>::value) {
        return value ? encode(*value) : detail::makeFor<T>(detail::makeNull);
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        return dataToJson(value);
    } else if constexpr (detail::IsVector<T>::value) {
        auto result = detail::makeFor<T>(detail::makeArray);
        for (const auto& element : value)
            detail::append(result, encode(element));
        return result;
    } else if constexpr (detail::IsStringMap<T>::value) {
        auto result = detail::makeFor<T>(detail::makeObject);
        for (const auto& [key, element] : value)
            detail::setMember(result, key, encode(element));
        return result;
    } else if constexpr (detail::HasMemberToJson<T>) {
        return value.toJson();
    } else if constexpr (detail::HasAdlToJson<T>) {
        return toJson(value);
    } else if constexpr (detail::HasMemberToString<T>) {
        return detail::makeString(value.toString());
    } else {
        static_assert(detail::dependentFalse<T>, "no JSON encoding for this type");
    }
}

namespace detail {
template <class Fn> auto decodeMember(const Json& member, std::string_view key, Fn&& decodeFn) {
    try {
        return std::invoke(decodeFn, member);
    } catch (const DecodingError& e) {
        throw e.nestedIn(key);
    }
}
} // namespace detail

// The member `key` of an object, decoded with `decodeFn` (a callable taking const Json&). A missing key
// is keyNotFound, a null valueNotFound; `object` that is not an object is typeMismatch.
template <class Fn> auto required(const Json& object, std::string_view key, Fn&& decodeFn) {
    const Json* member = detail::findMember(object, key);
    if (!member)
        detail::throwKeyNotFound(key);
    if (detail::isNull(*member)) {
        try {
            detail::throwValueNotFound("value");
        } catch (const DecodingError& e) {
            throw e.nestedIn(key);
        }
    }
    return detail::decodeMember(*member, key, std::forward<Fn>(decodeFn));
}

template <class T> T required(const Json& object, std::string_view key) {
    const Json* member = detail::findMember(object, key);
    if (!member)
        detail::throwKeyNotFound(key);
    if (detail::isNull(*member)) {
        try {
            detail::throwValueNotFound(detail::typeName<T>());
        } catch (const DecodingError& e) {
            throw e.nestedIn(key);
        }
    }
    return detail::decodeMember(*member, key, [](const Json& v) { return decode<T>(v); });
}

// The member `key`, or none when it is absent or null; a present value of the wrong type still throws.
template <class Fn> auto optional(const Json& object, std::string_view key, Fn&& decodeFn) {
    using Result = std::decay_t<std::invoke_result_t<Fn, const Json&>>;
    const Json* member = detail::findMember(object, key);
    if (!member || detail::isNull(*member))
        return std::optional<Result>{};
    return std::optional<Result>{detail::decodeMember(*member, key, std::forward<Fn>(decodeFn))};
}

template <class T> std::optional<T> optional(const Json& object, std::string_view key) {
    return optional(object, key, [](const Json& v) { return decode<T>(v); });
}

// The member `key`, or `fallback` when it is absent or null; a present value of the wrong type throws.
template <class T> T defaulted(const Json& object, std::string_view key, T fallback) {
    std::optional<T> value = optional<T>(object, key);
    return value ? std::move(*value) : std::move(fallback);
}

// A decoder for values stored as text: reads a JSON string and converts it with `parse` (a callable
// returning std::optional); text that `parse` rejects is a dataCorrupted error naming `what`.
template <class Parse> auto parsedString(Parse parse, std::string_view what) {
    return [parse = std::move(parse), what](const Json& value) {
        std::string text = detail::readString(value);
        auto parsed = std::invoke(parse, std::string_view(text));
        if (!parsed)
            detail::throwParseRejected(text, what);
        return std::move(*parsed);
    };
}

// Decodes an array element by element: an element that fails to decode is left out and reported to
// `onSkipped(index, error)` (error is a std::exception_ptr, a DecodingError with the element's index in
// its path when the element did not have the right shape). Only a value that is not an array fails as
// a whole (typeMismatch).
template <class T, class Decode, class OnSkipped>
std::vector<T> lossyArray(const Json& value, Decode&& decodeFn, OnSkipped&& onSkipped) {
    const std::size_t count = detail::arraySize(value);
    std::vector<T> result;
    result.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::exception_ptr failure;
        try {
            result.push_back(std::invoke(decodeFn, detail::arrayElement(value, i)));
        } catch (const DecodingError& e) {
            failure = std::make_exception_ptr(e.nestedIn(detail::indexComponent(i)));
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        if (failure)
            std::invoke(onSkipped, i, failure);
    }
    return result;
}

template <class T, class OnSkipped> std::vector<T> lossyArray(const Json& value, OnSkipped&& onSkipped) {
    return lossyArray<T>(
        value, [](const Json& v) { return decode<T>(v); }, std::forward<OnSkipped>(onSkipped));
}

// Writes `key` only when the optional holds a value: absent optionals are left out, never null.
template <class J, class T>
requires std::same_as<J, Json>
void putOptional(J& object, std::string_view key, const std::optional<T>& value) {
    if (value)
        detail::setMember(object, key, encode(*value));
}

} // namespace json
} // namespace velnor

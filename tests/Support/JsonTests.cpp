/*
 * Pins down the text the json helpers write and the input they accept or refuse, by comparing
 * whole encoded strings, decoded values and the fields of DecodingError. Encoding tests build a
 * Json value and compare the output of encodeJson; decoding tests take text through parseJson and
 * then through typed readers such as required, optional and defaulted. Entry is the sample record
 * that the round-trip, nested-path and lossy-array tests decode. The tests share no changing
 * state, so they can run in any order.
 */
#include "Support/Json.hpp"
#include "Support/Uuid.hpp"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velnor {
namespace {

using namespace std::chrono_literals;

// Sample record whose fields are read in different ways: jobId and createdAt must be present,
// audioURLString may be absent or null, and retries falls back to 0.
struct Entry {
    std::string jobId;
    std::optional<std::string> audioURLString;
    int retries = 0;
    Date createdAt{};

    // The braces fill the members by position, so the reads must stay in the order of the
    // declarations. A braced list is evaluated left to right, so when several fields are bad the
    // error is that of the earliest one.
    static Entry fromJson(const Json& j) {
        return {json::required<std::string>(j, "jobId"), json::optional<std::string>(j, "audioURLString"),
                json::defaulted<int>(j, "retries", 0), json::required<Date>(j, "createdAt")};
    }
    Json toJson() const {
        // createdAt goes through dateToJson and is stored as seconds from the reference date, not
        // from the clock's epoch.
        Json j = {{"jobId", jobId}, {"retries", retries}, {"createdAt", json::dateToJson(createdAt)}};
        // An empty optional adds no key at all, which the round-trip test checks by finding no
        // null in the text.
        json::putOptional(j, "audioURLString", audioURLString);
        return j;
    }
    bool operator==(const Entry&) const = default;
};

// The instant that is written as 0. Date{} lies 978307200 seconds before it, as the date test
// checks.
Date referenceDate() {
    return Date(std::chrono::seconds(json::referenceDateOffsetSeconds));
}

TEST(JsonEncode, FollowsThePlatformsDefaults) {
    struct Case {
        const char* name;
        Json value;
        std::string expected;
    };
    // In the invalid UTF-8 row the lone FF byte becomes one U+FFFD (EF BF BD), and the cut-off
    // pair E2 82 becomes a single one too. Those literals are split because the letter b after an
    // escape would be read as another hex digit. The float32 row needs floatToJson: 0.3f simply
    // widened to double would print as 0.30000001192092896.
    const Case cases[] = {
        {"slash escaped", Json("https://host/api/v1"), R"("https:\/\/host\/api\/v1")"},
        {"non-ASCII raw", Json("Привет, мир"), "\"Привет, мир\""},
        {"invalid UTF-8 replaced",
         Json(std::string("a\xFF"
                          "b\xE2\x82")),
         "\"a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD\""},
        {"controls escaped", Json(std::string("q\"\\\n\t\x01", 6)), R"("q\"\\\n\t\u0001")"},
        {"keys sorted", Json::parse(R"({"b":1,"a":{"d":[],"c":null}})"), R"({"a":{"c":null,"d":[]},"b":1})"},
        {"float32 shortest", json::floatToJson(0.3f), "0.3"},
        {"double shortest", Json(0.1), "0.1"},
        {"integral double", Json(2.0), "2"},
        {"negative integer", Json(-42), "-42"},
        {"large unsigned", Json(std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
        {"not finite", Json(std::nan("")), "null"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(json::encodeJson(c.value), c.expected) << c.name;
}

TEST(JsonEncode, PrettyPrintsLikeThePlatformAndCanKeepSlashes) {
    const Json value = Json::parse(R"({"a":[1,2],"b":"x/y"})");
    // Pretty printing indents by two spaces and puts a space on both sides of the colon. Slashes
    // are still escaped here, because that is a separate option.
    EXPECT_EQ(json::encodeJson(value, {.prettyPrinted = true}),
              "{\n  \"a\" : [\n    1,\n    2\n  ],\n  \"b\" : \"x\\/y\"\n}");
    EXPECT_EQ(json::encodeJson(value, {.escapeSlashes = false}), R"({"a":[1,2],"b":"x/y"})");
}

TEST(JsonRoundTrip, KeepsSlashesFloatsDatesAndAbsentOptionals) {
    // Half a second is exact in binary, so the date prints as 86400.5 and compares equal after the
    // trip. The %20 in the path must come through undecoded.
    const Entry withAudio{"job/1", "file:///tmp/a%20b.caf", 2, referenceDate() + 86400s + 500ms};
    const Entry withoutAudio{"job-2", std::nullopt, 0, referenceDate() - 1s};

    const std::string text = json::encodeJson(json::encode(std::vector<Entry>{withAudio, withoutAudio}));
    EXPECT_NE(text.find(R"("audioURLString":"file:\/\/\/tmp\/a%20b.caf")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("createdAt":86400.5)"), std::string::npos) << text;
    // The comma keeps -1 from matching a longer number such as -1.5. One does follow, because keys
    // are sorted and jobId comes after createdAt.
    EXPECT_NE(text.find(R"("createdAt":-1,)"), std::string::npos) << text;
    EXPECT_EQ(text.find("null"), std::string::npos) << "an absent optional is left out: " << text;

    EXPECT_EQ(json::decode<std::vector<Entry>>(json::parseJson(text)),
              (std::vector<Entry>{withAudio, withoutAudio}));

    // Encodes, parses and encodes again, so the second text is made from parsed doubles and must
    // still be the short form.
    const Json floats =
        json::parseJson(json::encodeJson(json::encode(std::vector<float>{0.3f, 1e-7f, 3.4e38f})));
    EXPECT_EQ(json::encodeJson(floats), "[0.3,1e-07,3.4e+38]");
    // Narrowing the parsed doubles to float gives back the values that went in, because the
    // shortest text of a float still identifies it.
    EXPECT_EQ(json::decode<std::vector<float>>(floats), (std::vector<float>{0.3f, 1e-7f, 3.4e38f}));
}

TEST(JsonDates, CountSecondsFrom2001) {
    EXPECT_EQ(json::dateToJson(referenceDate()).get<double>(), 0.0);
    EXPECT_EQ(json::dateToJson(Date{}).get<double>(), -978307200.0);
    EXPECT_EQ(json::dateFromJson(Json(1.25)), referenceDate() + 1250ms);
    EXPECT_EQ(json::dateFromJson(Json(0)), referenceDate());
    // Beyond what the clock can hold: clamped, not wrapped.
    EXPECT_EQ(json::dateFromJson(Json(1e300)), Date::max());
    // A plain conversion of a double this far out of range to an integer tick count would be
    // undefined, so the clamp has to come before it.
    EXPECT_EQ(json::dateFromJson(Json(-1e300)), Date::min());
    // The clock's own ends are written without overflowing, and read back where they were.
    EXPECT_LT(json::dateToJson(Date::min()).get<double>(), -9.0e9);
    EXPECT_EQ(json::dateFromJson(json::dateToJson(Date::min())), Date::min());
    EXPECT_GT(json::dateToJson(Date::max()).get<double>(), 8.0e9);
}

TEST(JsonData, IsStrictBase64) {
    // Five bytes give eight characters, the last one padding. 250 begins with the bits 111110,
    // index 62, which is + in the standard alphabet and - in the URL one.
    const std::vector<std::uint8_t> bytes{0, 1, 2, 250, 255};
    const Json encoded = json::encode(bytes);
    EXPECT_EQ(encoded, Json("AAEC+v8="));
    EXPECT_EQ(json::decode<std::vector<std::uint8_t>>(encoded), bytes);
    // The same text without its padding is refused, although the bytes could still be worked out.
    EXPECT_THROW(json::decode<std::vector<std::uint8_t>>(Json("AAEC+v8")), DecodingError);
}

// Which reading of which JSON fails, and how.
TEST(JsonDecode, IsStrictAboutTypes) {
    using Kind = DecodingError::Kind;
    // read makes the one call that is expected to throw. path is the expected pathText(), empty
    // when the error concerns the root value.
    struct Case {
        const char* name;
        const char* text;
        std::function<void(const Json&)> read;
        Kind kind;
        std::string path;
    };
    // typeMismatch means the JSON value is of the wrong kind; dataCorrupted means the kind is
    // right but the value does not fit, as with 1.5 for an int64 or 3000000000 for an int32, whose
    // largest value is 2147483647. An absent key and an explicit null are told apart as
    // keyNotFound and valueNotFound. In the nested row the second element has the number 7 as its
    // jobId, so the path is list[1].jobId.
    const Case cases[] = {
        {"Bool from 1", R"({"k":1})", [](const Json& j) { json::required<bool>(j, "k"); }, Kind::typeMismatch,
         "k"},
        {"Bool from \"true\"", R"({"k":"true"})", [](const Json& j) { json::required<bool>(j, "k"); },
         Kind::typeMismatch, "k"},
        {"Int from true", R"({"k":true})", [](const Json& j) { json::required<int>(j, "k"); },
         Kind::typeMismatch, "k"},
        {"Int from 1.5", R"({"k":1.5})", [](const Json& j) { json::required<std::int64_t>(j, "k"); },
         Kind::dataCorrupted, "k"},
        {"Int32 overflow", R"({"k":3000000000})", [](const Json& j) { json::required<std::int32_t>(j, "k"); },
         Kind::dataCorrupted, "k"},
        {"UInt from -1", R"({"k":-1})", [](const Json& j) { json::required<std::uint32_t>(j, "k"); },
         Kind::dataCorrupted, "k"},
        {"String from 5", R"({"k":5})", [](const Json& j) { json::required<std::string>(j, "k"); },
         Kind::typeMismatch, "k"},
        {"Double from \"1\"", R"({"k":"1"})", [](const Json& j) { json::required<double>(j, "k"); },
         Kind::typeMismatch, "k"},
        {"missing key", R"({})", [](const Json& j) { json::required<std::string>(j, "k"); },
         Kind::keyNotFound, "k"},
        {"null required", R"({"k":null})", [](const Json& j) { json::required<std::string>(j, "k"); },
         Kind::valueNotFound, "k"},
        {"optional of the wrong type", R"({"k":1})",
         [](const Json& j) { json::optional<std::string>(j, "k"); }, Kind::typeMismatch, "k"},
        {"not an object", R"([1])", [](const Json& j) { json::required<int>(j, "k"); }, Kind::typeMismatch,
         ""},
        {"nested element", R"({"list":[{"jobId":"a","createdAt":0},{"jobId":7,"createdAt":0}]})",
         [](const Json& j) { json::required<std::vector<Entry>>(j, "list"); }, Kind::typeMismatch,
         "list[1].jobId"},
        {"bad UUID text", R"({"id":"not-a-uuid"})", [](const Json& j) { json::required<Uuid>(j, "id"); },
         Kind::dataCorrupted, "id"},
    };
    for (const Case& c : cases) {
        try {
            c.read(json::parseJson(c.text));
            // Reached when read returns normally, so a reader that accepts a bad value fails the
            // test instead of passing silently.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.name;
            EXPECT_EQ(e.pathText(), c.path) << c.name;
            EXPECT_EQ(e.domain(), "NSCocoaErrorDomain") << c.name;
            // The two kinds for a value that is not there share code 4865; the other kinds use
            // 4864.
            const bool missing = c.kind == Kind::keyNotFound || c.kind == Kind::valueNotFound;
            EXPECT_EQ(e.code(), missing ? 4865 : 4864) << c.name;
            EXPECT_EQ(e.typeName(), "DecodingError") << c.name;
            // An empty path would be found in any description, so checking it would prove nothing.
            if (!c.path.empty()) {
                EXPECT_NE(e.description().find(c.path), std::string::npos) << e.description();
            }
        }
    }
}

TEST(JsonDecode, AcceptsWhatThePlatformAccepts) {
    // 2.0 and 1e3 are written as floating-point numbers but are whole, so the integer readers take
    // them, unlike 1.5 in the test above. The value of "big" is 2^64 - 1, the largest uint64. The
    // key "extra" is not read and must cause no error.
    const Json j = json::parseJson(
        R"({"int":2.0,"exp":1e3,"big":18446744073709551615,"real":3,"null":null,"extra":{"ignored":true},
            "id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"})");
    EXPECT_EQ(json::required<int>(j, "int"), 2);
    EXPECT_EQ(json::required<int>(j, "exp"), 1000);
    EXPECT_EQ(json::required<std::uint64_t>(j, "big"), 18446744073709551615ULL);
    EXPECT_EQ(json::required<double>(j, "real"), 3.0);
    EXPECT_EQ(json::optional<std::string>(j, "null"), std::nullopt);
    EXPECT_EQ(json::optional<std::string>(j, "absent"), std::nullopt);
    // An explicit null is treated like an absent key. The fallback is true because false could
    // also come from a bool that was merely zeroed.
    EXPECT_EQ(json::defaulted<bool>(j, "null", true), true);
    EXPECT_EQ(json::defaulted<std::string>(j, "absent", "fallback"), "fallback");
    // The input is in lower case; toString and encode both write upper case.
    EXPECT_EQ(json::required<Uuid>(j, "id").toString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(json::encode(json::required<Uuid>(j, "id")), Json("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    // parsedString turns a text-parsing function into a decoder that required accepts. The version
    // is the first digit of the third group, 495a.
    EXPECT_EQ(json::required(j, "id", json::parsedString(&Uuid::parse, "UUID")).version(), 4);
}

TEST(JsonLossyArray, SkipsOnlyTheBadElement) {
    const Json list =
        json::parseJson(R"([{"jobId":"a","createdAt":1},{"createdAt":2},{"jobId":"c","createdAt":3}])");
    std::vector<std::pair<std::size_t, std::exception_ptr>> skipped;
    // The error is kept as an exception_ptr, so it can be rethrown and examined after the whole
    // list has been read.
    const std::vector<Entry> entries = json::lossyArray<Entry>(
        list, [&](std::size_t index, std::exception_ptr error) { skipped.emplace_back(index, error); });

    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].jobId, "a");
    EXPECT_EQ(entries[1].jobId, "c");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].first, 1u);
    try {
        std::rethrow_exception(skipped[0].second);
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.kind(), DecodingError::Kind::keyNotFound);
        // The list itself is the root here, so the path begins with the element's index.
        EXPECT_EQ(e.pathText(), "[1].jobId");
    }

    // Only a value that is not an array fails as a whole.
    EXPECT_THROW(
        json::lossyArray<Entry>(json::parseJson(R"({"a":1})"), [](std::size_t, std::exception_ptr) {}),
        DecodingError);
}

TEST(JsonLossyArray, ReportsOtherErrorsOfTheDecoderUnchanged) {
    std::vector<std::exception_ptr> skipped;
    // Passes its own element decoder, which throws for 2 with an Error rather than a
    // DecodingError. That still costs just the one element, so 1 and 3 remain.
    const auto values = json::lossyArray<int>(
        json::parseJson("[1,2,3]"),
        [](const Json& v) {
            if (v == 2)
                throw Error("нельзя", "Test", 7);
            return v.get<int>();
        },
        [&](std::size_t, std::exception_ptr error) { skipped.push_back(error); });
    EXPECT_EQ(values, (std::vector<int>{1, 3}));
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(errorInfo(skipped[0]).code, 7);
}

TEST(JsonParse, RejectsWhatIsNotJsonClearly) {
    // In order: empty text, an unfinished object, a trailing comma, a second value after the
    // first, a byte that is not UTF-8, and a number beyond the range of a double, which ends near
    // 1.8e308.
    for (const std::string text : {"", "{", "{\"a\":1,}", "[1] 2", "{\"a\":\"\xFF\"}", "1e400"}) {
        try {
            json::parseJson(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted) << text;
            EXPECT_EQ(e.code(), 4864);
            // The description is matched by its fixed Russian words for "not JSON", so a change of
            // wording has to be made here too.
            EXPECT_NE(e.description().find("не JSON"), std::string::npos) << e.description();
        }
    }
    // A bare number is a complete document; the outermost value need not be an object or an array.
    EXPECT_EQ(json::parseJson("3"), Json(3));

    // 600 nested arrays are refused and 100 are accepted, so the depth limit may move between
    // those two without breaking the test.
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    EXPECT_THROW(json::parseJson(deep), DecodingError);
    EXPECT_NO_THROW(json::parseJson(std::string(100, '[') + std::string(100, ']')));
    // Brackets inside strings do not count.
    EXPECT_NO_THROW(json::parseJson("\"" + std::string(600, '[') + "\""));
}

} // namespace
} // namespace velnor

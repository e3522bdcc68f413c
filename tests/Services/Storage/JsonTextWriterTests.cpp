/*
 * Holds the streaming JSON writer to the exact text of the shared encoder. Whole values go through
 * it first, then one object is built by hand from typed and parsed members, each appended to the
 * caller's string.
 */
#include "Services/Storage/JsonTextWriter.hpp"
#include "Support/Json.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace velnor {
namespace {

// The queue files' writer must give byte for byte what the shared encoder gives.
TEST(JsonTextWriter, WritesWhatTheSharedEncoderWrites) {
    // Three kinds of ill-formed UTF-8: a lead byte with no continuation, an encoded surrogate, and
    // a four-byte sequence cut after three bytes.
    const std::string illFormed = std::string("a\xC3") + "b\xED\xA0\x80" + "c\xF0\x9F\x98";
    const Json values[] = {
        Json::parse(R"({"a/b":"x/y","q":"\"\\","ctl":"\u0001\b\f\n\r\t\u001f","ru":"Привет, мир","e":[]})"),
        Json::array({1.0, 0.1, -1.5e-300, 1e21, 794412345.25, std::int64_t(-7), std::uint64_t(1) << 63, true,
                     nullptr}),
        Json{{"nested", {{"deeper", Json::array({Json::object(), "😀"})}}}, {"", ""}},
        Json(illFormed),
        Json::array({std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}),
    };
    for (const Json& value : values) {
        // The replace handler is needed because a strict dump throws on the ill-formed string.
        SCOPED_TRACE(value.dump(-1, ' ', true, Json::error_handler_t::replace));
        std::string out;
        JsonTextWriter writer(out);
        writer.value(value);
        EXPECT_EQ(out, json::encodeJson(value));
    }

    // Typed writes, and a parsed value written without a second check, in one object.
    std::string out;
    JsonTextWriter writer(out);
    // The members are written in ascending key order: date, parsed, text, z. The expected object
    // lists them differently, yet its encoding must match byte for byte.
    writer.beginObject();
    writer.key("date");
    writer.date(json::dateFromReferenceSeconds(-6342969600.0));
    writer.key("parsed");
    writer.parsedValue(values[0]);
    writer.key("text");
    writer.string(illFormed);
    writer.parsedMembers(Json{{"z", 1}});
    writer.endObject();
    EXPECT_EQ(out, json::encodeJson(
                       Json{{"text", illFormed}, {"date", -6342969600.0}, {"parsed", values[0]}, {"z", 1}}));
}

} // namespace
} // namespace velnor

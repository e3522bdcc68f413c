/*
 * Checks rules that need no network: the texts and codes of server errors, what a failure means
 * for a delivery, which redirects may be followed, and how a stored transcript request decodes.
 * Errors, verdicts and redirects are tables whose rows pair an input with the expected outcome,
 * and one loop per table runs them, so a new case is usually just a new row. The expected Russian
 * texts are compared in full, so a changed wording breaks these tests. The redirect logging test
 * alone needs collaborators: a log writer driven by a manual scheduler, and two sinks that capture
 * what was logged.
 */
#include "Platform/HttpTransport.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Services/Server/SameOriginRedirectGuard.hpp"
#include "Services/Server/ServerError.hpp"
#include "Services/Server/TranscriptRequest.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Json.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SystemLog.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velnor {
namespace {

// A text that does not parse is reported but does not stop the test, since EXPECT_TRUE carries on
// and the empty optional is returned. Callers that dereference the result therefore depend on
// their literal being a valid URL.
std::optional<Url> urlOf(std::string_view text) {
    auto url = Url::parse(text);
    EXPECT_TRUE(url) << text;
    return url;
}

TEST(ServerErrorTest, CasesCarryTheirRussianTextsDomainAndCode) {
    struct Case {
        ServerError error;
        std::string description;
        ServerError::Kind kind;
    };
    // Rows with a second detail show what the text leaves out: a rejected pairing gives its
    // status, 409, but not the server's own words, and a validation failure with no field names
    // falls back to the 422 text without quoting the body.
    const std::vector<Case> cases{
        {ServerError::httpError(500), "Ошибка сервера (код 500)", ServerError::Kind::httpError},
        {ServerError::validationFailed({"name", "code"}, "{}"), "Сервер отверг поля: name, code",
         ServerError::Kind::validationFailed},
        {ServerError::validationFailed({}, "x"), "Сервер отверг данные (422)",
         ServerError::Kind::validationFailed},
        {ServerError::invalidServerURL("адрес не годится"), "адрес не годится",
         ServerError::Kind::invalidServerURL},
        {ServerError::pairingRejected(409, "занято"), "Ошибка сервера (код 409)",
         ServerError::Kind::pairingRejected},
        {ServerError::unauthorized(), "Устройство отозвано на сервере", ServerError::Kind::unauthorized},
        {ServerError::notPaired(), "Устройство не привязано", ServerError::Kind::notPaired},
        {ServerError::notAuthenticated(), "Устройство не авторизовано — пройдите настройку заново",
         ServerError::Kind::notAuthenticated},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.description(), c.description);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.domain(), "Velnor.ServerClient.ServerError");
        // The code is the number of the kind, not the HTTP status, so httpError(500) and
        // httpError(503) share one code. Renumbering the enumerators would change the codes.
        EXPECT_EQ(c.error.code(), static_cast<std::int64_t>(c.kind));
    }
}

TEST(DeliveryVerdictTest, JudgesEveryFailureByTheErrorAlone) {
    const auto refused = [](std::string reason) { return DeliveryVerdict::refused(std::move(reason)); };
    struct Case {
        std::exception_ptr error;
        DeliveryVerdict expected;
    };
    // The status decides for both httpError and pairingRejected: 401, 408, 429, 302 and the 5xx
    // rows may succeed later, while the other 4xx rows are final. Statuses without a text of their
    // own, such as 409 and 418, share one that quotes the code. Errors about the address, the
    // pairing or the token are held, because the record itself is not at fault.
    const std::vector<Case> cases{
        {std::make_exception_ptr(UrlError(UrlErrorCode::timedOut)), DeliveryVerdict::transient()},
        {std::make_exception_ptr(DecodingError::corrupted("x")), DeliveryVerdict::transient()},
        {std::make_exception_ptr(std::runtime_error("x")), DeliveryVerdict::transient()},
        {std::make_exception_ptr(ServerError::httpError(401)), DeliveryVerdict::transient()},
        {std::make_exception_ptr(ServerError::httpError(408)), DeliveryVerdict::transient()},
        {std::make_exception_ptr(ServerError::httpError(429)), DeliveryVerdict::transient()},
        {std::make_exception_ptr(ServerError::httpError(503)), DeliveryVerdict::transient()},
        {std::make_exception_ptr(ServerError::httpError(302)), DeliveryVerdict::transient()},
        {std::make_exception_ptr(ServerError::httpError(400)), refused("сервер отклонил запрос (400)")},
        {std::make_exception_ptr(ServerError::httpError(403)),
         refused("сервер отказал в доступе (403) — обратитесь к администратору")},
        {std::make_exception_ptr(ServerError::httpError(404)), refused("сервер не нашёл адрес приёма (404)")},
        {std::make_exception_ptr(ServerError::httpError(413)),
         refused("запись слишком большая для сервера (413)")},
        {std::make_exception_ptr(ServerError::httpError(415)),
         refused("сервер не принимает формат файла (415)")},
        {std::make_exception_ptr(ServerError::httpError(418)), refused("сервер отклонил запись (код 418)")},
        {std::make_exception_ptr(ServerError::httpError(409)), refused("сервер отклонил запись (код 409)")},
        {std::make_exception_ptr(ServerError::pairingRejected(403, "нет")),
         refused("сервер отказал в доступе (403) — обратитесь к администратору")},
        {std::make_exception_ptr(ServerError::pairingRejected(500, std::nullopt)),
         DeliveryVerdict::transient()},
        {std::make_exception_ptr(ServerError::validationFailed({}, "")),
         refused("сервер отклонил данные (422)")},
        {std::make_exception_ptr(ServerError::validationFailed({"language", "segments"}, "")),
         refused("сервер отклонил данные (422): language, segments")},
        {std::make_exception_ptr(ServerError::invalidServerURL("x")), DeliveryVerdict::hold()},
        {std::make_exception_ptr(ServerError::unauthorized()), DeliveryVerdict::hold()},
        {std::make_exception_ptr(ServerError::notPaired()), DeliveryVerdict::hold()},
        {std::make_exception_ptr(ServerError::notAuthenticated()), DeliveryVerdict::hold()},
        // A header value refused before sending would be refused again on every try.
        {std::make_exception_ptr(HeaderValueRefused("X-App-Version")),
         refused("недопустимое значение заголовка X-App-Version")},
        {std::make_exception_ptr(HeaderValueRefused("X-Client-Job-Id")),
         refused("недопустимое значение заголовка X-Client-Job-Id")},
        {std::make_exception_ptr(HeaderValueRefused("x-device-token")), DeliveryVerdict::hold()},
    };
    // An exception_ptr cannot be printed usefully, so the row's index is what identifies a failing
    // case.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const DeliveryVerdict got = deliveryVerdict(cases[i].error);
        EXPECT_EQ(got, cases[i].expected) << "case " << i << ": " << toString(got.kind) << " " << got.reason;
    }
    // The reason for a bare 422 must match the one given above for a validation failure without
    // field names.
    EXPECT_EQ(permanentReason(422), "сервер отклонил данные (422)");
}

TEST(SameOriginRedirectGuardTest, AllowsOnlyTheSameSchemeHostAndPort) {
    struct Case {
        const char* from;
        const char* to;
        bool allowed;
    };
    const Case cases[] = {
        {"https://a.example/x", "https://a.example/y?q=1", true},
        {"https://a.example/x", "http://a.example/x", false},
        {"https://a.example/x", "https://a.example:443/x", true},
        {"https://a.example/x", "https://a.example:8443/x", false},
        {"HTTPS://A.Example/x", "https://a.example/x", true},
        {"https://a.example/x", "https://b.example/x", false},
        {"http://127.0.0.1:8080/x", "http://localhost:8080/x", false},
        {"http://a.example/x", "http://a.example:80/x", true},
        {"velnor-x://a.example/x", "velnor-x://a.example/y", true},
        {"velnor-x://a.example/x", "velnor-x://a.example:1/y", false},
        {"https://a.example/x", "mailto:someone@a.example", false},
        {"https://a.example/x", "file:///etc/passwd", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SameOriginRedirectGuard::allowsRedirect(urlOf(c.from), urlOf(c.to)), c.allowed)
            << c.from << " -> " << c.to;
    // With either side missing there is no origin to compare, and the answer is a refusal.
    EXPECT_FALSE(SameOriginRedirectGuard::allowsRedirect(std::nullopt, urlOf("https://a.example/")));
    EXPECT_FALSE(SameOriginRedirectGuard::allowsRedirect(urlOf("https://a.example/"), std::nullopt));
}

TEST(SameOriginRedirectGuardTest, LogsOnlyRefusals) {
    // The structured record goes to a writer of this test's own, with no file.
    ManualScheduler scheduler;
    CaptureLogSink mirror;
    VelLogWriter::Options options;
    options.systemLogSink = &mirror;
    // The writer keeps the address of mirror, so mirror is declared first and outlives it. The
    // guard is given just its own sink; its structured record reaches this writer because
    // ScopedWriter installs it for the length of the test.
    VelLogWriter writer(std::move(options), scheduler, scheduler.makeExecutor("com.velnor.app.vellog"));
    VelLog::ScopedWriter installed(writer);
    CaptureLogSink sink;
    const SameOriginRedirectGuard guard(&sink);
    EXPECT_TRUE(guard.shouldFollow(*urlOf("https://a.example/x"), *urlOf("https://a.example/y"), 302));
    EXPECT_TRUE(sink.entries().empty());
    EXPECT_FALSE(guard.shouldFollow(*urlOf("https://a.example/x"), *urlOf("mailto:x@y"), 301));
    // The line names the hosts and not the full URLs; a mailto target has no host, hence the
    // question mark.
    EXPECT_EQ(sink.texts(), std::vector<std::string>{"redirect refused: a.example → ? (HTTP 301)"});
    // The writer's work waits on the manual scheduler, so it has to be run before the mirror is
    // counted. The count of one also covers the followed redirect above, which must leave no
    // record.
    scheduler.runUntilIdle();
    EXPECT_EQ(mirror.entries().size(), 1u) << "one redirectRefused record";
}

TEST(TranscriptRequestTest, StoredRequestsDecodeWithDefaults) {
    const auto decode = [](std::string_view text) {
        return json::decode<TranscriptRequest>(json::parseJson(text));
    };
    // Of the top-level keys just segments is given; the rest take defaults, so requests stored
    // without them stay readable.
    const TranscriptRequest minimal =
        decode(R"({"segments": [{"start": 1, "end": 2, "speaker": "S", "text": "t"}]})");
    EXPECT_EQ(minimal.language, "auto");
    EXPECT_EQ(minimal.durationSeconds, 0);
    EXPECT_EQ(minimal.pauseCount, 0);
    EXPECT_EQ(minimal.pausedSeconds, 0);
    EXPECT_FALSE(minimal.clientJobId);
    EXPECT_FALSE(minimal.segments.at(0).noSpeechProb);

    // Defaults do not extend to segments or to a segment's text. A value of the wrong type is an
    // error too and is not converted: an object is no list, and the string "61" is no number.
    EXPECT_THROW(decode(R"({"language": "ru"})"), DecodingError);
    EXPECT_THROW(decode(R"({"segments": [{"start": 1, "end": 2, "speaker": "S"}]})"), DecodingError);
    EXPECT_THROW(decode(R"({"segments": {}})"), DecodingError);
    EXPECT_THROW(decode(R"({"segments": [], "duration_seconds": "61"})"), DecodingError);

    // What is encoded reads back the same.
    TranscriptRequest full;
    // Each optional field is filled here, because one left empty would compare equal even if
    // encoding dropped it.
    full.segments.push_back({.start = 0.25,
                             .end = 1.5,
                             .speaker = "Я",
                             .text = "да",
                             .noSpeechProb = 0.1f,
                             .avgLogprob = -0.3f,
                             .compressionRatio = 2.5f});
    full.language = "ru";
    full.durationSeconds = 3600;
    full.pauseCount = 2;
    full.pausedSeconds = 40;
    full.clientJobId = "J";
    EXPECT_EQ(json::decode<TranscriptRequest>(full.toJson()), full);
    // The response keeps the id and tolerates the extra status key.
    EXPECT_EQ(json::decode<TranscriptResponse>(json::parseJson(R"({"transcript_id": 42, "status": "ok"})")),
              TranscriptResponse{42});
}

} // namespace
} // namespace velnor

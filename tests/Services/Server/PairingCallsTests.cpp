// The pairing, pair-result and public-configuration calls against the loopback test server, and the
// checked bot link.

#include "Services/Server/PairingPayloads.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Services/Settings/AppConstants.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/ServerFixture.hpp"
#include "Support/SystemLog.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velnor {
namespace {

using testserver::Answer;
using namespace std::chrono_literals;

// The client is held by pointer so that a test can replace it, which gives it a fresh memory of
// whether the server takes the POST form of the result call.
class PairingCalls : public ServerFixture {
protected:
    PairingCalls() {
        // A token is configured so that the tests see it is never sent.
        client = makeClient(server.baseURL());
    }

    // This hides the base fixture's version and fixes the token, so that clients remade inside a
    // test carry one too and the checks for an absent X-Device-Token header keep their meaning.
    std::unique_ptr<ServerClient> makeClient(Url base) {
        return ServerFixture::makeClient(std::move(base), std::string("stale-token"));
    }

    // Only the two optional fields vary. The code, device name and platform are fixed, and the
    // expected bodies repeat them.
    Task<PairResponse> pair(std::optional<std::string> userName, std::optional<std::string> installId) {
        return client->pair("123456", "MacBookPro18,3", std::move(userName), "mac", std::move(installId));
    }

    // The prefix ends in a slash, which leaves out the pairing call itself, whose path is exactly
    // /api/v1/pair. The targets stay in order of arrival, so tests can check which form was tried
    // first.
    std::vector<std::string> pairResultTargets() const {
        std::vector<std::string> targets;
        for (const auto& request : server.requests())
            if (request.path.starts_with("/api/v1/pair/"))
                targets.push_back(request.method + " " + request.path);
        return targets;
    }
};

// The first call passes neither optional field and the second passes both. An absent field must
// leave its key out of the body altogether, not send it as null.
TEST_F(PairingCalls, PairSendsTheBodyWithoutTheTokenAndLeavesAbsentFieldsOut) {
    server.addPairingCode("123456", false);

    const PairResponse bare = run(pair(std::nullopt, std::nullopt));
    EXPECT_EQ(bare.status, "pending");
    EXPECT_EQ(bare.deviceToken, std::nullopt);

    const PairResponse full = run(pair(std::string("Анна"), std::string("INSTALL-1")));
    EXPECT_EQ(full.status, "pending");

    const auto requests = server.requests("POST", "/api/v1/pair");
    ASSERT_EQ(requests.size(), 2u);
    // The keys in the order the server reads them, not sorted.
    EXPECT_EQ(
        requests[0].body,
        R"j({"code":"123456","platform":"mac","device_name":"MacBookPro18,3","app_version":"3.1.4 (159)"})j");
    // The raw strings need the j delimiter because the version ends in a bracket followed by a
    // quote, which would close a plain raw string too early.
    EXPECT_EQ(requests[1].body,
              R"j({"code":"123456","platform":"mac","device_name":"MacBookPro18,3",)j"
              R"j("user_name":"Анна","app_version":"3.1.4 (159)","install_id":"INSTALL-1"})j");
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("X-Device-Token"), std::nullopt);
        EXPECT_EQ(request.header("X-App-Version"), std::string(appVersion));
        EXPECT_EQ(request.header("Content-Type"), "application/json");
    }
}

// A status is required, while the token and the warning may be missing and unknown keys are
// ignored. The first answer comes from the server's own pairing logic with an approved code, the
// next two are scripted.
TEST_F(PairingCalls, PairAnswersDecodeStrictly) {
    server.addPairingCode("123456", true);
    const PairResponse paired = run(pair(std::nullopt, std::nullopt));
    EXPECT_EQ(paired.status, "paired");
    ASSERT_TRUE(paired.deviceToken);
    EXPECT_FALSE(paired.deviceToken->empty());

    server.scriptOnce("POST", "/api/v1/pair",
                      Answer::json(200, R"({"status":"pending","warning":"w","x":1})"));
    const PairResponse warned = run(pair(std::nullopt, std::nullopt));
    EXPECT_EQ(warned.warning, "w");
    EXPECT_EQ(warned.deviceToken, std::nullopt);

    // A token alone is not enough: without a status the answer does not count as a pairing.
    server.scriptOnce("POST", "/api/v1/pair", Answer::json(200, R"({"device_token":"t"})"));
    EXPECT_TRUE(isDecodingError(failureOf(pair(std::nullopt, std::nullopt))));
}

// The detail is trimmed, and one that is empty or not in a JSON body becomes no detail at all,
// while the status is kept either way. A 401 does not become a pairing rejection: it is
// unauthorized or a plain HTTP error, depending on whether the server says the device was revoked.
TEST_F(PairingCalls, PairRefusalsKeepTheServersDetail) {
    struct Case {
        Answer answer;
        ServerError expected;
    };
    const std::vector<Case> cases{
        {Answer::json(400, R"({"detail":"  Код устарел  "})"),
         ServerError::pairingRejected(400, "Код устарел")},
        {Answer::json(429, R"({"detail":""})"), ServerError::pairingRejected(429, std::nullopt)},
        {Answer::text(503, "busy"), ServerError::pairingRejected(503, std::nullopt)},
        {Answer::unauthorized(false), ServerError::httpError(401)},
        {Answer::unauthorized(true), ServerError::unauthorized()},
    };
    for (const Case& c : cases) {
        server.scriptOnce("POST", "/api/v1/pair", c.answer);
        const std::optional<ServerError> error = serverError(failureOf(pair(std::nullopt, std::nullopt)));
        // The assertion has to end the test here, since the next line reads the optional.
        ASSERT_TRUE(error) << c.answer.status;
        EXPECT_EQ(*error, c.expected) << c.answer.status;
    }
}

// The client tries the POST form first, and a 404 or 405 makes it repeat the same poll as a GET,
// so the caller sees only the answer. It then remembers the choice: two polls make three requests,
// POST, GET, GET.
TEST_F(PairingCalls, PairResultFallsBackToTheGetFormForGoodOn404Or405) {
    CaptureLogSink logs;
    ScopedDefaultLogSink capture{logs};
    for (const int status : {404, 405}) {
        logs.clear();
        server.clearRequests();
        // The remembered choice lives in the client, so the 405 round needs a new one. The old
        // client would go straight to the GET form and never see the scripted answer.
        client = makeClient(server.baseURL());
        // The last digit of the status gives each round its own code, 654324 for 404 and 654325
        // for 405, so the approval in the first round does not carry over to the second.
        server.addPairingCode("65432" + std::to_string(status % 10), false);
        const std::string code = "65432" + std::to_string(status % 10);
        // Only one POST is refused and the server would accept the next, so a second GET shows
        // that the client remembers and does not ask again.
        server.scriptOnce("POST", "/api/v1/pair/result", Answer::json(status, R"({"detail":"no"})"));

        EXPECT_EQ(run(client->pollPairResult(code)).status, "pending");
        EXPECT_FALSE(client->pairResultByPostSupported());
        server.approvePairing(code);
        const PairResultResponse approved = run(client->pollPairResult(code));
        EXPECT_EQ(approved.status, "paired");
        EXPECT_TRUE(approved.deviceToken);

        const std::string get = "GET /api/v1/pair/" + code + "/result";
        EXPECT_EQ(pairResultTargets(), (std::vector<std::string>{"POST /api/v1/pair/result", get, get}))
            << status;
        for (const auto& request : server.requests())
            EXPECT_EQ(request.header("X-Device-Token"), std::nullopt);

        // One line, when the switch happens, at the default level.
        const auto lines = logs.entries();
        // Two polls used the GET form, but only the switch itself is logged.
        ASSERT_EQ(lines.size(), 1u) << status;
        EXPECT_EQ(lines[0].subsystem, "com.velnor.app");
        EXPECT_EQ(lines[0].category, "ServerClient");
        EXPECT_EQ(lines[0].level, LogLevel::notice);
        EXPECT_EQ(lines[0].text, "POST /pair/result not supported by this server (" + std::to_string(status) +
                                     ") — using the GET form");
    }
}

// Only a 404 or 405 means that the form is unknown. A 500 or a 401 says nothing about it, so the
// error reaches the caller without a GET being tried, and the third poll is a POST that succeeds.
TEST_F(PairingCalls, OtherPairResultFailuresAreThrownAndKeepThePostForm) {
    CaptureLogSink logs;
    ScopedDefaultLogSink capture{logs};
    server.addPairingCode("111111", false);
    server.scriptOnce("POST", "/api/v1/pair/result", Answer::json(500, R"({"detail":"boom"})"));
    EXPECT_EQ(serverError(failureOf(client->pollPairResult("111111"))), ServerError::httpError(500));
    server.scriptOnce("POST", "/api/v1/pair/result", Answer::unauthorized(false));
    EXPECT_EQ(serverError(failureOf(client->pollPairResult("111111"))), ServerError::httpError(401));
    EXPECT_TRUE(client->pairResultByPostSupported());

    EXPECT_EQ(run(client->pollPairResult("111111")).status, "pending");
    EXPECT_EQ(pairResultTargets(), std::vector<std::string>(3, "POST /api/v1/pair/result"));
    EXPECT_FALSE(logs.contains("not supported by this server"));
}

// Here the server itself lacks the POST form, in contrast to the single scripted refusals above.
// The code is approved beforehand, so the first poll already returns "paired" by way of the GET
// form.
TEST_F(PairingCalls, AnOlderServerAnswersOnlyTheGetForm) {
    server.setPairResultByPostSupported(false);
    server.addPairingCode("222222", true);
    const PairResultResponse answer = run(client->pollPairResult("222222"));
    EXPECT_EQ(answer.status, "paired");
    EXPECT_FALSE(client->pairResultByPostSupported());

    // A failing GET form is thrown as it is and does not bring the POST form back.
    server.script("GET", "/api/v1/pair/222222/result", Answer::json(502, "{}"));
    EXPECT_EQ(serverError(failureOf(client->pollPairResult("222222"))), ServerError::httpError(502));
    EXPECT_EQ(pairResultTargets(),
              (std::vector<std::string>{"POST /api/v1/pair/result", "GET /api/v1/pair/222222/result",
                                        "GET /api/v1/pair/222222/result"}));
}

// Every field may be absent, so "{}" decodes to a default-made configuration, but a field that is
// present must have its type: "yes" is not accepted as a boolean. The address in the answer is the
// one the client was configured with.
TEST_F(PairingCalls, PublicConfigComesWithTheServerAddress) {
    server.setPublicConfig("{}");
    const PublicConfigWithServer empty = run(client->fetchPublicConfigWithServer());
    EXPECT_EQ(empty.config, PublicConfigResponse{});
    EXPECT_EQ(empty.serverURL, server.baseURL().toString());

    server.setPublicConfig(
        R"({"instance_mode":"cloud","max_pairing_enabled":true,"max_bot_link":"https://max.ru/bot","x":null})");
    const PublicConfigWithServer full = run(client->fetchPublicConfigWithServer());
    EXPECT_EQ(full.config.instanceMode, "cloud");
    EXPECT_EQ(full.config.maxPairingEnabled, true);
    EXPECT_EQ(full.config.maxBotLink, "https://max.ru/bot");

    server.setPublicConfig(R"({"max_pairing_enabled":"yes"})");
    EXPECT_TRUE(isDecodingError(failureOf(client->fetchPublicConfigWithServer())));
    for (const auto& request : server.requests("GET", "/api/v1/public-config"))
        EXPECT_EQ(request.header("X-Device-Token"), std::nullopt);
}

// All three calls check the address before anything is sent. The POST flag must stay true, because
// a local refusal is no sign of what the server supports.
TEST_F(PairingCalls, AnUnusableAddressNeverReachesTheNetwork) {
    client = makeClient(AppConstants::unusableServerURL());
    for (const std::exception_ptr& failure :
         {failureOf(pair(std::nullopt, std::nullopt)), failureOf(client->pollPairResult("123456")),
          failureOf(client->fetchPublicConfigWithServer())}) {
        const std::optional<ServerError> error = serverError(failure);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), ServerError::Kind::invalidServerURL);
    }
    EXPECT_TRUE(client->pairResultByPostSupported());
    EXPECT_TRUE(server.requests().empty());
}

// A slash is written as \/ and quotes and line feeds are escaped, while Cyrillic stays as it is.
// The positional order of the request differs from that of the body: the device name comes before
// the platform here and after it in the JSON.
TEST(PairingPayloads, ThePairBodyKeepsTheEncodersEscaping) {
    const PairRequest request{"123456", "Mac\"14,2", "mac", std::string("Анна/Б\n"), "1.0 (1)", std::nullopt};
    EXPECT_EQ(request.encode(), R"j({"code":"123456","platform":"mac","device_name":"Mac\"14,2",)j"
                                R"j("user_name":"Анна\/Б\n","app_version":"1.0 (1)"})j");
}

TEST(PairingLinks, OnlyCleanHttpsLinksWithAHostAreOpened) {
    const std::string longPath(300, 'a');
    struct Case {
        std::optional<std::string> text;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {"https://max.ru/velnor_bot", "https://max.ru/velnor_bot"},
        {" \n https://max.ru/velnor_bot\u2028 ", "https://max.ru/velnor_bot"},
        {"HTTPS://max.ru/x", "HTTPS://max.ru/x"},
        {std::nullopt, std::nullopt},
        {"   ", std::nullopt},
        {"http://max.ru/velnor_bot", std::nullopt},
        {"https:///path-only", std::nullopt},
        {"https://max.ru/a b", std::nullopt},
        {"https://max.ru/a\tb", std::nullopt},
        {"https://max.ru/\u200Bx", std::nullopt},
        {"https://max.ru/" + longPath, std::nullopt},
        {"max.ru/velnor_bot", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<Url> link = pairingHttpsLink(c.text);
        EXPECT_EQ(link ? std::optional<std::string>(link->toString()) : std::nullopt, c.expected)
            << c.text.value_or("<none>");
    }
    // Exactly 300 characters are still accepted.
    const std::string exact = "https://max.ru/" + std::string(300 - 15, 'b');
    EXPECT_TRUE(pairingHttpsLink(exact));

    // The same link is given out for one pairing method and withheld for the other, so a valid
    // link alone is not enough.
    EXPECT_TRUE(maxLink(PairingMethod::max, std::string("https://max.ru/bot")));
    EXPECT_FALSE(maxLink(PairingMethod::adminCode, std::string("https://max.ru/bot")));
}

} // namespace
} // namespace velnor

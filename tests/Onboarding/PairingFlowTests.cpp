// The pairing flow against the loopback test server, with its pauses on a ManualScheduler: the HTTP
// exchanges are real, the 5 s waits between approval requests are the scheduler's.

#include "Diagnostics/ClientDiagnostics.hpp"
#include "Onboarding/PairingFlow.hpp"
#include "Onboarding/PairingSettings.hpp"
#include "Platform/Host/CurlHttpTransport.hpp"
#include "Platform/HttpTransport.hpp"
#include "Platform/Sim/RecordingWorkspace.hpp"
#include "Services/Delivery/PollWorker.hpp"
#include "Services/Delivery/PollWorkerRig.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Services/Server/PairingPayloads.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Services/Settings/AppConstants.hpp"
#include "Services/Tokens/FileDeviceTokenStore.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Text.hpp"
#include "test-server/TestServer.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace velnor {
namespace {

using testserver::Answer;
using Step = PairingFlow::Step;
using namespace std::chrono_literals;

// Runs PairingFlow through typed names, codes, refusals and approvals against a real loopback HTTP
// server, while its tasks and timers belong to one ManualScheduler. The fixture joins a client, a
// token file store, a settings double and a poll worker; a test acts on the flow, pumps the
// scheduler until the step changes, then reads what the server, store, logs and reporter recorded.
// HTTP answers are awaited with runUntil, but approval pauses pass when a test calls advance. The
// PairingText and OnboardingOnLaunch tests check plain functions with tables and need no server.
constexpr std::string_view tokenAccount = "deviceToken";
// Limit for the fixture's waits on loopback answers; if the condition does not hold by then,
// runUntil gives false and the ASSERT around it fails.
constexpr Duration httpWait = 30s;

// The settings the flow sees, saving the token into a real token file store on its own queue.
class TestSettings final : public PairingSettings {
public:
    // The store and the queue are kept by reference and must outlive this object.
    TestSettings(DeviceTokenStoring& store, Executor& tokenQueue, std::string serverURL)
        : store_(store)
        , tokenQueue_(tokenQueue)
        , server(std::move(serverURL)) {}

    std::string userName() const override { return name; }
    void setUserName(std::string value) override { name = std::move(value); }
    bool isPaired() const override { return paired; }
    PairingMethod pairingMethod() const override { return method; }
    std::optional<std::string> serverMaxBotLink() const override { return botLink; }
    // Keeps the method and link where the flow reads them back through pairingMethod() and
    // serverMaxBotLink(). The counter lets a test wait until a fetch has been handed over.
    void rememberPublicConfig(const PublicConfigResponse& config, std::string_view forServer) override {
        ++rememberCalls;
        rememberedServer = std::string(forServer);
        method = resolvePairingMethod(config.maxPairingEnabled);
        botLink = config.maxBotLink;
    }
    std::string installId() override { return "INSTALL-1"; }
    std::string serverURL() const override { return server; }
    // Hops to the token queue first, so the file write runs there; the token is taken by value
    // because it is needed after that suspension. paired turns true after save returns, so a save
    // that throws leaves it false.
    Task<void> storeDeviceToken(std::string token) override {
        co_await resumeOn(tokenQueue_);
        store_.save(tokenAccount, token);
        paired = true;
    }
    void setSetupCompleted(bool completed) override { setupCompleted = completed; }

    DeviceTokenStoring& store_;
    Executor& tokenQueue_;
    std::string server;
    std::string name;
    bool paired = false;
    bool setupCompleted = false;
    PairingMethod method = PairingMethod::adminCode;
    std::optional<std::string> botLink;
    int rememberCalls = 0;
    std::optional<std::string> rememberedServer;
};

struct Report {
    ClientErrorCode code;
    std::string message;
    std::map<std::string, std::string> context;
};

class RecordingReporter final : public ClientErrorReporting {
public:
    void reportError(ClientErrorCode code, const std::string& message,
                     const std::map<std::string, std::string>& context) override {
        reports.push_back(Report{code, message, context});
    }
    std::vector<Report> reports;
};

class PairingFlowTest : public ::testing::Test {
protected:
    // The server has to listen before its address is read. Until here client has an unusable
    // address and settings an empty one. Diagnostics must be enabled and attached for reports to
    // reach the recording reporter.
    PairingFlowTest() {
        server.start();
        client.configure(server.baseURL(), std::nullopt);
        settings.server = server.baseURL().toString();
        diagnostics.setEnabled(true);
        diagnostics.attach(reporter, scheduler);
    }
    // Lets tasks that the flows' destruction cancelled run to their end.
    ~PairingFlowTest() override { scheduler.runUntilIdle(); }

    // flowSettings is passed by reference and must outlive the flow. The fixed device name lets a
    // test compare the pair request body whole.
    std::shared_ptr<PairingFlow> makeFlow(PairingSettings& flowSettings) {
        PairingFlow::Environment environment{scheduler, background, pollWorker, diagnostics, workspace};
        return PairingFlow::create(client, flowSettings, environment, [] { return std::string("Test-Mac"); });
    }
    std::shared_ptr<PairingFlow> makeFlow() { return makeFlow(settings); }

    bool runUntil(const std::function<bool()>& pred) { return scheduler.runUntil(pred, httpWait); }
    // Pumps a single task to its end before calling get(). ASSERT_TRUE needs a void function, and
    // a failed one leaves this helper, not the calling test.
    void runTask(Task<void> task) {
        TaskHandle<void> handle = spawn(scheduler, std::move(task));
        ASSERT_TRUE(runUntil([&] { return handle.isDone(); }));
        handle.get();
    }
    // Compares the kind alone, so a failed step matches whatever its message is; tests check the
    // message afterwards.
    bool runUntilStep(PairingFlow& flow, Step::Kind kind) {
        return runUntil([&] { return flow.step().get().kind == kind; });
    }

    // Lists result requests in arrival order, such as "GET /api/v1/pair/482913/result". The slash
    // ending the prefix leaves out the pair request itself, whose path is /api/v1/pair.
    std::vector<std::string> pairResultTargets() const {
        std::vector<std::string> targets;
        for (const auto& request : server.requests())
            if (request.path.starts_with("/api/v1/pair/"))
                targets.push_back(request.method + " " + request.path);
        return targets;
    }

    // Name and code typed, the pair answer processed.
    void pairUntilWaiting(PairingFlow& flow, const std::string& code) {
        flow.userName().set("Анна");
        flow.submitName();
        // Lets the configuration fetch started by submitName finish before a code is typed. The
        // count is compared with 1, so this helper suits the first name of a test.
        ASSERT_TRUE(runUntil([&] { return settings.rememberCalls == 1; }));
        flow.updateCode(code);
        flow.submitCode();
        ASSERT_TRUE(runUntilStep(flow, Step::Kind::waitingApproval));
    }

    // Declared first: members are destroyed in reverse order, so the client, stores and worker
    // built on the scheduler below are gone before it.
    ManualScheduler scheduler;
    Executor& background = scheduler.makeExecutor("background");
    Executor& tokenQueue = scheduler.makeExecutor("com.velnor.token-io");
    Executor& clientQueue = scheduler.makeExecutor("com.velnor.app.ServerClient");
    testserver::TestServer server;
    CurlHttpTransport transport;
    ServerClient client{AppConstants::unusableServerURL(),
                        std::nullopt,
                        transport,
                        scheduler,
                        clientQueue,
                        ServerClient::Options{.appVersion = std::string("3.1.4 (159)")}};
    TempFolder folder;
    FileDeviceTokenStore store{folder / "data", static_cast<std::uint32_t>(getuid()), scheduler};
    TestSettings settings{store, tokenQueue, std::string()};
    // The worker pairing starts: it polls the test server and logs its records here.
    VelLogWriter velLog{VelLogWriter::Options{}, scheduler, scheduler.makeExecutor("com.velnor.app.vellog")};
    VelLog::ScopedWriter velLogInstalled{velLog};
    polltest::PollWorkerRig pollRig{scheduler, client};
    PollWorker& pollWorker = pollRig.makeWorker();
    ClientDiagnostics diagnostics;
    std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
    sim::RecordingWorkspace workspace;
    CaptureLogSink logs;
    // Sends the default log to logs while the fixture lives. Its place after logs ends the
    // redirection before the sink is destroyed.
    ScopedDefaultLogSink logScope{logs};
};

TEST_F(PairingFlowTest, PairsThroughApprovalFoundByTheGetFormAfterThePostFormIsRefused) {
    server.addPairingCode("482913", false);
    // The client must remember this 405: the request list checked below holds one POST and two
    // GETs, so the second round goes straight to the GET form.
    server.script("POST", "/api/v1/pair/result", Answer::json(405, R"({"detail":"Method Not Allowed"})"));
    auto flow = makeFlow();

    // The name is trimmed on its way to the settings, while the field keeps what was typed.
    flow->userName().set(" \tАнна  ");
    flow->submitName();
    EXPECT_EQ(settings.name, "Анна");
    EXPECT_EQ(flow->userName().get(), " \tАнна  ");
    EXPECT_EQ(flow->step().get(), Step::enterCode());
    ASSERT_TRUE(runUntil([&] { return settings.rememberCalls == 1; }));
    EXPECT_EQ(settings.rememberedServer, server.baseURL().toString());

    flow->updateCode("48 29-13");
    EXPECT_EQ(flow->pairingCode().get(), "482913");
    flow->submitCode();
    EXPECT_EQ(flow->step().get(), Step::pairing());
    ASSERT_TRUE(runUntilStep(*flow, Step::Kind::waitingApproval));

    const auto pairRequests = server.requests("POST", "/api/v1/pair");
    ASSERT_EQ(pairRequests.size(), 1u);
    // Compared as parsed JSON, so key order and spacing do not matter, but a missing or extra
    // field fails. user_name is the trimmed name.
    EXPECT_EQ(nlohmann::json::parse(pairRequests[0].body), (nlohmann::json{{"code", "482913"},
                                                                           {"device_name", "Test-Mac"},
                                                                           {"platform", "mac"},
                                                                           {"user_name", "Анна"},
                                                                           {"app_version", "3.1.4 (159)"},
                                                                           {"install_id", "INSTALL-1"}}));
    EXPECT_TRUE(logs.contains("pairing pending — waiting for admin approval"));

    // First round: nothing is asked before the pause; then the POST form is refused and the same round
    // asks with the GET form, which answers "pending".
    EXPECT_TRUE(pairResultTargets().empty());
    scheduler.advance(PairingFlow::approvalPollInterval);
    // Two recorded requests do not yet mean that the second answer was processed. One pending
    // timer shows the flow is in its next pause, which the next advance can then end.
    ASSERT_TRUE(runUntil([&] { return pairResultTargets().size() == 2 && scheduler.pendingTimers() == 1; }));
    EXPECT_EQ(flow->step().get(), Step::waitingApproval());

    server.approvePairing("482913");
    scheduler.advance(PairingFlow::approvalPollInterval);
    ASSERT_TRUE(runUntilStep(*flow, Step::Kind::permissions));

    EXPECT_EQ(pairResultTargets(),
              (std::vector<std::string>{"POST /api/v1/pair/result", "GET /api/v1/pair/482913/result",
                                        "GET /api/v1/pair/482913/result"}));
    EXPECT_FALSE(client.pairResultByPostSupported());
    const std::optional<std::string> issued = server.pairings().at(0).deviceToken;
    ASSERT_TRUE(issued);
    EXPECT_EQ(store.load(tokenAccount), KeychainLoadResult::found(*issued));
    EXPECT_EQ(client.deviceToken(), issued);
    EXPECT_EQ(client.currentServerURL(), server.baseURL().toString());
    // By the time the permissions step shows, the worker started by the pairing has made its first
    // poll and stays scheduled.
    EXPECT_EQ(server.requests("GET", "/api/v1/poll").size(), 1u);
    EXPECT_EQ(pollWorker.reachability().get(), ServerReachability::online);
    EXPECT_TRUE(pollWorker.isScheduled());
    EXPECT_TRUE(logs.contains("pairing success"));
    EXPECT_TRUE(reporter->reports.empty());

    // The permissions step is skipped by setting the step directly; completeSetup then marks the
    // setup in the settings and calls the callback.
    flow->step().set(Step::done());
    bool completed = false;
    flow->setOnComplete([&] { completed = true; });
    flow->completeSetup();
    EXPECT_TRUE(settings.setupCompleted);
    EXPECT_TRUE(completed);
}

// The code is approved beforehand, so the answer to the pair request brings the token: no poll
// task is left and no result request is sent.
TEST_F(PairingFlowTest, ApprovedAtOnceFinishesWithoutPolling) {
    server.addPairingCode("111222", true);
    auto flow = makeFlow();
    flow->userName().set("Анна");
    flow->submitName();
    flow->updateCode("111222");
    flow->submitCode();
    ASSERT_TRUE(runUntilStep(*flow, Step::Kind::permissions));
    EXPECT_TRUE(store.load(tokenAccount).isFound());
    EXPECT_FALSE(flow->hasPollTask());
    EXPECT_TRUE(pairResultTargets().empty());
}

// A status of paired without a token cannot finish the pairing, so the flow treats it like pending
// and starts a poll task. The warning is logged and stops nothing.
TEST_F(PairingFlowTest, PairedWithoutATokenWaitsForApproval) {
    server.script("POST", "/api/v1/pair",
                  Answer::json(200, R"({"status":"paired","warning":"check clock"})"));
    auto flow = makeFlow();
    pairUntilWaiting(*flow, "123456");
    EXPECT_TRUE(flow->hasPollTask());
    EXPECT_TRUE(logs.contains("Server warning on pair: check clock"));
    EXPECT_EQ(store.load(tokenAccount), KeychainLoadResult::notFound());
}

// A round that ends in an error still counts towards the limit, so failing requests neither end
// the wait early nor prolong it.
TEST_F(PairingFlowTest, ApprovalThatNeverComesEndsWithTheTimeoutAfterTheLastRound) {
    server.addPairingCode("654321", false);
    auto flow = makeFlow();
    pairUntilWaiting(*flow, "654321");

    // From here every request fails at once, before reaching the network, and the polling goes on.
    client.configure(AppConstants::unusableServerURL(), std::nullopt);
    // Passes all rounds but the last: with a limit of 3 it would advance twice. The check after
    // the loop shows that the flow does not give up a round early; the separate advance then ends
    // the wait.
    for (std::uint32_t round = 1; round < PairingFlow::approvalPollRounds; ++round)
        scheduler.advance(PairingFlow::approvalPollInterval);
    EXPECT_EQ(flow->step().get(), Step::waitingApproval());
    scheduler.advance(PairingFlow::approvalPollInterval);
    EXPECT_EQ(flow->step().get(), Step::failed("Время ожидания одобрения истекло. Попробуйте ещё раз."));

    // A comparison adds 0 or 1, so this counts the log lines with that prefix; one is expected for
    // each round.
    std::size_t errors = 0;
    for (const std::string& text : logs.texts("PairingFlow"))
        errors += text.starts_with("pollPairResult error: ");
    EXPECT_EQ(errors, PairingFlow::approvalPollRounds);
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
    EXPECT_TRUE(reporter->reports.empty());

    flow->retry();
    EXPECT_EQ(flow->step().get(), Step::enterCode());
    EXPECT_EQ(flow->pairingCode().get(), "");
}

TEST_F(PairingFlowTest, RetryOrClosingTheWizardStopsThePolling) {
    server.addPairingCode("123456", false);
    auto flow = makeFlow();
    pairUntilWaiting(*flow, "123456");

    flow->retry();
    EXPECT_EQ(flow->step().get(), Step::enterCode());
    EXPECT_EQ(flow->pairingCode().get(), "");
    // Three pauses pass without a request, so the polling itself was stopped and not merely hidden
    // by the step change.
    scheduler.advance(PairingFlow::approvalPollInterval * 3);
    EXPECT_TRUE(pairResultTargets().empty());

    flow->updateCode("123456");
    flow->submitCode();
    ASSERT_TRUE(runUntilStep(*flow, Step::Kind::waitingApproval));
    // The pointer expires as soon as the last outside reference goes, so the waiting poll task
    // holds no strong reference that would keep the flow alive and asking.
    std::weak_ptr<PairingFlow> weak = flow;
    flow.reset();
    EXPECT_TRUE(weak.expired());
    scheduler.advance(PairingFlow::approvalPollInterval * 3);
    EXPECT_TRUE(pairResultTargets().empty());
}

TEST_F(PairingFlowTest, RefusalsShowTheirTextsAndReportServerFailures) {
    struct Case {
        Answer answer;
        std::string text;
        // Expected report message; nullopt means no report at all, and "decoding" marks the case
        // whose shown text is checked by its prefix.
        std::optional<std::string> reported;
    };
    const std::string cyrillic = "Сервис на обслуживании";
    // Refusals with 400, 429 or a plain 401 are not reported, 5xx answers are. The server's detail
    // is shown for 429 and for the Cyrillic 503, while the English 502 detail gives way to the
    // app's own text. unauthorized(true) ends as the client's unauthorized error, which is
    // reported. The last answer has a token but no status, and reading it fails.
    const std::vector<Case> cases{
        {Answer::json(400, R"({"detail":"Код уже использован"})"),
         "Код не принят (400). Проверьте код и попробуйте снова.", std::nullopt},
        {Answer::json(429, R"({"detail":"Подождите минуту"})"), "Подождите минуту", std::nullopt},
        {Answer::json(429, "{}"), "Слишком много попыток ввода кода. Запросите новый код у администратора.",
         std::nullopt},
        {Answer::json(503, R"({"detail":"Сервис на обслуживании"})"), cyrillic, "pair http 503"},
        {Answer::json(502, R"({"detail":"Bad gateway"})"),
         "Сервер временно недоступен. Попробуйте ещё раз чуть позже.", "pair http 502"},
        {Answer::unauthorized(false), "Код не принят (401). Проверьте код и попробуйте снова.", std::nullopt},
        {Answer::unauthorized(true), "Ошибка: " + ServerError::unauthorized().description(),
         ClientDiagnostics::describe(ServerError::unauthorized())},
        {Answer::json(200, R"({"device_token":"t"})"), "", "decoding"},
    };
    for (const Case& c : cases) {
        reporter->reports.clear();
        // Valid for one request, so the next case is not answered with it.
        server.scriptOnce("POST", "/api/v1/pair", c.answer);
        auto flow = makeFlow();
        flow->updateCode("123456");
        flow->submitCode();
        ASSERT_TRUE(runUntilStep(*flow, Step::Kind::failed)) << c.answer.status;
        // The failed step can show before its report is delivered; running to idle brings the
        // report in.
        scheduler.runUntilIdle();
        const std::string shown = flow->step().get().message;
        // The text after the prefix is left open; what counts is a single report with an empty
        // context.
        if (c.reported == "decoding") {
            EXPECT_TRUE(shown.starts_with("Ошибка: ")) << shown;
            ASSERT_EQ(reporter->reports.size(), 1u);
            EXPECT_EQ(reporter->reports[0].context, (std::map<std::string, std::string>{}));
            continue;
        }
        EXPECT_EQ(shown, c.text) << c.answer.status;
        if (!c.reported) {
            EXPECT_TRUE(reporter->reports.empty()) << c.answer.status;
            continue;
        }
        ASSERT_EQ(reporter->reports.size(), 1u) << c.answer.status;
        EXPECT_EQ(reporter->reports[0].code, ClientErrorCode::pairingFailed);
        EXPECT_EQ(reporter->reports[0].message, *c.reported);
        if (c.answer.status >= 500) {
            EXPECT_EQ(reporter->reports[0].context,
                      (std::map<std::string, std::string>{{"status", std::to_string(c.answer.status)}}));
        }
    }
}

TEST_F(PairingFlowTest, AServerThatCannotBeReachedIsNamedAndReported) {
    // Starting and stopping a server yields a well-formed address on which it no longer listens.
    // The address has to be read while the server runs.
    testserver::TestServer gone;
    gone.start();
    const Url address = gone.baseURL();
    gone.stop();
    client.configure(address, std::nullopt);

    auto flow = makeFlow();
    flow->updateCode("123456");
    flow->submitCode();
    ASSERT_TRUE(runUntilStep(*flow, Step::Kind::failed));
    scheduler.runUntilIdle();
    EXPECT_EQ(flow->step().get().message, "Не удаётся связаться с сервером. Проверьте адрес в настройках.");
    ASSERT_EQ(reporter->reports.size(), 1u);
    EXPECT_EQ(reporter->reports[0].message, "pair network -1004");
    EXPECT_EQ(reporter->reports[0].context, (std::map<std::string, std::string>{{"urlError", "-1004"}}));
    EXPECT_TRUE(logs.contains("pair network error: "));
}

// Fails every request with the URL error it is told.
class FailingTransport final : public HttpTransport {
public:
    // A code of 0 answers with an empty 200 from the requested address; any other is thrown as
    // UrlError inside the coroutine.
    Task<HttpResponse> send(HttpRequest request) override {
        if (code != 0)
            throw UrlError(code);
        co_return HttpResponse{.status = 200, .url = request.url};
    }
    std::int64_t code = UrlErrorCode::notConnectedToInternet;
};

// Failures of the user's own connection, and cancellation, are logged without a report; a timeout
// and a failed secure connection are reported as well.
TEST_F(PairingFlowTest, NetworkFailuresOfTheMacsOwnConnectionAreNotReported) {
    FailingTransport failing;
    ServerClient::Options options{.appVersion = std::string("3.1.4 (159)")};
    ServerClient offline(server.baseURL(), std::nullopt, failing, scheduler, clientQueue, std::move(options));
    PairingFlow::Environment environment{scheduler, background, pollWorker, diagnostics, workspace};
    struct Case {
        std::int64_t code;
        bool reported;
    };
    const Case cases[] = {
        {UrlErrorCode::notConnectedToInternet, false},
        {UrlErrorCode::networkConnectionLost, false},
        {UrlErrorCode::cancelled, false},
        {UrlErrorCode::dataNotAllowed, false},
        {UrlErrorCode::internationalRoamingOff, false},
        {UrlErrorCode::timedOut, true},
        {UrlErrorCode::secureConnectionFailed, true},
    };
    for (const Case& c : cases) {
        reporter->reports.clear();
        logs.clear();
        failing.code = c.code;
        auto flow =
            PairingFlow::create(offline, settings, environment, [] { return std::string("Test-Mac"); });
        flow->updateCode("123456");
        flow->submitCode();
        ASSERT_TRUE(runUntilStep(*flow, Step::Kind::failed)) << c.code;
        scheduler.runUntilIdle();
        EXPECT_EQ(flow->step().get().message, PairingText::networkFailure(c.code, UrlError::describe(c.code)))
            << c.code;
        EXPECT_TRUE(logs.contains("pair network error: ")) << c.code; // logged all the same
        ASSERT_EQ(reporter->reports.size(), c.reported ? 1u : 0u) << c.code;
        if (c.reported) {
            EXPECT_EQ(reporter->reports[0].message, "pair network " + std::to_string(c.code));
        }
    }
}

TEST_F(PairingFlowTest, ATokenThatCannotBeStoredFailsThePairing) {
    // A plain file stands where a parent folder is needed, so the store cannot create its data
    // folder and saving fails.
    std::ofstream(folder / "blocker") << "not a folder";
    FileDeviceTokenStore blocked{folder / "blocker" / "data", static_cast<std::uint32_t>(getuid()),
                                 scheduler};
    TestSettings blockedSettings{blocked, tokenQueue, server.baseURL().toString()};
    server.addPairingCode("777777", true);
    auto flow = makeFlow(blockedSettings);
    flow->updateCode("777777");
    flow->submitCode();
    ASSERT_TRUE(runUntilStep(*flow, Step::Kind::failed));
    EXPECT_TRUE(flow->step().get().message.starts_with("Не удалось сохранить токен: "))
        << flow->step().get().message;
    // Saving comes before the client is given the token and the worker is started, so a failed
    // save leaves both as they were: no token, no poll.
    EXPECT_FALSE(client.hasDeviceToken());
    EXPECT_TRUE(server.requests("GET", "/api/v1/poll").empty());
    EXPECT_FALSE(pollWorker.hasAttemptedPoll().get());
}

TEST_F(PairingFlowTest, NamesAndCodesAreCleanedBeforeUse) {
    auto flow = makeFlow();
    // Trimming leaves nothing, so the step does not change and the stored name stays empty.
    flow->userName().set(" \t  ");
    flow->submitName();
    EXPECT_EQ(flow->step().get(), Step::enterName());
    EXPECT_EQ(settings.name, "");

    // With pairing done and name-only mode on, the name leads straight to the permissions; the
    // empty request list shows that not even the configuration is fetched.
    settings.paired = true;
    flow->setNameOnly(true);
    flow->userName().set("Иван");
    flow->submitName();
    EXPECT_EQ(flow->step().get(), Step::permissions());
    scheduler.runUntilIdle();
    EXPECT_TRUE(server.requests().empty());

    struct Case {
        std::string typed;
        std::string kept;
        bool accepted;
    };
    // Digits are kept and cut to six: "12345678" gives 123456, while "12a3" gives 123, which is
    // too short to submit.
    const std::vector<Case> cases{
        {"١٢٣٤٥٦", "123456", true},
        {"12 34-56", "123456", true},
        {"12a3", "123", false},
        {"12345678", "123456", true},
        {"", "", false},
    };
    for (const Case& c : cases) {
        // An accepted code has moved the flow on, so the step is set back by hand.
        flow->step().set(Step::enterCode());
        flow->updateCode(c.typed);
        EXPECT_EQ(flow->pairingCode().get(), c.kept) << c.typed;
        flow->submitCode();
        EXPECT_EQ(flow->step().get().kind, c.accepted ? Step::Kind::pairing : Step::Kind::enterCode)
            << c.typed;
        // Lets the request of an accepted code finish before the next case; for a refused code the
        // condition holds already.
        ASSERT_TRUE(runUntil([&] { return flow->step().get().kind != Step::Kind::pairing; }));
    }
}

TEST_F(PairingFlowTest, ThePublicConfigurationChoosesBetweenBotAndAdministrator) {
    server.setPublicConfig(R"({"max_pairing_enabled":true,"max_bot_link":"  https://max.ru/velnor_bot \n"})");
    auto flow = makeFlow();
    flow->userName().set("Анна");
    flow->submitName();
    // The flow does not wait for the configuration: it shows the code step first and goes to the
    // bot step once the fetch turns bot pairing on.
    EXPECT_EQ(flow->step().get(), Step::enterCode());
    ASSERT_TRUE(runUntilStep(*flow, Step::Kind::openBot));
    EXPECT_EQ(flow->pairingMethod().get(), PairingMethod::max);
    flow->openBotAndContinue();
    EXPECT_EQ(flow->step().get(), Step::enterCode());
    ASSERT_EQ(workspace.openedURLs().size(), 1u);
    EXPECT_EQ(workspace.openedURLs()[0].toString(), "https://max.ru/velnor_bot");

    // A typed code is never thrown away; a link unfit to open is not opened.
    flow->updateCode("12");
    server.setPublicConfig(R"({"max_pairing_enabled":true,"max_bot_link":"http://max.ru/bot"})");
    // With digits typed the refresh leaves the step alone. The new link is plain http, unlike the
    // https one opened above, and maxLinkToOpen refuses it.
    runTask(flow->refreshPublicConfig());
    EXPECT_EQ(flow->step().get(), Step::enterCode());
    EXPECT_EQ(flow->maxLinkToOpen(), std::nullopt);
    flow->step().set(Step::openBot());
    flow->openBotAndContinue();
    EXPECT_EQ(workspace.openedURLs().size(), 1u);
    EXPECT_EQ(flow->step().get(), Step::enterCode());

    // Back to codes from an administrator, and a failed fetch changes nothing.
    server.setPublicConfig("{}");
    // An empty configuration lacks the bot switch and counts as off, so the refresh moves the flow
    // off the bot step.
    flow->step().set(Step::openBot());
    runTask(flow->refreshPublicConfig());
    EXPECT_EQ(flow->pairingMethod().get(), PairingMethod::adminCode);
    EXPECT_EQ(flow->step().get(), Step::enterCode());
    server.script("GET", "/api/v1/public-config", Answer::json(500, "{}"));
    runTask(flow->refreshPublicConfig());
    EXPECT_EQ(flow->pairingMethod().get(), PairingMethod::adminCode);
    EXPECT_TRUE(logs.contains("Could not fetch public-config, using fallback: "));
}

TEST(PairingText, RefusalTexts) {
    const std::string cyrillic = "Код устарел, запросите новый";
    const std::string latin = "Service unavailable";
    const std::string busy = "Сервер временно недоступен. Попробуйте ещё раз чуть позже.";
    struct Case {
        int status;
        std::optional<std::string> detail;
        PairingMethod method;
        std::string expected;
    };
    // A 429 shows a displayable detail in either script, a 5xx one needs Cyrillic, and the other
    // statuses show their number instead. Text is trimmed first, so a line break at the end does
    // no harm, but "a\nb", blanks and 301 characters fall back to the generic text. For 429 that
    // fallback depends on the method. 600 lies outside 5xx, so its Cyrillic detail is not shown.
    const std::vector<Case> cases{
        {429, cyrillic, PairingMethod::adminCode, cyrillic},
        {429, latin, PairingMethod::adminCode, latin},
        {429, std::nullopt, PairingMethod::adminCode,
         "Слишком много попыток ввода кода. Запросите новый код у администратора."},
        {429, "   ", PairingMethod::max,
         "Слишком много попыток ввода кода. Запросите новый код в боте MAX (/start)."},
        {429, "a\nb", PairingMethod::max,
         "Слишком много попыток ввода кода. Запросите новый код в боте MAX (/start)."},
        {429, std::string(301, 'x'), PairingMethod::adminCode,
         "Слишком много попыток ввода кода. Запросите новый код у администратора."},
        {500, "  " + cyrillic + "\n", PairingMethod::adminCode, cyrillic},
        {503, cyrillic, PairingMethod::max, cyrillic},
        {599, latin, PairingMethod::adminCode, busy},
        {503, std::nullopt, PairingMethod::adminCode, busy},
        {502, "Ошибка\nшлюза", PairingMethod::adminCode, busy},
        {400, cyrillic, PairingMethod::adminCode, "Код не принят (400). Проверьте код и попробуйте снова."},
        {401, std::nullopt, PairingMethod::max, "Код не принят (401). Проверьте код и попробуйте снова."},
        {404, cyrillic, PairingMethod::adminCode, "Код не принят (404). Проверьте код и попробуйте снова."},
        {600, cyrillic, PairingMethod::adminCode, "Код не принят (600). Проверьте код и попробуйте снова."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PairingText::pairFailure(c.status, c.detail, c.method), c.expected)
            << c.status << " " << c.detail.value_or("<none>");

    // The limit is inclusive: 300 characters pass, and 301 are refused in the table above.
    EXPECT_EQ(PairingText::displayableServerText(std::string(300, 'x')), std::string(300, 'x'));
    // U+200B is a zero-width space: it cannot be seen, and one is enough to refuse the whole text.
    EXPECT_EQ(PairingText::displayableServerText(std::string("a\u200Bb")), std::nullopt);
    EXPECT_TRUE(PairingText::isCyrillic(U'Ж'));
    // U+04FF ends the basic Cyrillic block and U+0500 begins the supplement, which does not count.
    EXPECT_TRUE(PairingText::isCyrillic(U'\u04FF'));
    EXPECT_FALSE(PairingText::isCyrillic(U'\u0500'));
}

TEST(PairingText, NetworkFailureTexts) {
    struct Case {
        std::int64_t code;
        std::string expected;
    };
    const std::string noInternet = "Нет интернета. Проверьте подключение и попробуйте ещё раз.";
    const std::string unreachable = "Не удаётся связаться с сервером. Проверьте адрес в настройках.";
    // The second argument, "TLS" below, is a description used for codes without a text of their
    // own; dataNotAllowed is one of them.
    const std::vector<Case> cases{
        {UrlErrorCode::notConnectedToInternet, noInternet},
        {UrlErrorCode::networkConnectionLost, noInternet},
        {UrlErrorCode::timedOut, "Сервер не отвечает. Попробуйте ещё раз чуть позже."},
        {UrlErrorCode::cannotFindHost, unreachable},
        {UrlErrorCode::cannotConnectToHost, unreachable},
        {UrlErrorCode::secureConnectionFailed, "Сеть: TLS"},
        {UrlErrorCode::dataNotAllowed, "Сеть: TLS"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PairingText::networkFailure(c.code, "TLS"), c.expected) << c.code;
}

TEST(PairingText, MethodTexts) {
    EXPECT_EQ(PairingText::enterCodeTitle(PairingMethod::adminCode), "Введите код привязки");
    EXPECT_EQ(PairingText::enterCodeTitle(PairingMethod::max), "Введите код из MAX");
    EXPECT_EQ(PairingText::settingsSectionTitle(PairingMethod::max), "MAX");
    EXPECT_EQ(PairingText::waitingApprovalTitle(PairingMethod::max), "Выберите отдел в боте MAX");
}

TEST(OnboardingOnLaunch, Decide) {
    using Kind = OnboardingOnLaunch::Kind;
    struct Case {
        DeviceTokenState token;
        bool setupCompleted;
        std::string userName;
        Kind expected;
    };
    // The token state is decided first: unavailable or unknown shows no wizard, and absent starts
    // the full setup even if setup was completed and a name is there. With a token present, a
    // blank name, be it a space or a tab, asks for the name even after a completed setup. Given a
    // name, setupCompleted chooses between resuming at the permissions and no wizard.
    const std::vector<Case> cases{
        {DeviceTokenState::unavailable(-25308), false, "", Kind::noWizard},
        {DeviceTokenState::unknown(), false, "", Kind::noWizard},
        {DeviceTokenState::absent(), true, "Анна", Kind::fullSetup},
        {DeviceTokenState::present(), false, " ", Kind::nameOnly},
        {DeviceTokenState::present(), true, "\t", Kind::nameOnly},
        {DeviceTokenState::present(), false, "Анна", Kind::resumeAtPermissions},
        {DeviceTokenState::present(), true, "Анна", Kind::noWizard},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OnboardingOnLaunch::decide(c.token, c.setupCompleted, c.userName), c.expected)
            << toString(c.token) << " " << c.setupCompleted << " '" << c.userName << "'";
}

} // namespace
} // namespace velnor

namespace velnor {
namespace {

// Only decimal digits reach the code, as ASCII, whatever script they were typed in; other numeric
// characters could never match a code and would spend one of the server's attempts.
TEST_F(PairingFlowTest, TheCodeKeepsDecimalDigitsOfAnyScriptAsAscii) {
    struct Case {
        const char* typed;
        const char* kept;
    };
    // Separators go before the cut to six digits, so eight digits with dashes give 123456. In the
    // mixed row the three other numerics are dropped, leaving 12 and 345.
    const Case cases[] = {
        {"48 29-13", "482913"},
        {"1-2-3-4-5-6-7-8", "123456"},
        {"\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16", "123456"}, // full-width
        {"\u0661\u0662\u0663\u0664\u0665\u0666", "123456"}, // Arabic-Indic
        {"\u0967\u0968\u0969", "123"},                      // Devanagari
        {"\u00BD12\u2460\u2161345", "12345"},               // a half, a circled one, a Roman two
        {"\u00B2\u00B3", ""},                               // superscripts are digits but not decimal
        {"код: 12 34", "1234"},
        {"", ""},
    };
    auto flow = makeFlow();
    for (const Case& c : cases) {
        // A call replaces the whole code, so one flow serves the table and the empty rows really
        // end empty.
        flow->updateCode(c.typed);
        EXPECT_EQ(flow->pairingCode().get(), c.kept) << c.typed;
    }
}

} // namespace
} // namespace velnor
